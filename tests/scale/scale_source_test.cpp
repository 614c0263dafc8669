// The scale source on a real pseudo-terminal: what reaches the GUI thread, in which order,
// and what survives a GUI thread that does not come round.
#include "pty_support.h"

#include "scale/scale_source.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QList>
#include <QThread>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

Currency Grams(int64_t g) {
    return Currency::FromGrams(g);
}

// A scale on a port of its own and what its source delivered.
struct TScalePort {
    TScalePort() {
        QObject::connect(&source, &TScaleSource::ReadingReceived, &context,
                         [this](const TScaleReading& r) { readings.push_back(r); });
    }
    bool Open(TScaleProtocol protocol) {
        TCommParams p;
        p.Port = pty.SlavePath();
        p.Protocol = ScaleProtocolName(protocol);
        return source.Open(p);
    }
    // Everything written has been decoded and delivered.
    bool Drained(int64_t bytes) const {
        return source.BytesReceived() == bytes &&
               source.Delivered() + source.Coalesced() == source.Decoded();
    }
    std::vector<int64_t> NewLoads() const {
        std::vector<int64_t> loads;
        for (const TScaleReading& r : readings)
            if (IsNewLoad(r))
                loads.push_back(r.Weight.Raw());
        return loads;
    }

    TPty pty;
    QObject context;
    TScaleSource source;
    std::vector<TScaleReading> readings;
};

struct TEvent {
    bool state;
    int32_t value; // the port state, or the reading's flags
    int64_t raw;
};

class ScaleSourceTest : public ::testing::TestWithParam<TScaleProtocol> {
protected:
    void SetUp() override {
        ResetScaleTracking(); // as at program start: the tracking is the program's
        QObject::connect(&source, &TScaleSource::StateChanged, &context, [this](TCommPort* p) {
            events.push_back({true, p->State(), 0});
        });
        QObject::connect(&source, &TScaleSource::ReadingReceived, &context,
                         [this](const TScaleReading& r) {
                             events.push_back({false, r.Flags, r.Weight.Raw()});
                         });
    }

    bool Open() {
        TCommParams p;
        p.Port = pty.SlavePath();
        p.Protocol = ScaleProtocolName(GetParam());
        if (!source.Open(p))
            return false;
        if (GetParam() == TScaleProtocol::Sics) {
            EXPECT_EQ(ReadMaster(5), QByteArray("SIR\r\n")) << "the balance is asked to send";
        }
        return true;
    }
    // What the program sent to the scale: `n` bytes, or what came within a few seconds.
    QByteArray ReadMaster(int n) {
        QByteArray got;
        pollfd pfd{pty.Master(), POLLIN, 0};
        while (got.size() < n && ::poll(&pfd, 1, 5000) > 0) {
            char c[64];
            const ssize_t k = ::read(pty.Master(), c, size_t(n - got.size()));
            if (k <= 0)
                break;
            got.append(c, k);
        }
        return got;
    }
    QByteArray W(int64_t grams, bool stable) {
        return EncodeScaleWeight(GetParam(), Grams(grams), stable);
    }
    // A bobbin put on (two moving readings, then it rests), then taken off.
    QByteArray Bobbin(int64_t grams) {
        QByteArray b = W(grams + 3, false) + W(grams + 1, false);
        for (int i = 0; i < 4; ++i)
            b += W(grams, true);
        b += W(2, false) + W(1, false);
        for (int i = 0; i < 4; ++i)
            b += W(0, true);
        return b;
    }
    // A bobbin put on that comes to rest: four readings alike, which also settle it on a
    // scale that does not mark stability itself.
    QByteArray Settled(int64_t grams) {
        QByteArray b = W(grams, false);
        for (int i = 0; i < 4; ++i)
            b += W(grams, true);
        return b;
    }
    QByteArray Empty() {
        QByteArray b;
        for (int i = 0; i < 4; ++i)
            b += W(0, true);
        return b;
    }
    // The weights of the stable readings delivered, each change once.
    std::vector<int64_t> StableChanges() const {
        std::vector<int64_t> changes;
        for (const TEvent& e : events)
            if (!e.state && (e.value & (srStable | srScaleStable)) &&
                (changes.empty() || changes.back() != e.raw))
                changes.push_back(e.raw);
        return changes;
    }
    std::vector<TEvent> NewLoads() const {
        std::vector<TEvent> loads;
        for (const TEvent& e : events)
            if (!e.state && (e.value & srNewLoad))
                loads.push_back(e);
        return loads;
    }

