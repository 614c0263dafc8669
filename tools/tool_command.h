// Subcommands of shahengtong-tool. Each lives in a cmd_*.cpp of this folder and registers
// itself with a static TToolCommand.
#pragma once

#include <QStringList>

#include <functional>

struct TToolCommand {
    using Run = std::function<int(const QStringList& args)>; // args after the subcommand
    TToolCommand(const char* name, const char* usage, Run run);
};
