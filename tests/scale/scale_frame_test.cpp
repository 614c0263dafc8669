#include "scale/scale_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A frame with decimal field 2 (tenths of a gram) unless other status bits say otherwise.
Bytes Frame(int count, uint8_t status = 0x02, uint8_t unit = 0) {
    auto bcd = [](int v) {
        return uint8_t(((v / 10) << 4) | (v % 10));
    };
    return {SCALE_SYNC, status, bcd(count % 100), bcd(count / 100 % 100), bcd(count / 10000), unit};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct TDecodeCase {
    const char* what;
    Bytes frame;
    int64_t raw;
    int32_t flags;
};

TEST(DecodeScaleFrame, Cases) {
    const TDecodeCase cases[] = {
        {"123.4 g, one decimal", {0xFF, 0x02, 0x34, 0x12, 0x00, 0x00}, 1234000, 0},
        {"pounds, rounded to four decimals",
         {0xFF, 0x03, 0x34, 0x12, 0x00, 0x01},
         55973302,
         srPound},
        {"sign", {0xFF, 0x22, 0x34, 0x12, 0x00, 0x00}, -1234000, 0},
        {"zero with sign bit is plain zero",
         {0xFF, 0x62, 0x00, 0x00, 0x00, 0x05},
         0,
         srScaleStable | srPound},
        {"decimal field 0 multiplies by ten", {0xFF, 0x00, 0x05, 0x00, 0x00, 0x00}, 500000, 0},
        {"decimal field 1, all six digits", {0xFF, 0x01, 0x56, 0x34, 0x12, 0x00}, 1234560000, 0},
        {"largest count", {0xFF, 0x01, 0x99, 0x99, 0x99, 0x00}, 9999990000, 0},
        // Ties are decided on the exact decimal value, not on its nearest double.
        {"a tie at five decimals", {0xFF, 0x06, 0x25, 0x01, 0x01, 0x00}, 1012, 0},
        {"ties at six decimals", {0xFF, 0x07, 0x50, 0x00, 0x00, 0x00}, 0, 0},
        {"ties at six decimals, odd", {0xFF, 0x07, 0x50, 0x01, 0x00, 0x00}, 2, 0},
        {"a tie in pounds", {0xFF, 0x04, 0x25, 0x01, 0x00, 0x01}, 566990, srPound},
        {"largest pound reading", {0xFF, 0x00, 0x99, 0x99, 0x99, 0x01}, 45359194640760, srPound},
        {"nibbles above 9 enter the formula", {0xFF, 0x01, 0xA0, 0x0B, 0x00, 0x00}, 12000000, 0},
        {"mode bit 3", {0xFF, 0x0A, 0x01, 0x00, 0x00, 0x00}, 1000, srNotWeighing},
        {"mode bit 4", {0xFF, 0x12, 0x01, 0x00, 0x00, 0x00}, 1000, srNotWeighing},
        {"over-range and stable",
         {0xFF, 0xC2, 0x01, 0x00, 0x00, 0x00},
         1000,
         srOverRange | srScaleStable},
    };
    for (const auto& c : cases) {
        TScaleReading r;
        r.Flags = -1;
        DecodeScaleFrame(c.frame.data(), r);
        EXPECT_EQ(r.Weight.Raw(), c.raw) << c.what;
        EXPECT_EQ(r.Flags, c.flags) << c.what;
        EXPECT_EQ(r.RepeatCount, 1) << c.what;
    }
}

struct TParseCase {
    const char* what;
    Bytes input;
    bool result;
    int repeat;
    Bytes rest;
};

TEST(ParseScaleBuffer, ConsumesOneRunInPlace) {
    const Bytes a = Frame(1234), b = Frame(1235);
    const TParseCase cases[] = {
        {"five bytes stay",
         {0xFF, 0x02, 0x34, 0x12, 0x00},
         false,
         0,
         {0xFF, 0x02, 0x34, 0x12, 0x00}},
        {"no sync byte: all discarded", {1, 2, 3, 4, 5, 6, 7}, false, 0, {}},
        {"bytes before an incomplete frame go",
         {0x00, 0x11, 0xFF, 0x02, 0x34, 0x12, 0x00},
         false,
         0,
         {0xFF, 0x02, 0x34, 0x12, 0x00}},
        {"three identical, fourth differs", Concat({a, a, a, b}), true, 3, b},
        {"leading noise, then a frame and half of another",
         Concat({{0x12, 0x34}, a, {0xFF, 0x02}}),
         true,
         1,
         {0xFF, 0x02}},
        {"a run stops at an incomplete copy",
         Concat({a, a, {0xFF, 0x02, 0x34}}),
         true,
         2,
         {0xFF, 0x02, 0x34}},
    };
    for (const auto& c : cases) {
        ResetScaleTracking();
        std::array<uint8_t, SCALE_BUFFER_SIZE> buffer{};
        std::copy(c.input.begin(), c.input.end(), buffer.begin());
        int32_t count = int32_t(c.input.size());
        TScaleReading r;
        EXPECT_EQ(ParseScaleBuffer(buffer.data(), count, r), c.result) << c.what;
        if (c.result) {
            EXPECT_EQ(r.RepeatCount, c.repeat) << c.what;
        }
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), c.rest) << c.what;
    }
}

