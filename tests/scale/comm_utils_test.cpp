#include "pty_support.h"

#include "config/app_cfg.h"
#include "scale/comm_port.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <termios.h>
#include <thread>
#include <vector>

namespace {

const QByteArray kFrame = QByteArray::fromHex("ff0234120000");

class CommPortTest : public ::testing::Test {
protected:
    void TearDown() override { FinalizeConfigs(); }

    static TCommParams ParamsFor(const QString& port) {
        TCommParams p;
        p.Port = port;
        return p;
    }
    TCommPort::TPortEvent OnState() {
        return [this](TCommPort* p) {
            states.push_back(p->State());
        };
    }
    TCommPort::TPortEvent OnData() {
        return [this](TCommPort* p) {
            char chunk[1024];
            const int n = p->Read(chunk, sizeof chunk);
            received.append(chunk, n);
        };
    }

    TScratchHome home;
    TTestLog log;
    std::vector<TCommState> states;
    QByteArray received;
};

TEST_F(CommPortTest, OpenReadCloseWithEventsAndLog) {
    TPty pty;
    pty.Write("stale bytes from before the open");
    TCommPort port;
    ASSERT_TRUE(port.Open(ParamsFor(pty.SlavePath()), OnState(), OnData()));
    EXPECT_EQ(port.State(), csOpened);
    EXPECT_EQ(log.CountOf(QStringLiteral("打开串口[%1]成功").arg(pty.SlavePath())), 1);

    const QByteArray frames = kFrame + kFrame + QByteArray::fromHex("ff0235120000");
    pty.Write(frames);
    ASSERT_TRUE(WaitUntil([&] { return received.size() >= frames.size(); }));
    EXPECT_EQ(received, frames) << "what was written before the open is discarded";

    // Opening an open port reopens it; the state stays and no event fires.
    ASSERT_TRUE(port.Open(ParamsFor(pty.SlavePath()), OnState(), OnData()));
    EXPECT_EQ(log.CountOf(QStringLiteral("打开串口[%1]成功").arg(pty.SlavePath())), 2);

    port.Close();
    port.Close();
    EXPECT_EQ(states, (std::vector<TCommState>{csOpened, csClosed}));
    EXPECT_EQ(log.CountOf(QStringLiteral("串口[%1]已关闭").arg(pty.SlavePath())), 2);
    EXPECT_EQ(TestPort(pty.SlavePath()), 1) << "the port is free again";
}

TEST_F(CommPortTest, SecondOpenFindsThePortInUse) {
    TPty pty;
    TCommPort first, second;
    ASSERT_TRUE(first.Open(ParamsFor(pty.SlavePath()), OnState(), OnData()));
    EXPECT_EQ(TestPort(pty.SlavePath()), 2);

    EXPECT_FALSE(second.Open(ParamsFor(pty.SlavePath()), OnState(), OnData()));
    EXPECT_EQ(second.State(), csOpenFailed);
    const QString expected = QStringLiteral("串口已经被占用（%1，错误代码：%2）")
                                 .arg(QString::fromLocal8Bit(std::strerror(EBUSY)))
                                 .arg(EBUSY);
    EXPECT_EQ(second.LastError(), expected);
    EXPECT_EQ(log.CountOf(QStringLiteral("打开串口[%1]失败：").arg(pty.SlavePath()) + expected), 1);

    first.Close();
    EXPECT_EQ(TestPort(pty.SlavePath()), 1);
    EXPECT_TRUE(second.Open(ParamsFor(pty.SlavePath()), OnState(), OnData()));
}

TEST_F(CommPortTest, ProbeResultsAndNames) {
    TPty pty;
    EXPECT_EQ(TestPort(pty.SlavePath()), 1);
    EXPECT_EQ(TestPort(pty.SlavePath().mid(5)), 1) << "a bare name is taken under /dev/";
    EXPECT_EQ(TestPort(QStringLiteral("/dev/no-such-scale-port")), 0);
    EXPECT_EQ(TestPort(QStringLiteral("no-such-scale-port")), 0);

    QTemporaryFile notATty;
    ASSERT_TRUE(notATty.open());
    try {
        TestPort(notATty.fileName());
        ADD_FAILURE() << "a file that is no terminal must raise";
    } catch (const ECommError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("测试串口遇到意外错误：") +
                                   QString::fromLocal8Bit(std::strerror(ENOTTY)));
    }