    TScratchHome home;
    TTestLog log;
    TPty pty;
    QObject context;
    TScaleSource source;
    std::vector<TEvent> events;
};

// Every placed bobbin is one settled load at its weight, every removal one at 0, in the
// order they happened; the pulled cable comes after the last reading.
TEST_P(ScaleSourceTest, ReadingsAndStatesInOrder) {
    ASSERT_TRUE(Open());
    pty.Write(Empty() + Bobbin(1200) + Bobbin(980) + Bobbin(1500));
    ASSERT_TRUE(WaitUntil([&] { return NewLoads().size() == 6; }));
    const std::vector<int64_t> expected = {1200, 0, 980, 0, 1500, 0};
    const auto loads = NewLoads();
    for (size_t i = 0; i < loads.size(); ++i) {
        EXPECT_EQ(loads[i].raw, Grams(expected[i]).Raw()) << i;
        EXPECT_TRUE(loads[i].value & (srStable | srScaleStable)) << i;
    }
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] {
        return !events.empty() && events.back().state && events.back().value == csReadFailed;
    }));
    ASSERT_TRUE(events.front().state);
    EXPECT_EQ(events.front().value, csOpened);
    int states = 0;
    for (const TEvent& e : events)
        states += e.state;
    EXPECT_EQ(states, 2);
    EXPECT_EQ(source.BadCount(), 0);
}

// The GUI thread does not come round while ten bobbins pass and the cable is pulled: the
// reader decodes all of it meanwhile, and then every settled load, every change of the
// stable weight and the failure arrive, in order.
TEST_P(ScaleSourceTest, BusyGuiThreadLosesNoLoadAndNoState) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(WaitUntil([&] { return !events.empty(); }));
    QByteArray all = Empty();
    for (int i = 0; i < 10; ++i)
        all += Bobbin(1000 + 37 * i);
    pty.Write(all);
    // No events are processed here: the GUI thread is busy.
    auto waitNoEvents = [](const std::function<bool()>& cond) {
        for (int i = 0; i < 5000 && !cond(); ++i)
            QThread::msleep(1);
        return cond();
    };
    ASSERT_TRUE(waitNoEvents([&] { return source.NewLoadsDecoded() == 20; }));
    pty.CloseMaster();
    ASSERT_TRUE(waitNoEvents([&] { return source.Port()->State() == csReadFailed; }));
    EXPECT_EQ(events.size(), 1u) << "nothing was delivered while the GUI thread was busy";

    ASSERT_TRUE(WaitUntil([&] { return events.size() > 1 && events.back().state; }));
    const auto loads = NewLoads();
    ASSERT_EQ(loads.size(), 20u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(loads[size_t(2 * i)].raw, Grams(1000 + 37 * i).Raw()) << i;
        EXPECT_EQ(loads[size_t(2 * i + 1)].raw, 0) << i;
    }
    EXPECT_EQ(events.back().value, csReadFailed);
    std::vector<int64_t> expected = {0};
    for (int i = 0; i < 10; ++i)
        expected.insert(expected.end(), {Grams(1000 + 37 * i).Raw(), 0});
    EXPECT_EQ(StableChanges(), expected);
    EXPECT_EQ(source.Delivered() + source.Coalesced(), source.Decoded());
}

// Weighing switched on with a bobbin on the scale: the reading that settled it, still on
// its way, is not a new load any more, and the bobbin never becomes one; the next one does.
TEST_P(ScaleSourceTest, ResetReachesReadingsInFlight) {
    ASSERT_TRUE(Open());
    pty.Write(Empty() + Settled(1300));
    for (int i = 0; i < 5000 && source.NewLoadsDecoded() < 1; ++i)
        QThread::msleep(1);
    ASSERT_EQ(source.NewLoadsDecoded(), 1);
    ResetScaleTracking();
    pty.Write(W(1300, true) + W(1300, true) + W(1310, true) + W(1300, true));
    ASSERT_TRUE(WaitUntil([&] {
        return source.Delivered() + source.Coalesced() == source.Decoded() && source.Decoded() >= 6;
    }));
    EXPECT_TRUE(NewLoads().empty());
    pty.Write(Settled(2100));
    ASSERT_TRUE(WaitUntil([&] { return NewLoads().size() == 1; }));
    EXPECT_EQ(NewLoads()[0].raw, Grams(2100).Raw());
}