TEST(ParseScaleBuffer, FullBufferOfOneFrameIsOneReading) {
    ResetScaleTracking();
    std::array<uint8_t, SCALE_BUFFER_SIZE> buffer{};
    const Bytes f = Frame(5000);
    const int frames = SCALE_BUFFER_SIZE / SCALE_FRAME_SIZE; // 170, 4 bytes left over
    for (int i = 0; i < frames; ++i)
        std::copy(f.begin(), f.end(), buffer.begin() + i * SCALE_FRAME_SIZE);
    std::copy(f.begin(), f.begin() + 4, buffer.begin() + frames * SCALE_FRAME_SIZE);
    int32_t count = SCALE_BUFFER_SIZE;
    TScaleReading r;
    ASSERT_TRUE(ParseScaleBuffer(buffer.data(), count, r));
    EXPECT_EQ(r.RepeatCount, frames);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(r.Flags, 0) << "a reading after a reset carries no tracking flag";
}

// Feeds readings one call at a time, as the workstations do.
class Tracking : public ::testing::Test {
protected:
    void SetUp() override { ResetScaleTracking(); }

    TScaleReading Feed(const Bytes& frame, int repeat = 1) {
        Bytes all;
        for (int i = 0; i < repeat; ++i)
            all.insert(all.end(), frame.begin(), frame.end());
        std::array<uint8_t, SCALE_BUFFER_SIZE> buffer{};
        std::copy(all.begin(), all.end(), buffer.begin());
        int32_t count = int32_t(all.size());
        TScaleReading r;
        EXPECT_TRUE(ParseScaleBuffer(buffer.data(), count, r));
        EXPECT_EQ(count, 0);
        return r;
    }
    // Tenths of a gram.
    TScaleReading Weigh(int tenths, int repeat = 1) { return Feed(Frame(tenths), repeat); }
};

TEST_F(Tracking, LoadAlreadyOnScaleAfterResetIsNeverNew) {
    TScaleReading r = Weigh(12000, 10);
    EXPECT_EQ(r.Flags & (srStable | srNewLoad), 0);
    for (int i = 0; i < 20; ++i) {
        r = Weigh(12000);
        EXPECT_TRUE(IsReadingStable(r));
        EXPECT_FALSE(IsNewLoad(r));
    }
    // A change of at least 50 g arms it; it is reported once when the weight settles.
    Weigh(18000);
    Weigh(18000);
    Weigh(18000);
    r = Weigh(18000);
    EXPECT_TRUE(IsNewLoad(r));
    EXPECT_TRUE(r.Flags & srStable);
    EXPECT_FALSE(IsNewLoad(Weigh(18000)));
}

TEST_F(Tracking, FiftyGramThresholdBothWays) {
    struct {
        int from, to;
        bool armed;
    } const cases[] = {
        {1000, 1500, true},  // +50.0 g
        {1500, 1000, true},  // -50.0 g: taking a bobbin off
        {1000, 1499, false}, // +49.9 g
        {1499, 1000, false}, // -49.9 g
    };
    for (const auto& c : cases) {
        ResetScaleTracking();
        Weigh(c.from, 4);
        const TScaleReading r = Weigh(c.to, 4);
        EXPECT_TRUE(r.Flags & srStable);
        EXPECT_EQ(IsNewLoad(r), c.armed) << c.from << " -> " << c.to;
    }
}

TEST_F(Tracking, ThresholdIsExactInRawUnits) {
    // Frames carry 0.1 g at best, so the last weight is set directly for 49.9999 g.
    const struct {
        int64_t lastRaw;
        bool armed;
    } cases[] = {{0, true}, {1, false}, {1000000, true}, {999999, false}};
    for (const auto& c : cases) {
        ResetScaleTracking();
        Weigh(0);
        ScaleTracking().LastWeight = Currency::FromRaw(c.lastRaw);
        ScaleTracking().SameCount = 1;
        EXPECT_EQ(IsNewLoad(Weigh(500, 4)), c.armed) << c.lastRaw; // 50.0000 g
    }
}

TEST_F(Tracking, AnEndlessRunOfOneWeightStaysStable) {
    // About 155 days of identical frames, stepped over by setting the counter.
    Weigh(1000, 4);
    ScaleTracking().SameCount = INT32_MAX - 1;
    for (int repeat : {2, 7, 1}) {
        const TScaleReading r = Weigh(1000, repeat);
        EXPECT_TRUE(r.Flags & srStable) << repeat;
        EXPECT_EQ(ScaleTracking().SameCount, INT32_MAX);
    }
}