    // The configured port joins the enumerated ones; missing ones are left out.
    TCommPort holder;
    ASSERT_TRUE(holder.Open(ParamsFor(pty.SlavePath()), {}, {}));
    QList<TPortEntry> ports;
    ListPorts(ports, pty.SlavePath());
    ASSERT_FALSE(ports.isEmpty());
    EXPECT_EQ(ports.last().Name, pty.SlavePath());
    EXPECT_EQ(ports.last().Probe, 2);
    QList<TPortEntry> without;
    ListPorts(without, QStringLiteral("/dev/no-such-scale-port"));
    EXPECT_EQ(without.size(), ports.size() - 1);

    // The log and the description show the configured text; a bare name opens too.
    TCommPort bare;
    TCommParams p = ParamsFor(pty.SlavePath().mid(5));
    holder.Close();
    ASSERT_TRUE(bare.Open(p, {}, {}));
    EXPECT_EQ(bare.Description(), p.Port + QStringLiteral("[8N1@9600]"));
    EXPECT_EQ(log.CountOf(QStringLiteral("打开串口[%1]成功").arg(p.Port)), 1);
}

TEST_F(CommPortTest, EmptyPortNameFailsWithoutSystemMessage) {
    TCommPort port;
    EXPECT_FALSE(port.Open(ParamsFor(QString()), OnState(), OnData()));
    EXPECT_EQ(port.State(), csOpenFailed);
    EXPECT_TRUE(port.LastError().isEmpty());
    EXPECT_EQ(states, std::vector<TCommState>{csOpenFailed});
}

TEST_F(CommPortTest, UnplugGivesReadFailedOnceThenReopenWorks) {
    auto pty = std::make_unique<TPty>();
    const QString path = pty->SlavePath();
    TCommPort port;
    ASSERT_TRUE(port.Open(ParamsFor(path), OnState(), OnData()));
    pty->Write(kFrame);
    ASSERT_TRUE(WaitUntil([&] { return received.size() == kFrame.size(); }));

    pty->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return port.State() == csReadFailed && states.size() == 2; }));
    WaitUntil([] { return false; }, 100); // no second report may follow
    EXPECT_EQ(states, (std::vector<TCommState>{csOpened, csReadFailed}));
    const QString line =
        QStringLiteral("串口[%1]因为操作发生错误已经被关闭, 错误信息是：").arg(path);
    EXPECT_EQ(log.CountOf(line + port.LastError()), 1);
    // The program's words first, the system's (English) text after.
    EXPECT_EQ(port.LastError(), QStringLiteral("串口设备读写出错，可能已经拔出（%1，错误代码：%2）")
                                    .arg(QString::fromLocal8Bit(std::strerror(EIO)))
                                    .arg(EIO));

    pty = std::make_unique<TPty>();
    received.clear();
    ASSERT_TRUE(port.Open(ParamsFor(pty->SlavePath()), OnState(), OnData()));
    EXPECT_EQ(states.back(), csOpened);
    pty->Write(kFrame);
    EXPECT_TRUE(WaitUntil([&] { return received == kFrame; }));
}

TEST_F(CommPortTest, UnreadBytesKeepTheEventComingAndReadTakesFromTheFront) {
    TPty pty;
    TCommPort port;
    int events = 0;
    ASSERT_TRUE(port.Open(ParamsFor(pty.SlavePath()), {}, [&](TCommPort*) { ++events; }));
    QByteArray bytes;
    for (int i = 0; i < 1100; ++i)
        bytes.append(char(i * 7));
    pty.Write(bytes);
    ASSERT_TRUE(WaitUntil([&] { return port.Count() == 1024; }));
    const int before = events;
    WaitUntil([] { return false; }, 100);
    EXPECT_GE(events - before, 3) << "the event repeats while bytes wait";

    char dest[1024];
    EXPECT_EQ(port.Read(dest, 0), 0);
    EXPECT_EQ(port.Count(), 1024);
    ASSERT_EQ(port.Read(dest, 100), 100);
    EXPECT_EQ(QByteArray(dest, 100), bytes.left(100));
    // The reader resumes once there is room; the rest follows in order.
    ASSERT_TRUE(WaitUntil([&] { return port.Count() == 1000; }));
    ASSERT_EQ(port.Read(dest, 1024), 1000);
    EXPECT_EQ(QByteArray(dest, 1000), bytes.mid(100));
}

