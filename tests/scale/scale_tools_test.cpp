// The field tools end to end: a simulated scale on a pseudo-terminal read by the monitor.
#include "scale/scale_protocols.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

const QString kTool = QStringLiteral(SHW_TOOL_PATH);

struct TSimCase {
    QStringList simOptions;
    // A line of the monitor (after the time) that must appear, up to its repeat count: how
    // many frames one read brings depends on how busy the machine is.
    QString expected;
};

TEST(ScaleTools, SimulatorAndMonitorEndToEnd) {
    const TSimCase cases[] = {
        {{}, QStringLiteral("weight=500.0000 flags=srScaleStable,srNewLoad")},
        {{QStringLiteral("--no-scale-stable")},
         QStringLiteral("weight=500.0000 flags=srStable,srNewLoad")},
        // 500 g is 1.10 lb with two decimals in pounds.
        {{QStringLiteral("--pounds"), QStringLiteral("--decimals"), QStringLiteral("3")},
         QStringLiteral("weight=498.9516 flags=srScaleStable,srPound,srNewLoad")},
        {{QStringLiteral("--negative"), QStringLiteral("--decimals"), QStringLiteral("1")},
         QStringLiteral("weight=-500.0000 flags=srScaleStable,srNewLoad")},
        {{QStringLiteral("--not-weighing"), QStringLiteral("--over-range")},
         QStringLiteral("weight=500.0000 flags=srOverRange,srNotWeighing,srScaleStable,srNewLoad")},
    };
    // The cases run side by side: each monitor watches its own simulator from the moment its
    // port is there, as it would alone. The scale reads zero for a second first, so that a
    // monitor that starts late on a busy machine still sees the new load arrive; the monitor
    // watches long enough for a simulator that a loaded machine slows down.
    struct TRun {
        QProcess sim, monitor;
    };
    std::vector<std::unique_ptr<TRun>> runs;
    for (const auto& c : cases) {
        auto& run = *runs.emplace_back(std::make_unique<TRun>());
        run.sim.start(kTool, QStringList{QStringLiteral("scale-sim"), QStringLiteral("--rate"),
                                         QStringLiteral("100"), QStringLiteral("--script"),
                                         QStringLiteral("0:1,500:5")} +
                                 c.simOptions);
        ASSERT_TRUE(run.sim.waitForReadyRead(5000)) << c.simOptions.join(u' ').toStdString();
        const QString path = QString::fromLocal8Bit(run.sim.readLine()).trimmed();
        ASSERT_TRUE(path.startsWith(QStringLiteral("/dev/pts/"))) << path.toStdString();
        run.monitor.start(kTool, {QStringLiteral("scale-monitor"), QStringLiteral("--port"), path,
                                  QStringLiteral("--seconds"), QStringLiteral("5")});
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        QProcess& sim = runs[i]->sim;
        QProcess& monitor = runs[i]->monitor;
        ASSERT_TRUE(monitor.waitForFinished(10000));
        EXPECT_EQ(monitor.exitCode(), 0) << monitor.readAllStandardError().toStdString();
        const QString out = QString::fromLocal8Bit(monitor.readAllStandardOutput());
        EXPECT_TRUE(out.contains(c.expected + QStringLiteral(" repeat=")))
            << c.simOptions.join(u' ').toStdString() << "\n"
            << out.right(3000).toStdString();
        // Every line: time, weight, flags, repeat count.
        const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        for (const QString& line : lines)
            EXPECT_TRUE(
                QRegularExpression(
                    QStringLiteral(
                        R"(^\d\d:\d\d:\d\d\.\d\d\d  weight=-?\d+\.\d{4} flags=\S+ repeat=\d+$)"))
                    .match(line)
                    .hasMatch())
                << line.toStdString();
        sim.terminate();
        ASSERT_TRUE(sim.waitForFinished(5000));
        EXPECT_EQ(sim.exitCode(), 0);
    }
}

TEST(ScaleTools, MonitorReportsAPortItCannotOpen) {
    QProcess monitor;
    monitor.start(kTool, {QStringLiteral("scale-monitor"), QStringLiteral("--port"),
                          QStringLiteral("/dev/no-such-scale-port")});
    ASSERT_TRUE(monitor.waitForFinished(10000));
    EXPECT_EQ(monitor.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(monitor.readAllStandardError())
                    .contains(QStringLiteral("串口不存在（文件或目录不存在，错误代码：2）")));
}

