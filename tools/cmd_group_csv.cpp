// group-csv: the CSV export of a weight group file, in the configured code page.
#include "tool_command.h"

#include "weighing/lcy_weight_group.h"

#include <cstdio>

namespace {

int Run(const QStringList& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: shahengtong-tool group-csv FILE OUT\n");
        return 2;
    }
    TLCYWeightGroup group;
    if (QString error; !group.LoadFromFile(args[0], &error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 2;
    }
    try {
        group.ExportCsv(args[1]);
    } catch (const EWeightGroup& e) {
        std::fprintf(stderr, "%s\n", e.Message().toUtf8().constData());
        return 1;
    }
    return 0;
}

TToolCommand command("group-csv", "FILE OUT  CSV export of a group file", Run);

} // namespace