TEST_F(CommPortTest, DestroyWhileFramesStream) {
    TPty pty;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        QByteArray burst;
        for (int i = 0; i < 20; ++i)
            burst += kFrame;
        while (writing) {
            ::write(pty.Master(), burst.constData(), size_t(burst.size()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<int> handled{0};
    for (int round = 0; round < 20; ++round) {
        auto port = std::make_unique<TCommPort>();
        bool alive = true;
        ASSERT_TRUE(port->Open(ParamsFor(pty.SlavePath()), {}, [&](TCommPort* p) {
            EXPECT_TRUE(alive);
            char dest[64];
            p->Read(dest, sizeof dest);
            ++handled;
        }));
        WaitUntil([&] { return handled > round * 3; }, 2000);
        // Leave the GUI thread busy so that a hand-over is waiting when the port goes.
        QThread::msleep(5);
        port.reset();
        alive = false;
    }
    writing = false;
    writer.join();
    EXPECT_GT(handled.load(), 0);
}

// A pseudo-terminal forces 8 data bits and clears PARENB, so data bits and parity show
// only through PARODD here; speed and stop bits are kept as set.
struct TLineCase {
    int bps, data, parity, stop;
    speed_t speed;
    bool odd, twoStops;
};

TEST_F(CommPortTest, LineSettingsReachTheDevice) {
    const TLineCase cases[] = {
        {19200, 7, 1, 2, B19200, true, true},
        {9600, 8, 2, 3, B9600, false, true},
        {115200, 8, 0, 0, B115200, false, false},
        {4800, 5, 7, 1, B4800, false, false},
        // A speed the device cannot take leaves the line at the 9600 the open set.
        {12345, 9, 1, 1, B9600, true, false},
    };
    for (const auto& c : cases) {
        TPty pty;
        TCommPort port;
        TCommParams p = ParamsFor(pty.SlavePath());
        p.Bps = c.bps;
        p.Data = c.data;
        p.Parity = c.parity;
        p.Stop = c.stop;
        ASSERT_TRUE(port.Open(p, {}, {}));
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty.Master(), &tio), 0); // a pty master reports its slave
        EXPECT_EQ(::cfgetispeed(&tio), c.speed) << c.bps;
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd) << c.parity;
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStops) << c.stop;
    }
}

// RTS/CTS handshake goes through to the line, and off again on the next open without it.
TEST_F(CommPortTest, HardwareFlowReachesTheDevice) {
    TPty pty;
    TCommPort port;
    TCommParams p = ParamsFor(pty.SlavePath());
    for (const char* flow : {"rtscts", "none", "rtscts", "anything else"}) {
        p.Flow = QString::fromLatin1(flow);
        ASSERT_TRUE(port.Open(p, {}, {}));
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty.Master(), &tio), 0);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, p.Flow == QStringLiteral("rtscts")) << flow;
        EXPECT_EQ(::cfgetispeed(&tio), B9600) << "the line settings stay as they were";
    }
}

