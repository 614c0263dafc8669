// scramble: the stored form of a password for global.cfg ("APPDB.PASSWORD") or deploy.cfg.
// The password is read from standard input so that it stays out of the process list and
// the shell history; a text argument is accepted for scripts that have no secret to hide.
#include "tool_command.h"

#include "config/app_cfg.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

const char* kHelp =
    "usage: shahengtong-tool scramble [TEXT]\n"
    "  prints the stored form of a password for global.cfg or deploy.cfg; without TEXT the\n"
    "  password is one line of standard input (at a terminal it is asked for and not shown)\n";

// The terminal as it was before the prompt, put back however the program ends or stops.
termios savedTerminal, quietTerminal;
volatile std::sig_atomic_t echoOff = 0;

void RestoreTerminal() {
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoOff = 0;
    }
}

void OnSignal(int sig) {
    const bool wasOff = echoOff;
    RestoreTerminal();
    std::signal(sig, SIG_DFL);
    std::raise(sig); // ends the program, or for SIGTSTP stops it until SIGCONT
    if (sig == SIGTSTP) {
        std::signal(sig, OnSignal);
        if (wasOff && ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal) == 0)
            echoOff = 1;
    }
}

// One line of standard input; at a terminal after a prompt and without echo.
bool ReadPassword(std::string& line) {
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    if (terminal) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
            std::signal(sig, OnSignal);
        quietTerminal = savedTerminal;
        quietTerminal.c_lflag &= tcflag_t(~ECHO);
        quietTerminal.c_lflag |= ECHONL; // the Enter still ends the line on screen
        echoOff = 1;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal) != 0)
            echoOff = 0;
        std::fputs("password to scramble: ", stderr);
        std::fflush(stderr);
    }
    const bool read = bool(std::getline(std::cin, line));
    if (terminal)
        RestoreTerminal();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return read;
}

int Run(const QStringList& args) {
    TToolOptions options("scramble", args);
    QString plain;
    bool given = false;
    while (options.Next()) {
        if (given)
            options.Unexpected();
        plain = options.Arg();
        given = true;
    }
    if (options.Failed())
        return options.Report();
    if (!given) {
        std::string line;
        if (!ReadPassword(line) && ::isatty(STDIN_FILENO))
            return ToolError("scramble", QStringLiteral("no password entered"), 2);
        plain = QString::fromUtf8(line);
    }
    try {
        std::printf("%s\n", ScrambleText(plain).toLatin1().constData());
    } catch (const std::invalid_argument& e) {
        return ToolError("scramble", QString::fromUtf8(e.what()), 2);
    }
    return 0;
}

TToolCommand command("scramble", "[TEXT]  stored form of a password (TEXT or one line of stdin)",
                     Run, kHelp);

} // namespace
