#include "scale/scale_frame.h"

#include <QMutex>
#include <QStringList>

#include <atomic>
#include <cstring>

namespace {

// One decimal digit per half byte: 0x47 gives 47.
int Bcd(uint8_t x) {
    return 10 * (x >> 4) + (x & 0x0F);
}

} // namespace

void TScaleTracking::Update(TScaleReading& r) {
    TScaleTracking& t = *this;
    const bool zeroReturn = t.ZeroReturn > Currency();
    if (zeroReturn && r.Weight < t.ZeroReturn)
        t.Returned = true;
    if (t.ResetPending) {
        // Whatever lies on the scale now is no new load, and it has to come off first.
        if (zeroReturn)
            t.Returned = r.Weight < t.ZeroReturn;
        t.LastWeight = r.Weight;
        t.SameCount = r.RepeatCount;
        t.LoadChanged = false;
        t.ResetPending = false;
        return;
    }
    const Currency delta =
        t.LastWeight > r.Weight ? t.LastWeight - r.Weight : r.Weight - t.LastWeight;
    if (delta >= NEW_LOAD_DELTA)
        t.LoadChanged = true;
    if (r.Weight == t.LastWeight) {
        // Saturates: a load left on the scale for months must not wrap to "unstable".
        t.SameCount =
            r.RepeatCount > INT32_MAX - t.SameCount ? INT32_MAX : t.SameCount + r.RepeatCount;
    } else {
        t.LastWeight = r.Weight;
        t.SameCount = r.RepeatCount;
    }
    if (t.SameCount >= STABLE_REPEATS)
        r.Flags |= srStable;
    if (IsReadingStable(r) && t.LoadChanged) {
        t.LoadChanged = false;
        if (zeroReturn && r.Weight >= t.ZeroReturn) {
            if (!t.Returned)
                return; // the load taken last, still there or back again
            t.Returned = false;
        }
        r.Flags |= srNewLoad;
    }
}

namespace {

// Constant-initialised, so usable from any thread before main() has run anything.
constinit QMutex trackingLock;
constinit TScaleTracking tracking;
constinit std::atomic<uint64_t> trackingEpoch{0}; // changed under trackingLock, read anywhere

} // namespace

TScaleTracking& ScaleTracking() {
    return tracking;
}

QMutex& ScaleTrackingLock() {
    return trackingLock;
}

uint64_t ScaleTrackingEpoch() {
    return trackingEpoch.load();
}

void ResetScaleTracking() {
    QMutexLocker locker(&trackingLock);
    tracking.Reset();
    ++trackingEpoch;
}

void DecodeScaleFrame(const uint8_t* frame, TScaleReading& reading) {
    reading.Weight = Currency();
    reading.Flags = 0;
    const uint8_t s = frame[1];
    if (s & MODE_MASK)
        reading.Flags |= srNotWeighing;
    if (s & OVERRANGE_MASK)
        reading.Flags |= srOverRange;
    if (s & STABLE_MASK)
        reading.Flags |= srScaleStable;
    if (frame[5] != 0)
        reading.Flags |= srPound;
    // frame[4] holds the highest digits: 0x01, 0x23, 0x50 in bytes 4, 3, 2 give 12350. With a
    // decimals field of 3 that is 123.50 g.
    const int64_t n = 10000 * Bcd(frame[4]) + 100 * Bcd(frame[3]) + Bcd(frame[2]);
    // Exact decimal arithmetic: the count has (decimal field - 1) decimals, a gram is 10^4
    // raw units and a pound 4 535 924. Doubles would turn a tie such as 0.10125 g into
    // 0.1013 g instead of the even 0.1012 g.
    constexpr int64_t kPoundUnits = 4535924;
    static_assert(kPoundUnits == int64_t(POUND_TO_GRAM * 10000 + 0.5));
    const int64_t units = n * (reading.Flags & srPound ? kPoundUnits : Currency::kScale);
    const int decimals = int(s & DECIMALS_MASK) - 1;
    int64_t raw = units * 10;
    if (decimals >= 0) {
        int64_t divisor = 1;
        for (int i = 0; i < decimals; ++i)
            divisor *= 10;
        raw = units / divisor;
        const int64_t rest = units % divisor;
        // Rounds to nearest, ties to even: 0.10135 g leaves 1013 and exactly half, and as 1013 is
        // odd it becomes 1014.
        if (2 * rest > divisor || (2 * rest == divisor && raw % 2 != 0))
            ++raw;
    }
    reading.Weight = Currency::FromRaw(s & SIGN_MASK ? -raw : raw);
    reading.RepeatCount = 1;
}

bool ParseScaleBuffer(uint8_t* buffer, int32_t& count, TScaleReading& reading) {
    if (!ScanScaleBuffer(buffer, count, reading))
        return false;
    QMutexLocker locker(&ScaleTrackingLock());
    ScaleTracking().Update(reading);
    return true;
}

// Gives at most one reading per call. With one stray byte, two equal frames and 2 more bytes, `i`
// goes 1, 7, 13: RepeatCount is 2 and the last 2 bytes move to the front.
bool ScanScaleBuffer(uint8_t* buffer, int32_t& count, TScaleReading& reading) {
    if (count < SCALE_FRAME_SIZE)
        return false;
    int32_t i = 0;
    // Without a sync byte `i` reaches `count` and the whole buffer is dropped.
    while (i < count && buffer[i] != SCALE_SYNC)
        ++i;
    bool produced = false;
    if (i + SCALE_FRAME_SIZE <= count) {
        DecodeScaleFrame(buffer + i, reading);
        i += SCALE_FRAME_SIZE;
        while (i + SCALE_FRAME_SIZE <= count &&
               std::memcmp(buffer + i, buffer + i - SCALE_FRAME_SIZE, SCALE_FRAME_SIZE) == 0) {
            ++reading.RepeatCount;
            i += SCALE_FRAME_SIZE;
        }
        produced = true;
    }
    // Runs without a reading too: stray bytes go, while an incomplete frame stays at the front for
    // the bytes still to come.
    if (i > 0) {
        count -= i;
        std::memmove(buffer, buffer + i, size_t(count));
    }
    return produced;
}

namespace {

// Each tracking flag with its name in the tools' output and its words for the operator.
struct TFlagName {
    int32_t Flag;
    const char* Name;
    const char16_t* Words;
};
constexpr TFlagName kFlagNames[] = {{srOverRange, "srOverRange", u"超出量程"},
                                    {srNotWeighing, "srNotWeighing", u"不是称重模式"},
                                    {srScaleStable, "srScaleStable", u"秤示稳定"},
                                    {srPound, "srPound", u"磅"},
                                    {srStable, "srStable", u"稳定"},
                                    {srNewLoad, "srNewLoad", u"新的负载"}};

QString JoinFlags(int32_t flags, bool words) {
    QStringList parts;
    for (const TFlagName& n : kFlagNames)
        if (flags & n.Flag)
            parts << (words ? QString::fromUtf16(n.Words) : QString::fromLatin1(n.Name));
    if (parts.isEmpty())
        return QStringLiteral("-");
    return words ? parts.join(u'、') : parts.join(QLatin1Char(','));
}

} // namespace

QString ScaleFlagsText(int32_t flags) {
    return JoinFlags(flags, false);
}

QString ScaleFlagsWords(int32_t flags) {
    return JoinFlags(flags, true);
}
