// shahengtong-tool as a technician meets it: --help everywhere, errors that name the bad
// value, and the password prompt at a terminal.
#include "config/app_cfg.h"

#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kTool = QStringLiteral(SHW_TOOL_PATH);

// Exit stays -1 unless the tool ended by itself, so a crash or a timeout cannot pass for an exit
// code the tests expect.
struct TRun {
    int Exit = -1;
    QString Out, Err;
};

// Standard input stays open: a command that waited on it would not finish.
TRun Tool(const QStringList& args) {
    QProcess p;
    p.start(kTool, args);
    TRun r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        // The second wait collects the killed process, so `p` is not destroyed while it still
        // runs.
        p.waitForFinished();
        r.Err = QStringLiteral("did not finish");
        return r;
    }
    r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = QString::fromUtf8(p.readAllStandardOutput());
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Failure text for one run, each stream cut to 500 characters. Both streams go into one arg()
// call, so a "%3" inside the tool's own output is not taken for a placeholder.
QString Describe(const QStringList& args, const TRun& r) {
    return args.join(u' ') + QStringLiteral("\n exit %1\n stdout: %2\n stderr: %3")
                                 .arg(r.Exit)
                                 .arg(r.Out.left(500), r.Err.left(500));
}

// The commands come from the tool's own --help listing, so a newly listed command is tested here
// without a change to this test.
TEST(ToolCli, EveryCommandAnswersHelpWithItsUsageAndNothingElse) {
    const TRun list = Tool({QStringLiteral("--help")});
    ASSERT_EQ(list.Exit, 0);
    QStringList names;
    // A command line of the listing starts with two spaces, a lower-case name and a space: "
    // group-csv FILE" yields "group-csv". The multiline option makes ^ match at each line start.
    const QRegularExpression line(QStringLiteral(R"(^  ([a-z][a-z-]+) )"),
                                  QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(list.Out); it.hasNext();)
        names << it.next().captured(1);
    // Guards the loop below, which would pass without testing anything if the pattern matched no
    // line.
    for (const char* known :
         {"decode", "group-csv", "group-stats", "scale-monitor", "scale-sim", "scramble"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(known))) << list.Out.toStdString();

    for (const QString& name : names)
        for (const QStringList& args :
             {QStringList{name, QStringLiteral("--help")}, QStringList{name, QStringLiteral("-h")},
              QStringList{QStringLiteral("help"), name}}) {
            const TRun r = Tool(args);
            EXPECT_EQ(r.Exit, 0) << Describe(args, r).toStdString();
            EXPECT_TRUE(r.Out.contains(QStringLiteral("shahengtong-tool ") + name))
                << Describe(args, r).toStdString();
            EXPECT_TRUE(r.Err.isEmpty()) << Describe(args, r).toStdString();
        }
}

