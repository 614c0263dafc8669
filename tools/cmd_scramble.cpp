// scramble: the stored form of a password for global.cfg ("APPDB.PASSWORD") or deploy.cfg.
// The password is read from standard input so that it stays out of the process list and
// the shell history; a text argument is accepted for scripts that have no secret to hide.
#include "tool_command.h"

#include "config/app_cfg.h"

#include <QTextStream>

#include <cstdio>
#include <stdexcept>

namespace {

int Run(const QStringList& args) {
    QString plain;
    if (args.size() > 1) {
        std::fprintf(stderr, "usage: shahengtong-tool scramble [TEXT]\n");
        return 2;
    }
    if (args.size() == 1) {
        plain = args.first();
    } else {
        QTextStream in(stdin);
        plain = in.readLine();
    }
    try {
        std::printf("%s\n", ScrambleText(plain).toLatin1().constData());
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "scramble: %s\n", e.what());
        return 2;
    }
    return 0;
}

TToolCommand command("scramble", "[TEXT]  stored form of a password (TEXT or one line of stdin)",
                     Run);

} // namespace
