// group-csv: the CSV export of a weight group file, in the configured code page.
#include "tool_command.h"

#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group.h"

#include <QFileInfo>

#include <cstdio>

namespace {

const char* kHelp =
    "usage: shahengtong-tool group-csv FILE OUT\n"
    "  writes the program's CSV export of the weight group file FILE to OUT, or to standard\n"
    "  output when OUT is -; the code page is csv.encoding of the program's configuration\n"
    "  (GBK without it)\n";

int Run(const QStringList& args) {
    TToolOptions options("group-csv", args);
    QStringList files;
    while (options.Next()) {
        if (options.Arg().startsWith(u'-') && options.Arg() != QStringLiteral("-"))
            options.Unexpected();
        else if (files.size() < 2)
            files << options.Arg();
        else
            options.Unexpected();
    }
    if (!options.Failed() && files.size() != 2)
        options.Fail(QStringLiteral("needs FILE and OUT"));
    if (options.Failed())
        return options.Report();
    const QString& out = files[1];
    const bool toStdout = out == QStringLiteral("-");
    if (!toStdout && QFileInfo(out).isDir())
        return ToolError("group-csv",
                         out + QStringLiteral(" is a folder: OUT names the file to write"), 2);

    TLCYWeightGroup group;
    if (QString error; !group.LoadFromFile(files[0], &error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 2;
    }
    try {
        if (toStdout) {
            const QByteArray data = CsvData(group);
            if (std::fwrite(data.constData(), 1, size_t(data.size()), stdout) !=
                    size_t(data.size()) ||
                std::fflush(stdout) != 0)
                return ToolError("group-csv", QStringLiteral("cannot write standard output"), 1);
        } else {
            ExportCsv(group, out);
        }
    } catch (const EWeightGroup& e) {
        return ToolError("group-csv", e.Message(), 1);
    }
    return 0;
}

TToolCommand command("group-csv", "FILE OUT  CSV export of a group file (OUT - : standard output)",
                     Run, kHelp);

} // namespace