TEST_F(Tracking, ScaleStableBitReportsNewLoadOnFirstFrame) {
    Weigh(1000, 4);
    Weigh(3000); // moving
    const TScaleReading r = Feed(Frame(3100, 0x02 | STABLE_MASK));
    EXPECT_TRUE(IsNewLoad(r));
    EXPECT_FALSE(r.Flags & srStable);
    EXPECT_TRUE(r.Flags & srScaleStable);
}

TEST_F(Tracking, CreepingBelowThresholdNeverArms) {
    Weigh(1000, 4);
    for (int w = 1400; w <= 4000; w += 400) {
        Weigh(w);
        const TScaleReading r = Weigh(w, 4);
        EXPECT_FALSE(IsNewLoad(r)) << w;
    }
}

TEST_F(Tracking, RepeatsFoldAcrossCallsByWeight) {
    Weigh(1000, 4);
    Weigh(2000, 2);
    // Same weight, other status bits (scale stable): the run continues by weight.
    TScaleReading r = Feed(Frame(2000, 0x02 | STABLE_MASK), 1);
    EXPECT_FALSE(r.Flags & srStable) << "three frames so far";
    EXPECT_TRUE(IsNewLoad(r));
    r = Weigh(2000, 1);
    EXPECT_TRUE(r.Flags & srStable);
    EXPECT_FALSE(IsNewLoad(r)) << "reported already on the frame with the scale's stable bit";
}

} // namespace

// Zero return on: a load of at least the setting is new only after the scale has shown less
// since the last one. Off (zero), the same readings give today's loads.
class ZeroReturn : public Tracking {
protected:
    void TearDown() override { ScaleTracking().ZeroReturn = Currency(); }

    struct TStep {
        int tenths;
        uint8_t status = 0x02;
    };
    // Each step settles (four frames alike); the weights of the new loads, in tenths.
    std::vector<int> NewLoads(Currency zeroReturn, std::initializer_list<TStep> steps) {
        ResetScaleTracking();
        ScaleTracking().ZeroReturn = zeroReturn;
        std::vector<int> loads;
        for (const TStep& s : steps)
            for (int i = 0; i < 4; ++i)
                if (IsNewLoad(Feed(Frame(s.tenths, s.status))))
                    loads.push_back(s.tenths);
        return loads;
    }
};

TEST_F(ZeroReturn, APressOrAnOverloadNeverTakesTheSameBobbinTwice) {
    constexpr uint8_t kOver = 0x02 | OVERRANGE_MASK, kMinus = 0x02 | SIGN_MASK;
    const Currency off, on = Currency::FromGrams(20);
    const struct {
        const char* what;
        std::initializer_list<TStep> steps;
        std::vector<int> loadsOff, loadsOn;
    } cases[] = {
        {"leaning on the pan and letting go",
         {{0}, {13000}, {18000}, {13000}, {0}, {13500}},
         {13000, 18000, 13000, 0, 13500},
         {13000, 0, 13500}},
        {"a momentary overload",
         {{0}, {13000}, {999999, kOver}, {13000}, {0}, {9000}},
         {13000, 999999, 13000, 0, 9000},
         {13000, 0, 9000}},
        {"a bobbin swapped without the pan coming empty",
         {{0}, {13000}, {15000}, {100}, {15000}},
         {13000, 15000, 100, 15000},
         {13000, 100, 15000}},
        {"exactly the setting is not less; below it and a negative weight are",
         {{0}, {13000}, {200}, {13000}, {199}, {13000}, {500, kMinus}, {13000}},
         {13000, 200, 13000, 199, 13000, 500, 13000},
         {13000, 199, 13000, 500, 13000}},
        {"what lies on the scale at the reset has to come off first",
         {{13000}, {18000}, {0}, {13000}},
         {18000, 0, 13000},
         {0, 13000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewLoads(off, c.steps), c.loadsOff) << c.what << " (off)";
        EXPECT_EQ(NewLoads(on, c.steps), c.loadsOn) << c.what << " (on)";
    }
}

TEST_F(ZeroReturn, AResetKeepsTheSettingAndStartsFromWhatLiesOnTheScale) {
    ScaleTracking().ZeroReturn = Currency::FromGrams(20);
    Weigh(0, 4);
    Weigh(13000, 4);
    ResetScaleTracking(); // weighing switched on with the pan empty
    EXPECT_EQ(ScaleTracking().ZeroReturn, Currency::FromGrams(20));
    Weigh(0, 4);
    EXPECT_TRUE(IsNewLoad(Weigh(13000, 4)));
}
