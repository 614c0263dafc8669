// The scale source on a real pseudo-terminal: what reaches the GUI thread, in which order,
// and what survives a GUI thread that does not come round.
#include "pty_support.h"

#include "scale/scale_source.h"
#include "test_support.h"

#include <QCoreApplication>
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

struct TEvent {
    bool state;
    int32_t value; // the port state, or the reading's flags
    int64_t raw;
};

class ScaleSourceTest : public ::testing::TestWithParam<TScaleProtocol> {
protected:
    void SetUp() override {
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
// reader decodes all of it meanwhile, and then every settled load and the failure arrive,
// in order; only plain readings were folded.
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
    EXPECT_GT(source.Coalesced(), 0);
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
    source.ResetTracking();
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

INSTANTIATE_TEST_SUITE_P(Protocols, ScaleSourceTest,
                         ::testing::Values(TScaleProtocol::Frame, TScaleProtocol::Ascii,
                                           TScaleProtocol::Sics, TScaleProtocol::Print,
                                           TScaleProtocol::Xk3190, TScaleProtocol::Toledo),
                         [](const auto& info) {
                             return ScaleProtocolName(info.param).toStdString();
                         });

} // namespace