// Each case is one run of the tool. Help ends with 0 and writes to standard output, also beside
// other arguments; a bad command line ends with 2 and names the fault on standard error. The
// stream that is not expected must stay empty.
TEST(ToolCli, HelpAndBadValuesAnswerBeforeAnythingIsDone) {
    // Gives the cases a folder that exists, needed for the one that passes a folder as the output
    // file.
    TScratchHome home;
    const QString dir = home.Path();
    const QString link = dir + QStringLiteral("/ttyScale");
    const QString out = dir + QStringLiteral("/out.csv");
    const QString group = dir + QStringLiteral("/g.xml"); // not there: never read
    struct Case {
        QStringList args;
        int exit;
        QString fragment; // of standard output for exit 0, else of standard error
    } cases[] = {
        {{u"scale-sim"_s, u"--link"_s, link, u"--help"_s},
         0,
         u"usage: shahengtong-tool scale-sim"_s},
        {{u"group-csv"_s, group, out, u"-h"_s}, 0, u"usage: shahengtong-tool group-csv"_s},
        {{u"scramble"_s, u"--help"_s}, 0, u"usage: shahengtong-tool scramble"_s},
        {{u"decode"_s, u"--help"_s}, 0, u"usage: shahengtong-tool decode"_s},
        {{u"group-stats"_s, u"--help"_s}, 0, u"usage: shahengtong-tool group-stats"_s},
        {{u"scale-monitor"_s, u"--port"_s, u"/dev/no-such-port"_s, u"--help"_s},
         0,
         u"usage: shahengtong-tool scale-monitor"_s},

        {{u"scale-monitor"_s, u"--parity"_s, u"7"_s},
         2,
         u"scale-monitor: --parity 7: expected 0, 1 or 2"_s},
        {{u"scale-monitor"_s, u"--data"_s, u"9"_s}, 2, u"--data 9: expected 5, 6, 7 or 8"_s},
        {{u"scale-monitor"_s, u"--data"_s, u"4"_s}, 2, u"--data 4: expected 5, 6, 7 or 8"_s},
        {{u"scale-monitor"_s, u"--stop"_s, u"0"_s}, 2, u"--stop 0: expected 1 or 2"_s},
        {{u"scale-monitor"_s, u"--bps"_s, u"9601"_s}, 2, u"--bps 9601: expected one of 50, 75,"_s},
        {{u"scale-monitor"_s, u"--bps"_s, u"fast"_s},
         2,
         u"--bps fast: expected a line speed in bit/s"_s},
        {{u"scale-monitor"_s, u"--bps"_s, u" 9600"_s}, 2, u"--bps  9600: expected"_s},
        {{u"scale-monitor"_s, u"--count"_s, u"0"_s},
         2,
         u"--count 0: expected a number of readings from 1"_s},
        {{u"scale-monitor"_s, u"--seconds"_s, u"-1"_s}, 2, u"--seconds -1: expected"_s},
        {{u"scale-monitor"_s, u"--seconds"_s, u"nan"_s}, 2, u"--seconds nan: expected"_s},
        {{u"scale-monitor"_s, u"--port"_s}, 2, u"--port: needs a value"_s},
        {{u"scale-monitor"_s, u"--baud"_s, u"9600"_s}, 2, u"unknown option --baud"_s},
        {{u"scale-sim"_s, u"--link"_s, link, u"--rate"_s, u"0"_s},
         2,
         u"--rate 0: expected frames per second"_s},
        {{u"scale-sim"_s, u"--decimals"_s, u"8"_s}, 2, u"--decimals 8: expected 0 to 7"_s},
        {{u"scale-sim"_s, u"--settle"_s, u"-1"_s},
         2,
         u"--settle -1: expected a whole number from 0"_s},
        {{u"scale-sim"_s, u"--frames"_s, u"ten"_s},
         2,
         u"--frames ten: expected a whole number from 0"_s},
        {{u"scale-sim"_s, u"--script"_s, u"0:1,500:0"_s},
         2,
         u"--script 0:1,500:0: expected GRAMS:SECONDS"_s},
        {{u"scale-sim"_s, u"--script"_s, u"500"_s}, 2, u"--script 500: expected"_s},
        {{u"scale-sim"_s, u"--link"_s, u""_s}, 2, u"--link : expected a path"_s},
        {{u"group-stats"_s, group, u"--width"_s, u"0"_s},
         2,
         u"--width 0: expected a weight in grams above 0"_s},
        {{u"group-stats"_s, group, u"--width"_s, u"-5"_s}, 2, u"--width -5: expected"_s},
        {{u"group-stats"_s, group, u"--width"_s, u"ten"_s}, 2, u"--width ten: expected"_s},
        {{u"group-stats"_s, group, u"--width"_s}, 2, u"--width: needs a value"_s},
        {{u"group-stats"_s}, 2, u"group-stats: needs FILE"_s},
        {{u"group-csv"_s, group}, 2, u"group-csv: needs FILE and OUT"_s},
        {{u"group-csv"_s, group, dir}, 2, u"group-csv: "_s + dir + u" is a folder"_s},
        {{u"decode"_s, u"extra"_s}, 2, u"decode: unexpected argument extra"_s},
        {{u"scramble"_s, u"a"_s, u"b"_s}, 2, u"scramble: unexpected argument b"_s},
        {{u"no-such-command"_s}, 2, u"unknown command 'no-such-command'"_s},
    };
    for (const Case& c : cases) {
        const TRun r = Tool(c.args);
        const std::string what = Describe(c.args, r).toStdString();
        EXPECT_EQ(r.Exit, c.exit) << what;
        const QString& fragment = c.fragment;
        if (c.exit == 0) {
            // Help has to begin with the usage line, while an error text may have the command's
            // name in front of the fragment.
            EXPECT_TRUE(r.Out.startsWith(fragment)) << what;
            EXPECT_TRUE(r.Err.isEmpty()) << what;
        } else {
            EXPECT_TRUE(r.Err.contains(fragment)) << what;
            EXPECT_TRUE(r.Out.isEmpty()) << what;
        }
        // exists() follows a link and reports false for one whose target is gone, so the link
        // itself is asked about as well.
        EXPECT_FALSE(QFileInfo::exists(link) || QFileInfo(link).isSymLink()) << what;
        EXPECT_FALSE(QFile::exists(out)) << what;
    }
}

