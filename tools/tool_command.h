// Subcommands of shahengtong-tool. Each lives in a cmd_*.cpp of this folder and registers
// itself with a static TToolCommand. The dispatcher answers `--help` and `-h` for every
// subcommand with its registered help text, so a subcommand never sees those arguments.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

struct TToolCommand {
    using Run = std::function<int(const QStringList& args)>; // args after the subcommand
    // summary: one line in the command list. help: the full usage (synopsis and options)
    // printed by `COMMAND --help`; without it the summary stands in.
    TToolCommand(const char* name, const char* summary, Run run, const char* help = nullptr);
};

// Reads a subcommand's arguments one by one. The first fault becomes a message that names
// the option and its value ("--parity 7: expected 0, 1 or 2"); after it Next() is false and
// Report() prints it.
class TToolOptions {
public:
    TToolOptions(const char* command, const QStringList& args);

    // Steps to the next argument; false at the end or once a fault was found.
    bool Next();
    const QString& Arg() const { return args_[index_]; }
    bool Is(const char* option) const;

    // The argument after the current option, which it consumes.
    bool Value(QString& value);
    // The next argument as a whole number in [min, max]; `expected` describes the range.
    bool Integer(int64_t min, int64_t max, const char* expected, int64_t& value);
    template <typename T> bool Integer(int64_t min, int64_t max, const char* expected, T& value) {
        int64_t v = 0;
        if (!Integer(min, max, expected, v))
            return false;
        value = T(v);
        return true;
    }
    // The next argument as a finite number above `above` and at most `atMost`.
    bool Number(double above, double atMost, const char* expected, double& value);

    // Faults: "OPTION VALUE: expected ...", "unknown option OPTION" (or "unexpected
    // argument ARG"), or any message.
    void BadValue(const QString& value, const QString& expected);
    void Unexpected();
    void Fail(const QString& message);
    bool Failed() const { return !error_.isEmpty(); }

    // Prints the fault and where the usage is on standard error; the exit status 2.
    int Report() const;

private:
    // The next argument, handed to `take`; a fault naming it when that refuses it.
    bool Checked(const char* expected, const std::function<bool(const QString&)>& take);

    const char* command_;
    QStringList args_;
    qsizetype index_ = -1;
    QString error_;
};

// "COMMAND: MESSAGE" on standard error; returns `status`.
int ToolError(const char* command, const QString& message, int status);