// One output line per data event; a mistyped line in the middle of a capture is named
// and skipped, and the rest still decodes.
TEST(ScaleTools, DecodeOneLinePerDataEvent) {
    const struct {
        const char* input;
        int exit;
        const char* out;
        const char* err;
    } cases[] = {
        {"00 11 ff 02 34 12 00\n"
         "00 ff0234120000 ff0234120000 ff02\n"
         "34 12 00 00\n"
         "reset\n"
         "010203040506\n"
         "ff0234120000\n",
         0,
         "none count=5\n"
         "weight=123.4000 flags=- repeat=3 count=2\n"
         "weight=123.4000 flags=srStable repeat=1 count=0\n"
         "reset\n"
         "none count=0\n"
         "weight=123.4000 flags=- repeat=1 count=0\n",
         ""},
        {"ff0234120000\n"
         "ff02 34 1g 00 00\n"
         "ff023\r\n"
         "ff0278560000\n",
         1,
         "weight=123.4000 flags=- repeat=1 count=0\n"
         "weight=567.8000 flags=- repeat=1 count=0\n",
         "decode: line 2 is not hexadecimal bytes: ff02 34 1g 00 00\n"
         "decode: line 3 is not hexadecimal bytes: ff023\n"},
    };
    for (const auto& c : cases) {
        QProcess decode;
        decode.start(kTool, {QStringLiteral("decode")});
        ASSERT_TRUE(decode.waitForStarted());
        decode.write(c.input);
        decode.closeWriteChannel();
        ASSERT_TRUE(decode.waitForFinished(5000));
        EXPECT_EQ(decode.exitCode(), c.exit) << c.input;
        EXPECT_EQ(QString::fromLatin1(decode.readAllStandardOutput()), QLatin1String(c.out));
        EXPECT_EQ(QString::fromLatin1(decode.readAllStandardError()), QLatin1String(c.err));
    }
}