// The stored form read back, for stdin on a pipe and on a terminal; at a terminal the
// password is not echoed and the terminal gets its echo back however the tool ends.
TEST(ToolCli, ScrambleReadsThePasswordWithoutEcho) {
    {
        // First the pipe: the line end closes the password and does not belong to it, so "pipe
        // secret\n" must read back as "pipe secret".
        QProcess p;
        p.start(kTool, {QStringLiteral("scramble")});
        p.write("pipe secret\n");
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0);
        // The output is decoded and compared with the password, so the test does not depend on how
        // the stored form looks.
        EXPECT_EQ(UnscrambleText(QString::fromLatin1(p.readAllStandardOutput()).trimmed()),
                  QStringLiteral("pipe secret"));
        EXPECT_TRUE(p.readAllStandardError().isEmpty()); // no prompt off a terminal
    }
    // One round types a password, the other interrupts the tool at its prompt; both must leave the
    // terminal echoing.
    for (const bool interrupt : {false, true}) {
        int master = -1, slave = -1;
        // The master end plays the keyboard and the screen, the slave end is the terminal the tool
        // sees.
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios before{};
        ASSERT_EQ(::tcgetattr(slave, &before), 0);
        // Echo has to be on at the start, or finding it on at the end would prove nothing.
        ASSERT_TRUE(before.c_lflag & ECHO);

        QProcess p;
        // Runs in the child before the tool starts and puts the terminal in place of its standard
        // input. Output and error stay on pipes, so the test can read them separately from the
        // terminal.
        p.setChildProcessModifier([slave] { ::dup2(slave, STDIN_FILENO); });
        // waitForReadyRead() watches the current read channel, and the prompt comes on standard
        // error.
        p.setReadChannel(QProcess::StandardError);
        p.start(kTool, {QStringLiteral("scramble")});
        QByteArray err;
        // The prompt may arrive in pieces, so they are gathered until it is complete or 10 seconds
        // bring nothing new.
        while (!err.contains("password to scramble: ") && p.waitForReadyRead(10000))
            err += p.readAllStandardError();
        ASSERT_TRUE(err.contains("password to scramble: ")) << err.toStdString();

        if (interrupt) {
            ::kill(pid_t(p.processId()), SIGINT);
            ASSERT_TRUE(p.waitForFinished(10000));
            // The tool must die of the signal, which QProcess reports as a crash, and not turn it
            // into an ordinary exit code.
            EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        } else {
            // Eight characters and the line end that makes the terminal hand the line over, 9
            // bytes in all.
            ASSERT_EQ(::write(master, "t3rminal\n", 9), 9);
            ASSERT_TRUE(p.waitForFinished(10000));
            EXPECT_EQ(p.exitCode(), 0);
            EXPECT_EQ(UnscrambleText(QString::fromLatin1(p.readAllStandardOutput()).trimmed()),
                      QStringLiteral("t3rminal"));
            // What the terminal showed: the line end only.
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
            char shown[256] = {};
            // With O_NONBLOCK an empty screen gives -1 here instead of blocking, and that passes
            // as well.
            const ssize_t n = ::read(master, shown, sizeof shown - 1);
            EXPECT_FALSE(n > 0 && QByteArray(shown, int(n)).contains("t3rminal"));
        }
        // Terminal settings belong to the device, not to the process, so the slave end still open
        // here shows what the tool left behind.
        termios after{};
        ASSERT_EQ(::tcgetattr(slave, &after), 0);
        EXPECT_TRUE(after.c_lflag & ECHO) << "interrupted: " << interrupt;
        ::close(slave);
        ::close(master);
    }
}

} // namespace

namespace {

TEST(ToolCli, UpgradeKeygenWritesANewOwnerOnlyKeyFileAndPrintsThePublicKey) {
    TScratchHome home;
    const QString key = home.Path() + QStringLiteral("/upgrade.key");
    const TRun made = Tool({QStringLiteral("upgrade-keygen"), key});
    ASSERT_EQ(made.Exit, 0) << Describe({key}, made).toStdString();
    // 32 bytes as 64 lower-case hex digits, then the line end.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\n$")).match(made.Out).hasMatch())
        << made.Out.toStdString();
    // The mask keeps Qt's user, group and other bits and drops its separate owner bits; what
    // remains must be read and write for the user alone.
    EXPECT_EQ(QFileInfo(key).permissions() & 0x0777,
              QFileDevice::ReadUser | QFileDevice::WriteUser);
    QFile f(key);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray secret = f.readAll();
    // The key file ends with the same hex text that was printed, which ties the printed key to the
    // stored one.
    EXPECT_TRUE(secret.trimmed().endsWith(made.Out.trimmed().toLatin1())) << "the public half";

    // A second run on the same path must refuse with exit code 1, print no key and leave the
    // content as it was; a missing argument is a usage error with code 2.
    const TRun again = Tool({QStringLiteral("upgrade-keygen"), key});
    EXPECT_EQ(again.Exit, 1);
    EXPECT_TRUE(again.Err.contains(QStringLiteral("不会覆盖"))) << again.Err.toStdString();
    EXPECT_EQ(again.Out, QString());
    // The first readAll() left the handle at the end of the file.
    f.seek(0);
    EXPECT_EQ(f.readAll(), secret);
    EXPECT_EQ(Tool({QStringLiteral("upgrade-keygen")}).Exit, 2);
}

} // namespace
