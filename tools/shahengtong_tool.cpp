// shahengtong-tool: field and deployment tools that use the program's core libraries.
#include "tool_command.h"

#include <QCoreApplication>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct TEntry {
    std::string usage;
    TToolCommand::Run run;
};

std::map<std::string, TEntry>& Commands() {
    static std::map<std::string, TEntry> commands;
    return commands;
}

int Usage(FILE* out) {
    std::fprintf(out, "usage: shahengtong-tool COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& [name, entry] : Commands())
        std::fprintf(out, "  %-14s %s\n", name.c_str(), entry.usage.c_str());
    return out == stdout ? 0 : 2;
}

} // namespace

TToolCommand::TToolCommand(const char* name, const char* usage, Run run) {
    Commands()[name] = TEntry{usage, std::move(run)};
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return Usage(stderr);
    const QString name = args.takeFirst();
    if (name == QStringLiteral("-h") || name == QStringLiteral("--help") ||
        name == QStringLiteral("help"))
        return Usage(stdout);
    auto it = Commands().find(name.toStdString());
    if (it == Commands().end()) {
        std::fprintf(stderr, "shahengtong-tool: unknown command '%s'\n", qPrintable(name));
        return Usage(stderr);
    }
    return it->second.run(args);
}