// The reader asks the scale, at once and then at its pace, exactly the bytes it was given;
// a reopen asks with the command set for it, and nothing of the old one follows.
TEST_F(CommPortTest, APolledPortAsksOnItsReaderAtItsPace) {
    TPty pty;
    TCommPort port;
    ::fcntl(pty.Master(), F_SETFL, ::fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);
    QByteArray asked;
    auto readAsked = [&](const std::function<bool()>& done) {
        return WaitUntil([&] {
            char c[64];
            ssize_t k;
            while ((k = ::read(pty.Master(), c, sizeof c)) > 0)
                asked.append(c, k);
            return done();
        });
    };
    port.SetPoll(QByteArray("\x02P\r"), 20);
    ASSERT_TRUE(port.Open(ParamsFor(pty.SlavePath()), {}, {}));
    ASSERT_TRUE(readAsked([&] { return asked.size() >= 9; })) << "three questions";
    EXPECT_EQ(asked.left(9), QByteArray("\x02P\r\x02P\r\x02P\r"));

    port.SetPoll(QByteArray("Q"), 20);
    ASSERT_TRUE(port.Open(ParamsFor(pty.SlavePath()), {}, {}));
    ASSERT_TRUE(readAsked([&] { return asked.endsWith("QQQ"); }));
    const qsizetype q = asked.indexOf('Q');
    EXPECT_EQ(asked.left(q).replace("\x02P\r", ""), QByteArray()) << "whole questions only";
    EXPECT_EQ(asked.mid(q), QByteArray(asked.size() - q, 'Q')) << "the old one stopped";
    port.Close();
}

TEST_F(CommPortTest, PollCommandEscapes) {
    const struct {
        const char* typed;
        bool ok;
        QByteArray bytes;
    } cases[] = {
        {"W", true, "W"},
        {"SI\\r\\n", true, "SI\r\n"},
        {"\\x02P\\r", true, "\x02P\r"},
        {"\\x1b\\x1Bp", true, "\x1b\x1bp"},
        {"\\t\\\\", true, "\t\\"},
        {"\\x00", true, QByteArray(1, '\0')},
        {"", false, {}},
        {"W\\", false, {}},   // a lone backslash at the end
        {"\\q", false, {}},   // no such escape
        {"\\x2", false, {}},  // one hexadecimal digit
        {"\\x2g", false, {}}, // not hexadecimal
    };
    for (const auto& c : cases) {
        QByteArray bytes("unchanged");
        EXPECT_EQ(ParsePollCommand(QString::fromLatin1(c.typed), bytes), c.ok) << c.typed;
        EXPECT_EQ(bytes, c.ok ? c.bytes : QByteArray("unchanged")) << c.typed;
    }
    QByteArray bytes;
    EXPECT_FALSE(ParsePollCommand(QStringLiteral("称"), bytes)) << "beyond Latin-1";
    EXPECT_TRUE(ParsePollCommand(QStringLiteral("\u00e9"), bytes));
    EXPECT_EQ(bytes, QByteArray("\xe9"));
}

