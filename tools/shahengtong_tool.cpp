// shahengtong-tool: field and deployment tools that use the program's core libraries.
#include "tool_command.h"

#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace {

// Keeps a table of subcommands, dispatches the command line to one of them, and supplies their
// shared argument parsing and error output. Static TToolCommand objects fill the table before main
// runs. main takes the first argument as the command name, answers help requests itself and
// otherwise passes the remaining arguments to the entry's function, whose result becomes the exit
// status. TToolOptions walks such arguments with an index and keeps the first fault, which ends
// the walk.
struct TEntry {
    std::string summary;
    std::string help;
    TToolCommand::Run run;
};

std::map<std::string, TEntry>& Commands() {
    // Built on the first call, so a registration from another source file's static constructor
    // finds a live map whatever order the files are initialized in.
    static std::map<std::string, TEntry> commands;
    return commands;
}

int Usage(FILE* out) {
    std::fprintf(out, "usage: shahengtong-tool COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& [name, entry] : Commands())
        std::fprintf(out, "  %-14s %s\n", name.c_str(), entry.summary.c_str());
    std::fprintf(out, "\nEvery command answers --help (or -h) with its usage: "
                      "shahengtong-tool COMMAND --help\n");
    // Usage that was asked for is a success; on stderr it answers a mistake, hence status 2.
    return out == stdout ? 0 : 2;
}

int CommandHelp(const std::string& name, const TEntry& entry) {
    if (entry.help.empty())
        std::printf("shahengtong-tool %s: %s\n", name.c_str(), entry.summary.c_str());
    else
        std::fputs(entry.help.c_str(), stdout);
    return 0;
}

bool IsHelp(const QString& arg) {
    return arg == QStringLiteral("--help") || arg == QStringLiteral("-h");
}

} // namespace

TToolCommand::TToolCommand(const char* name, const char* summary, Run run, const char* help) {
    // A second registration under the same name replaces the first. Null help is stored as an
    // empty string, which CommandHelp takes as the cue to print the summary.
    Commands()[name] = TEntry{summary, help ? help : "", std::move(run)};
}

TToolOptions::TToolOptions(const char* command, const QStringList& args)
    : command_(command), args_(args) {}

bool TToolOptions::Next() {
    // index_ starts at -1, so two arguments give 0, then 1, then false with the index still on the
    // last one.
    if (Failed() || index_ + 1 >= args_.size())
        return false;
    ++index_;
    return true;
}

bool TToolOptions::Is(const char* option) const {
    return Arg() == QLatin1String(option);
}

bool TToolOptions::Value(QString& value) {
    // When nothing follows, the index stays on the option so that the message can name it. A
    // following argument is taken even if it starts with '-', which lets negative numbers through.
    if (index_ + 1 >= args_.size()) {
        Fail(Arg() + QStringLiteral(": needs a value"));
        return false;
    }
    value = args_[++index_];
    return true;
}

bool TToolOptions::Checked(const char* expected, const std::function<bool(const QString&)>& take) {
    QString text;
    if (!Value(text))
        return false;
    // Blanks around a number are a typing slip the conversions would hide.
    if (text != text.trimmed() || !take(text)) {
        BadValue(text, QString::fromUtf8(expected));
        return false;
    }
    return true;
}

bool TToolOptions::Integer(int64_t min, int64_t max, const char* expected, int64_t& value) {
    return Checked(expected, [&](const QString& text) {
        bool ok = false;
        const qlonglong v = text.toLongLong(&ok, 10);
        if (!ok || v < min || v > max)
            return false;
        value = v;
        return true;
    });
}

bool TToolOptions::Number(double above, double atMost, const char* expected, double& value) {
    return Checked(expected, [&](const QString& text) {
        bool ok = false;
        const double v = text.toDouble(&ok);
        // The lower bound is exclusive and the upper inclusive: with above 0 and atMost 1, 0 is
        // refused and 1 accepted.
        if (!ok || !std::isfinite(v) || !(v > above) || v > atMost)
            return false;
        value = v;
        return true;
    });
}

// Call this only after Value() has stepped onto the value: for "--parity 7" index_ is then 1, and
// entry 0 supplies the option's name.
void TToolOptions::BadValue(const QString& value, const QString& expected) {
    // The option is the argument before its value.
    Fail(QStringLiteral("%1 %2: expected %3").arg(args_.value(index_ - 1), value, expected));
}

void TToolOptions::Unexpected() {
    Fail(Arg().startsWith(u'-') ? QStringLiteral("unknown option ") + Arg()
                                : QStringLiteral("unexpected argument ") + Arg());
}

void TToolOptions::Fail(const QString& message) {
    // Later faults are dropped, so the report shows the first cause.
    if (!Failed())
        error_ = message;
}

int TToolOptions::Report() const {
    std::fprintf(stderr, "%s: %s\nsee: shahengtong-tool %s --help\n", command_,
                 error_.toUtf8().constData(), command_);
    return 2;
}

int ToolError(const char* command, const QString& message, int status) {
    std::fprintf(stderr, "%s: %s\n", command, message.toUtf8().constData());
    return status;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return Usage(stderr);
    const QString name = args.takeFirst();
    if (IsHelp(name))
        return Usage(stdout);
    if (name == QStringLiteral("help")) {
        if (args.isEmpty())
            return Usage(stdout);
        const auto it = Commands().find(args.first().toStdString());
        if (it != Commands().end())
            return CommandHelp(it->first, it->second);
        std::fprintf(stderr, "shahengtong-tool: unknown command '%s'\n", qPrintable(args.first()));
        return Usage(stderr);
    }
    auto it = Commands().find(name.toStdString());
    if (it == Commands().end()) {
        std::fprintf(stderr, "shahengtong-tool: unknown command '%s'\n", qPrintable(name));
        return Usage(stderr);
    }
    // Answered here for every command, before it can read input or touch a file.
    for (const QString& arg : std::as_const(args))
        if (IsHelp(arg))
            return CommandHelp(it->first, it->second);
    return it->second.run(args);
}