// The text protocols: the simulator speaks them (the balance only once asked with SIR), the
// monitor reads them with the same flags as frames, and decode replays a capture of them.
TEST(ScaleTools, TextProtocolsEndToEnd) {
    // The XK3190 family marks no stability: the load settles by four equal readings.
    const struct {
        const char* protocol;
        const char* flags;
    } runs[] = {{"ascii", "srScaleStable,srNewLoad"},
                {"sics", "srScaleStable,srNewLoad"},
                {"print", "srScaleStable,srNewLoad"},
                {"xk3190", "srStable,srNewLoad"},
                {"toledo", "srScaleStable,srNewLoad"},
                {"pos", "srScaleStable,srNewLoad"}}; // asked "W" by the monitor's source
    for (const auto& r : runs) {
        SCOPED_TRACE(r.protocol);
        const QString name = QString::fromLatin1(r.protocol);
        QProcess sim, monitor;
        sim.start(kTool, {QStringLiteral("scale-sim"), QStringLiteral("--protocol"), name,
                          QStringLiteral("--rate"), QStringLiteral("100"),
                          QStringLiteral("--script"), QStringLiteral("0:1,500:5")});
        ASSERT_TRUE(sim.waitForReadyRead(5000));
        const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
        monitor.start(kTool, {QStringLiteral("scale-monitor"), QStringLiteral("--port"), path,
                              QStringLiteral("--protocol"), name, QStringLiteral("--seconds"),
                              QStringLiteral("2.2")});
        ASSERT_TRUE(monitor.waitForFinished(10000));
        EXPECT_EQ(monitor.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(monitor.readAllStandardOutput());
        EXPECT_TRUE(out.contains(
            QStringLiteral("weight=500.0000 flags=%1 repeat=1").arg(QLatin1String(r.flags))))
            << out.right(3000).toStdString();
        EXPECT_TRUE(QString::fromLocal8Bit(monitor.readAllStandardError())
                        .contains(QStringLiteral(", 0 not understood")));
        sim.terminate();
        ASSERT_TRUE(sim.waitForFinished(5000));
    }

    const struct {
        const char* protocol;
        QByteArray input;
        const char* out;
    } cases[] = {
        {"ascii",
         QByteArray("ST,GS,+0001.8").toHex(' ') + "\n" +
             QByteArray("50kg\r\nUS,GS,+0001.900kg\r\nST,").toHex() + "\nreset\n" +
             QByteArray("GS,+0001.900kg\r\nbad\r\n").toHex() + "\n",
         "none count=13\n"
         "weight=1850.0000 flags=srScaleStable repeat=1 count=3\n"
         "weight=1900.0000 flags=- repeat=1 count=3\n"
         "reset\n"
         "weight=1900.0000 flags=srScaleStable repeat=1 count=0\n"},
        {"sics", QByteArray("S S      1.850 kg\r\nS I\r\nES\r\nS +\r\n").toHex() + "\n",
         "weight=1850.0000 flags=srScaleStable repeat=1 count=0\n"
         "weight=0.0000 flags=srOverRange repeat=1 count=0\n"},
        {"print",
         QByteArray("   1234.5 g  ?\r\n   12").toHex() + "\n" +
             QByteArray("34.5 g   \r\n").toHex() + "\n",
         "weight=1234.5000 flags=- repeat=1 count=5\n"
         "weight=1234.5000 flags=srScaleStable repeat=1 count=0\n"},
        {"xk3190",
         QByteArray("\x02+00123").toHex() + "\n" + QByteArray("441B\x03").toHex() + "\n" +
             QByteArray("WG004.139kg3D\r\n").toHex() + "\n",
         "none count=7\n"
         "weight=123.4000 flags=- repeat=1 count=0\n"
         "weight=4139.0000 flags=- repeat=1 count=0\n"},
        {"toledo",
         QByteArray("\x02-0 001234").toHex() + "\n" + QByteArray("000000\r\x2A").toHex() + "\n",
         "none count=10\n"
         "weight=1234.0000 flags=srScaleStable repeat=1 count=0\n"},
        {"pos",
         QByteArray("\x02  0.4").toHex() + "\n" +
             QByteArray("50\r\x02?a\r\n12.345KG\r\nS00\r\x03").toHex() + "\n",
         "none count=6\n"
         "weight=450.0000 flags=srScaleStable repeat=1 count=0\n"
         "weight=12345.0000 flags=srScaleStable,srNewLoad repeat=1 count=0\n"},
    };
    for (const auto& c : cases) {
        QProcess decode;
        decode.start(kTool, {QStringLiteral("decode"), QStringLiteral("--protocol"),
                             QString::fromLatin1(c.protocol)});
        ASSERT_TRUE(decode.waitForStarted());
        decode.write(c.input);
        decode.closeWriteChannel();
        ASSERT_TRUE(decode.waitForFinished(5000));
        EXPECT_EQ(decode.exitCode(), 0) << c.protocol;
        EXPECT_EQ(QString::fromLatin1(decode.readAllStandardOutput()), QLatin1String(c.out))
            << c.protocol;
    }
}

// Auto-detection at the shell: each protocol's simulator read by a monitor that knows
// neither its protocol nor its line. At 8N1 and 9600 bit/s, the line a monitor opens with,
// and at 7N2 and 2400 bit/s, where the simulator sends garbled bytes (and does not hear the
// balance's command) until the monitor's line is set so.
TEST(ScaleTools, MonitorFindsEveryProtocolAtItsLineSettings) {
    struct TRun {
        QString protocol, line;
        QProcess sim, monitor;
    };
    std::vector<std::unique_ptr<TRun>> runs;
    for (const char* protocol : {"frame", "ascii", "sics", "print", "xk3190", "toledo"})
        for (const char* line : {"8N1@9600", "7N2@2400"}) {
            auto& run = *runs.emplace_back(std::make_unique<TRun>());
            run.protocol = QString::fromLatin1(protocol);
            run.line = QString::fromLatin1(line);
            run.sim.start(kTool, {QStringLiteral("scale-sim"), QStringLiteral("--protocol"),
                                  run.protocol, QStringLiteral("--line"), run.line,
                                  QStringLiteral("--rate"), QStringLiteral("50"),
                                  QStringLiteral("--script"), QStringLiteral("500:1000")});
            ASSERT_TRUE(run.sim.waitForReadyRead(5000));
            const QString path = QString::fromLocal8Bit(run.sim.readLine()).trimmed();
            run.monitor.start(kTool, {QStringLiteral("scale-monitor"), QStringLiteral("--port"),
                                      path, QStringLiteral("--protocol"), QStringLiteral("auto"),
                                      QStringLiteral("--count"), QStringLiteral("3"),
                                      QStringLiteral("--seconds"), QStringLiteral("60")});
        }
    for (auto& run : runs) {
        SCOPED_TRACE((run->protocol + QLatin1Char(' ') + run->line).toStdString());
        ASSERT_TRUE(run->monitor.waitForFinished(70000));
        EXPECT_EQ(run->monitor.exitCode(), 0);
        const QStringList lines = QString::fromLocal8Bit(run->monitor.readAllStandardOutput())
                                      .split(u'\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 4) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines[0], QStringLiteral("protocol=") + run->protocol);
        // No reading of the garbled bytes before; the load as the protocol gives it after.
        for (int i = 1; i < 4; ++i)
            EXPECT_TRUE(lines[i].contains(QStringLiteral("  weight=500.0000 flags=")))
                << lines[i].toStdString();
        EXPECT_TRUE(QString::fromLocal8Bit(run->monitor.readAllStandardError())
                        .contains(QStringLiteral("已识别：%1[%2]")
                                      .arg(ScaleProtocolTitle(run->protocol), run->line)));
        run->sim.terminate();
        ASSERT_TRUE(run->sim.waitForFinished(5000));
    }
}

// decode --protocol auto: nothing until one protocol has read a run, then its name and the
// readings of the lines after.
TEST(ScaleTools, DecodeFindsTheProtocol) {
    QByteArray input = QByteArray("#?\r\nST,GS,+0001.8").toHex() + "\n";
    for (int i = 0; i < 4; ++i)
        input += QByteArray("50kg\r\nST,GS,+0001.8").toHex() + "\n";
    input += QByteArray("50kg\r\nUS,GS,-0000.020kg\r\n").toHex() + "\n";
    QProcess decode;
    decode.start(kTool,
                 {QStringLiteral("decode"), QStringLiteral("--protocol"), QStringLiteral("auto")});
    ASSERT_TRUE(decode.waitForStarted());
    decode.write(input);
    decode.closeWriteChannel();
    ASSERT_TRUE(decode.waitForFinished(5000));
    EXPECT_EQ(decode.exitCode(), 0);
    EXPECT_EQ(QString::fromLatin1(decode.readAllStandardOutput()),
              QStringLiteral("none count=0\n"
                             "none count=0\n"
                             "none count=0\n"
                             "none count=0\n"
                             "protocol=ascii\n"
                             "weight=1850.0000 flags=srScaleStable repeat=1 count=0\n"
                             "weight=-20.0000 flags=- repeat=1 count=0\n"));
}

// The simulator refuses what a protocol has no form for, before it makes a port.
TEST(ScaleTools, SimulatorRefusesWhatAProtocolCannotSend) {
    const QStringList refused[] = {
        {QStringLiteral("xk3190"), QStringLiteral("--pounds")},
        {QStringLiteral("xk3190"), QStringLiteral("--decimals"), QStringLiteral("3")},
        {QStringLiteral("toledo"), QStringLiteral("--decimals"), QStringLiteral("7")},
    };
    for (const QStringList& args : refused) {
        QProcess sim;
        sim.start(kTool,
                  QStringList{QStringLiteral("scale-sim"), QStringLiteral("--protocol")} + args);
        ASSERT_TRUE(sim.waitForFinished(5000));
        EXPECT_EQ(sim.exitCode(), 2) << args.join(u' ').toStdString();
        EXPECT_TRUE(sim.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(QString::fromLocal8Bit(sim.readAllStandardError())
                        .startsWith(QStringLiteral("scale-sim: --protocol ") + args[0]))
            << args.join(u' ').toStdString();
    }
}

// A link that a running simulator serves is refused to a second one; a killed simulator's
// link is taken over.
TEST(ScaleTools, SimulatorKeepsItsLinkFromASecondOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyScale"));
    auto startSim = [&](QProcess& sim) {
        sim.start(kTool, {QStringLiteral("scale-sim"), QStringLiteral("--link"), link});
        if (!sim.waitForReadyRead(5000))
            return QString();
        return QString::fromLocal8Bit(sim.readLine()).trimmed();
    };
    QProcess first;
    const QString firstPath = startSim(first);
    ASSERT_TRUE(firstPath.startsWith(QStringLiteral("/dev/pts/"))) << firstPath.toStdString();
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), firstPath);

    QProcess second;
    second.start(kTool, {QStringLiteral("scale-sim"), QStringLiteral("--link"), link});
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitCode(), 2);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(QString::fromLocal8Bit(second.readAllStandardError())
                    .contains(link + QStringLiteral(" is held by a running simulator")));
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), firstPath);

    first.kill(); // no chance to tidy up: the link stays behind
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    QProcess third;
    const QString thirdPath = startSim(third);
    ASSERT_TRUE(thirdPath.startsWith(QStringLiteral("/dev/pts/"))) << thirdPath.toStdString();
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), thirdPath);
    third.terminate();
    ASSERT_TRUE(third.waitForFinished(5000));
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(link + QStringLiteral(".lock")));
}

} // namespace
