// The scale's 6-byte frames and the tracking that decides when a load has come to rest.
#pragma once

#include "config/currency.h"

#include <QString>

#include <cstdint>

class QMutex;

constexpr uint8_t SCALE_SYNC = 0xFF;
constexpr uint8_t DECIMALS_MASK = 0x07;
constexpr uint8_t MODE_MASK = 0x18;
constexpr uint8_t SIGN_MASK = 0x20;
constexpr uint8_t STABLE_MASK = 0x40;
constexpr uint8_t OVERRANGE_MASK = 0x80;

constexpr int32_t SCALE_FRAME_SIZE = 6;
constexpr int32_t SCALE_BUFFER_SIZE = 1024; // the buffer every caller of the parser keeps
constexpr int32_t STABLE_REPEATS = 4;
constexpr Currency NEW_LOAD_DELTA = Currency::FromGrams(50);
constexpr double POUND_TO_GRAM = 453.5924;

enum TScaleReadingFlag : int32_t {
    srOverRange = 1,
    srNotWeighing = 2,
    srScaleStable = 4,
    srPound = 8,
    srStable = 16,
    srNewLoad = 32,
};

struct TScaleReading {
    Currency Weight; // grams
    int32_t Flags = 0;
    int32_t RepeatCount = 0;
};

// Decides when a weight is stable and when a new load has come to rest: adds srStable and
// srNewLoad to the readings it is shown, in the order they come.
struct TScaleTracking {
    bool ResetPending = true;
    Currency LastWeight;
    int32_t SameCount = 0;
    bool LoadChanged = false;
    // Zero return (comm.zero_return; zero: off): a load of at least this weight is new only
    // once the scale has shown less since the last one, so a bobbin pressed on or an
    // overload in between is never taken twice. Kept over a reset.
    Currency ZeroReturn;
    bool Returned = false; // shown less than ZeroReturn since the last load of at least it

    void Update(TScaleReading& reading);
    void Reset() { ResetPending = true; }
};

// The program's one tracking state: every port and every workstation share it, so it carries
// over from one workstation to the next, and closing a port or leaving a workstation leaves
// it as it is. Ports decode on their reader threads: read or change it only while holding
// ScaleTrackingLock() when a port may be open.
TScaleTracking& ScaleTracking();
QMutex& ScaleTrackingLock();
// Goes up with every ResetScaleTracking. A reading tracked under an older value was made
// before the reset: its srStable and srNewLoad no longer hold.
uint64_t ScaleTrackingEpoch();

// `frame` starts with the sync byte. Sets RepeatCount 1 and only the frame's own flags.
void DecodeScaleFrame(const uint8_t* frame, TScaleReading& reading);

// Decodes the first frame among the first `count` bytes of `buffer` together with the
// identical frames right behind it, updates the tracking and removes the consumed bytes
// (anything before the frame too) from the front. Returns whether a reading was produced.
bool ParseScaleBuffer(uint8_t* buffer, int32_t& count, TScaleReading& reading);
// The same without any tracking: the reading carries the frame's own flags only.
bool ScanScaleBuffer(uint8_t* buffer, int32_t& count, TScaleReading& reading);

// Whatever lies on the scale now is the starting point: the next reading, on any port, seeds
// the tracking.
void ResetScaleTracking();
inline bool IsReadingStable(const TScaleReading& r) {
    return (r.Flags & (srStable | srScaleStable)) != 0;
}
inline bool IsNewLoad(const TScaleReading& r) {
    return (r.Flags & srNewLoad) != 0;
}

// The flag names of a reading joined by ",", in the order of their values; "-" for none.
QString ScaleFlagsText(int32_t flags);
// The same in the operator's words, joined by "、"; "-" for none.
QString ScaleFlagsWords(int32_t flags);