// Closing drops what is still on its way; a reopen starts clean, also in the middle of a
// frame or a line.
TEST_P(ScaleSourceTest, CloseDropsReadingsOnTheirWay) {
    ASSERT_TRUE(Open());
    pty.Write(Empty() + Settled(1300));
    for (int i = 0; i < 5000 && source.NewLoadsDecoded() < 1; ++i)
        QThread::msleep(1);
    source.Close();
    ASSERT_TRUE(WaitUntil([&] { return events.back().state && events.back().value == csClosed; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(NewLoads().empty());
    EXPECT_EQ(source.Delivered(), 0);

    ASSERT_TRUE(Open());
    const QByteArray half = W(500, true).left(3);
    pty.Write(half);
    source.Close();
    ASSERT_TRUE(Open());
    pty.Write(W(800, true) + W(800, true) + W(800, true) + W(800, true));
    ASSERT_TRUE(
        WaitUntil([&] { return !events.back().state && events.back().raw == Grams(800).Raw(); }));
    for (const TEvent& e : events)
        if (!e.state) {
            EXPECT_EQ(e.raw, Grams(800).Raw());
        }
}

// A recorded bobbin settles again 0.4 g heavier for two readings and is lifted. However the
// reader's chunks fall and however long the GUI thread stays away, every stable reading whose
// weight differs from the last stable one arrives, in order, with the settled loads where
// they were made; a steady weight still folds while the GUI thread is away.
TEST_P(ScaleSourceTest, EveryChangeOfTheStableWeightArrives) {
    const QList<QByteArray> readings = SettlesAgainReadings(GetParam());
    const int64_t bytes = readings.join().size();
    auto tenths = [](int64_t t) {
        return Currency::FromRaw(t * 1000);
    };
    struct TChange {
        int64_t Raw;
        bool NewLoad;
        bool operator==(const TChange&) const = default;
    };
    const std::vector<TChange> expected = {
        {0, false}, {tenths(18500).Raw(), true}, {tenths(18504).Raw(), false},
        {0, true},  {tenths(16200).Raw(), true}, {0, true}};
    for (const TChunking& c : kChunkings) {
        SCOPED_TRACE(testing::Message() << c.PerChunk << " a chunk, busy " << c.BusyMs << " ms");
        ResetScaleTracking();
        TScalePort port;
        ASSERT_TRUE(port.Open(GetParam()));
        ASSERT_TRUE(WriteInChunks(port.pty, port.source, readings, c.PerChunk, c.BusyMs));
        ASSERT_TRUE(WaitUntil([&] { return port.Drained(bytes); }));
        std::vector<TChange> changes;
        for (const TScaleReading& r : port.readings)
            if (IsReadingStable(r) && (changes.empty() || changes.back().Raw != r.Weight.Raw()))
                changes.push_back({r.Weight.Raw(), IsNewLoad(r)});
            else
                EXPECT_FALSE(IsNewLoad(r)) << r.Weight.Raw();
        EXPECT_EQ(changes, expected);
        if (c.BusyMs == 0)
            continue;
        for (size_t i = 1; i < port.readings.size(); ++i) {
            const TScaleReading& a = port.readings[i - 1];
            const TScaleReading& b = port.readings[i];
            EXPECT_FALSE(!IsNewLoad(a) && !IsNewLoad(b) && a.Weight == b.Weight &&
                         IsReadingStable(a) == IsReadingStable(b))
                << "two alike readings of " << b.Weight.Raw() << " did not fold";
        }
    }
}

// A GUI thread that stays away while the weight keeps moving: the moving readings stop
// piling up once the backlog is long, and every stable weight still arrives, in order.
TEST_P(ScaleSourceTest, AMovingWeightFoldsOnceTheGuiThreadIsFarBehind) {
    const int moving = int(TScaleSource::kFoldBacklog) * 2;
    QList<QByteArray> readings;
    int64_t bytes = 0;
    auto add = [&](int64_t grams, bool stable) {
        readings << W(grams, stable);
        bytes += readings.back().size();
    };
    for (int i = 0; i < moving; ++i)
        add(1000 + 3 * (i % 2), false);
    for (int i = 0; i < 4; ++i)
        add(1500, true);
    for (int i = 0; i < moving; ++i)
        add(1503 + 3 * (i % 2), false);
    for (int i = 0; i < 4; ++i)
        add(1200, true);
    TScalePort port;
    ASSERT_TRUE(port.Open(GetParam()));
    ASSERT_TRUE(WriteInChunks(port.pty, port.source, readings, 50, 1));
    ASSERT_TRUE(WaitUntil([&] { return port.Drained(bytes); }));
    EXPECT_LE(port.readings.size(), TScaleSource::kFoldBacklog + 8);
    EXPECT_EQ(port.NewLoads(), (std::vector<int64_t>{Grams(1500).Raw(), Grams(1200).Raw()}));
    ASSERT_FALSE(port.readings.empty());
    EXPECT_EQ(port.readings.back().Weight, Grams(1200));
    EXPECT_TRUE(IsReadingStable(port.readings.back()));
}

// One tracking for every port: a bobbin that came to rest on one port is no new load when
// another port opens on it later, however long ago that port last saw the empty scale, and
// closing a port resets nothing; taking the bobbin off is a new load.
TEST_P(ScaleSourceTest, OnePortTakesOverTheTrackingOfAnother) {
    TScalePort first, second;
    int64_t secondBytes = 0;
    auto rest = [&](int64_t grams) {
        QList<QByteArray> r;
        for (int i = 0; i < 4; ++i)
            r << W(grams, true);
        return r;
    };
    auto write = [&](TScalePort& port, int64_t& total, const QList<QByteArray>& r) {
        for (const QByteArray& b : r)
            total += b.size();
        return WriteInChunks(port.pty, port.source, r, 1, 0) &&
               WaitUntil([&] { return port.Drained(total); });
    };
    ASSERT_TRUE(second.Open(GetParam()));
    ASSERT_TRUE(write(second, secondBytes, rest(0)));
    second.source.Close();

    int64_t firstBytes = 0;
    ASSERT_TRUE(first.Open(GetParam()));
    ASSERT_TRUE(write(first, firstBytes, QList<QByteArray>{W(1303, false)} + rest(1300)));
    EXPECT_EQ(first.NewLoads(), std::vector<int64_t>{Grams(1300).Raw()});
    first.source.Close();

    second.readings.clear();
    ASSERT_TRUE(second.Open(GetParam()));
    ASSERT_TRUE(write(second, secondBytes, rest(1300) + QList<QByteArray>{W(2, false)} + rest(0)));
    EXPECT_EQ(second.NewLoads(), std::vector<int64_t>{0});
}

// Weighing switched on while two ports have readings on their way: neither port's readings
// keep their stable or new-load flags, and the bobbin on the scale is never a new load.
TEST_P(ScaleSourceTest, AResetReachesTheReadingsInFlightOfEveryPort) {
    TScalePort first, second;
    ASSERT_TRUE(first.Open(GetParam()));
    ASSERT_TRUE(second.Open(GetParam()));
    int64_t firstBytes = 0, secondBytes = 0;
    auto writeBlocked = [&](TScalePort& port, int64_t& total, const QList<QByteArray>& r) {
        for (const QByteArray& b : r)
            total += b.size();
        return WriteInChunks(port.pty, port.source, r, 1, 1);
    };
    const int settle = ReadingsToSettle(GetParam(), 1);
    QList<QByteArray> onFirst = {W(0, true), W(1303, false)}, onSecond = {W(2103, false)};
    for (int i = 0; i < settle; ++i) {
        onFirst << W(1300, true);
        onSecond << W(2100, true);
    }
    ASSERT_TRUE(writeBlocked(first, firstBytes, onFirst));
    ASSERT_TRUE(writeBlocked(second, secondBytes, onSecond));
    ASSERT_EQ(first.source.NewLoadsDecoded() + second.source.NewLoadsDecoded(), 2);
    ResetScaleTracking();
    ASSERT_TRUE(
        WaitUntil([&] { return first.Drained(firstBytes) && second.Drained(secondBytes); }));
    ASSERT_FALSE(first.readings.empty());
    ASSERT_FALSE(second.readings.empty());
    for (const TScalePort* port : {&first, &second})
        for (const TScaleReading& r : port->readings)
            EXPECT_EQ(r.Flags & (srStable | srNewLoad), 0) << r.Weight.Raw();

    QList<QByteArray> still;
    for (int i = 0; i < 6; ++i)
        still << W(2100, true);
    ASSERT_TRUE(WriteInChunks(second.pty, second.source, still, 1, 0));
    for (const QByteArray& b : still)
        secondBytes += b.size();
    ASSERT_TRUE(WaitUntil([&] { return second.Drained(secondBytes); }));
    EXPECT_TRUE(second.NewLoads().empty());
    EXPECT_TRUE(second.readings.back().Flags & srStable);
}

// Zero return as set for the port: the bobbin pressed on and let go again is one load; off,
// the same readings give a load for each rest.
TEST_P(ScaleSourceTest, ZeroReturnAsSetForThePort) {
    const QByteArray readings =
        Empty() + Settled(1300) + Settled(1800) + Settled(1300) + Empty() + Settled(1250);
    const struct {
        Currency zeroReturn;
        std::vector<int64_t> loads;
    } cases[] = {
        {Grams(20), {Grams(1300).Raw(), 0, Grams(1250).Raw()}},
        {Currency(),
         {Grams(1300).Raw(), Grams(1800).Raw(), Grams(1300).Raw(), 0, Grams(1250).Raw()}},
    };
    for (const auto& c : cases) {
        ResetScaleTracking();
        TScalePort port;
        TCommParams p;
        p.Port = port.pty.SlavePath();
        p.Protocol = ScaleProtocolName(GetParam());
        p.ZeroReturn = c.zeroReturn;
        ASSERT_TRUE(port.source.Open(p));
        if (GetParam() == TScaleProtocol::Sics) {
            pollfd pfd{port.pty.Master(), POLLIN, 0};
            ASSERT_GT(::poll(&pfd, 1, 5000), 0) << "the balance is asked to send";
        }
        port.pty.Write(readings);
        ASSERT_TRUE(WaitUntil([&] { return port.Drained(readings.size()); }));
        EXPECT_EQ(port.NewLoads(), c.loads) << c.zeroReturn.Raw();
    }
}

// Scales that answer only when asked: the source asks on its own, with the command as typed,
// and decodes the answers by the protocol chosen; a balance is not sent its "SIR" then.
TEST(PolledScaleSource, AsksAndReadsTheAnswers) {
    const struct {
        TScaleProtocol protocol;
        const char* typed;
        QByteArray command, empty, loaded;
    } cases[] = {
        {TScaleProtocol::Print, "W", "W", "\x02  0.000kg\r", "\x02  0.450kg\r"},
        {TScaleProtocol::Sics, "SI\\r\\n", "SI\r\n", "S S      0.000 g\r\n",
         "S S    450.000 g\r\n"},
        {TScaleProtocol::Ascii, "\\x05", "\x05", "ST,GS,+0000.000kg\r\n", "ST,GS,+0000.450kg\r\n"},
        // A POS scale is asked "W" CR without a command set; a command set wins.
        {TScaleProtocol::Pos, "", "W\r", "\x02  0.000\r", "\x02  0.450\r"},
        {TScaleProtocol::Pos, "W", "W", "\x02  0.000\r", "\x02  0.450\r"},
    };
    TScratchHome home;
    TTestLog log;
    for (const auto& c : cases) {
        SCOPED_TRACE(ScaleProtocolName(c.protocol).toStdString());
        ResetScaleTracking();
        TScalePort port;
        TPolledScale scale(port.pty, c.command, [&](int n) { return n < 6 ? c.empty : c.loaded; });
        TCommParams p;
        p.Port = port.pty.SlavePath();
        p.Protocol = ScaleProtocolName(c.protocol);
        p.Poll = QString::fromLatin1(c.typed);
        p.PollMs = 20;
        ASSERT_TRUE(port.source.Open(p));
        ASSERT_TRUE(WaitUntil([&] { return !port.NewLoads().empty(); }))
            << scale.Asked() << " questions";
        EXPECT_EQ(port.NewLoads(), std::vector<int64_t>{Grams(450).Raw()});
        port.source.Close();
        QByteArray received = scale.Received();
        EXPECT_EQ(received.replace(c.command, ""), QByteArray()) << "nothing but questions";
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ScaleSourceTest,
                         ::testing::Values(TScaleProtocol::Frame, TScaleProtocol::Ascii,
                                           TScaleProtocol::Sics, TScaleProtocol::Print,
                                           TScaleProtocol::Xk3190, TScaleProtocol::Toledo),
                         [](const auto& info) {
                             return ScaleProtocolName(info.param).toStdString();
                         });

} // namespace