// How the scale is asked and the handshake stand apart from the line: what does not read
// is their default and leaves the line settings alone.
TEST_F(CommPortTest, PollAndFlowSettings) {
    TAppConfig& cfg = AppConfig();
    const QStringList line = {QStringLiteral("comm.port=ttyUSB3"), QStringLiteral("comm.bps=19200"),
                              QStringLiteral("comm.start=1"),      QStringLiteral("comm.data=7"),
                              QStringLiteral("comm.parity=2"),     QStringLiteral("comm.stop=1")};
    for (const QString& kv : line)
        cfg.WriteString(kv.section(u'=', 0, 0), kv.section(u'=', 1));
    TCommParams p;
    ASSERT_TRUE(p.Load());
    EXPECT_EQ(p.Poll, QString()) << "never asked unless set";
    EXPECT_EQ(p.PollMs, 500);
    EXPECT_EQ(p.Flow, QStringLiteral("none"));

    const struct {
        const char* poll;
        const char* pollMs;
        const char* flow;
        const char* wantPoll;
        int wantMs;
        const char* wantFlow;
    } cases[] = {
        {"W", "200", "rtscts", "W", 200, "rtscts"},
        {"SI\\r\\n", "20", "none", "SI\\r\\n", 20, "none"},
        {"\\q", "19", "RTSCTS", "", 500, "none"},
        {"W", "10001", "", "W", 500, "none"},
        {"W", "10000", "xonxoff", "W", 10000, "none"},
        {"W", " 200", "rtscts", "W", 500, "rtscts"},
    };
    for (const auto& c : cases) {
        cfg.WriteString(QStringLiteral("comm.poll"), QString::fromLatin1(c.poll));
        cfg.WriteString(QStringLiteral("comm.poll_ms"), QString::fromLatin1(c.pollMs));
        cfg.WriteString(QStringLiteral("comm.flow"), QString::fromLatin1(c.flow));
        p = TCommParams();
        EXPECT_TRUE(p.Load()) << c.poll;
        EXPECT_EQ(p.Description(), QStringLiteral("ttyUSB3[7E1@19200]")) << c.poll;
        EXPECT_EQ(p.Poll, QString::fromLatin1(c.wantPoll)) << c.poll;
        EXPECT_EQ(p.PollMs, c.wantMs) << c.pollMs;
        EXPECT_EQ(p.Flow, QString::fromLatin1(c.wantFlow)) << c.flow;
    }

    const struct {
        const char* text;
        Currency grams;
    } zeroReturns[] = {{"20", Currency::FromGrams(20)},
                       {"0.5", Currency::FromRaw(5000)},
                       {"", Currency()},
                       {"0", Currency()},
                       {"-20", Currency()},
                       {"20g", Currency()}};
    for (const auto& z : zeroReturns) {
        cfg.WriteString(QStringLiteral("comm.zero_return"), QString::fromLatin1(z.text));
        p = TCommParams();
        EXPECT_TRUE(p.Load()) << z.text;
        EXPECT_EQ(p.ZeroReturn, z.grams) << z.text;
    }

    p.Poll = QStringLiteral("\\x05");
    p.PollMs = 250;
    p.Flow = QStringLiteral("rtscts");
    p.ZeroReturn = Currency::FromRaw(205000);
    p.Save();
    TCommParams back;
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back, p);
    EXPECT_EQ(cfg.ReadString(QStringLiteral("comm.poll")), QStringLiteral("\\x05"));
    EXPECT_EQ(cfg.ReadString(QStringLiteral("comm.poll_ms")), QStringLiteral("250"));
    EXPECT_EQ(back.ZeroReturn, Currency::FromRaw(205000));
    back.ZeroReturn = Currency();
    back.Save();
    EXPECT_EQ(cfg.ReadString(QStringLiteral("comm.zero_return")), QString()) << "off";
}

TEST_F(CommPortTest, SettingsLoadSaveAndFallBack) {
    TAppConfig& cfg = AppConfig();
    auto write = [&](const char* port, const char* bps, const char* start, const char* data,
                     const char* parity, const char* stop) {
        const char* values[] = {port, bps, start, data, parity, stop};
        const char* keys[] = {"comm.port", "comm.bps",    "comm.start",
                              "comm.data", "comm.parity", "comm.stop"};
        for (int i = 0; i < 6; ++i)
            if (values[i])
                cfg.WriteString(QString::fromLatin1(keys[i]), QString::fromUtf8(values[i]));
    };
    TCommParams defaults;
    defaults.SetDefaults();
    EXPECT_EQ(defaults.Port, FirstPort());

    TCommParams p;
    EXPECT_FALSE(p.Load()) << "no keys at all";
    p.LoadOrDefault();
    EXPECT_EQ(p, defaults);

    write("ttyUSB3", "19200", "1", "7", "2", "2");
    p = TCommParams();
    EXPECT_TRUE(p.Load());
    EXPECT_EQ(p.Description(), QStringLiteral("ttyUSB3[7E2@19200]"));

    const char* bad[] = {"19200 ", " 19200", "abc", "", "19200x", "99999999999"};
    for (const char* bps : bad) {
        write("ttyUSB3", bps, "1", "7", "2", "2");
        p = TCommParams();
        p.LoadOrDefault();
        EXPECT_EQ(p, defaults) << "comm.bps=" << bps << ": all six fall back, the port too";
    }

    p.Port = QStringLiteral("ttyUSB9");
    p.Bps = 2400;
    p.Parity = 1;
    p.Save();
    const QStringList lines = cfg.Lines();
    const QStringList expected = {
        QStringLiteral("comm.port=ttyUSB9"), QStringLiteral("comm.bps=2400"),
        QStringLiteral("comm.start=1"),      QStringLiteral("comm.data=8"),
        QStringLiteral("comm.parity=1"),     QStringLiteral("comm.stop=1")};
    EXPECT_EQ(lines.mid(lines.indexOf(expected.first()), 6), expected);
}

} // namespace
