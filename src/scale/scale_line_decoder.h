// What the decoders share: the buffer the bytes wait in, the one that cuts the byte stream
// into lines, and the reading of a number in a unit of weight as exact grams.
#pragma once

#include "scale/scale_protocols.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <cstdint>
#include <cstring>

inline bool IsAsciiDigit(int c) {
    return c >= '0' && c <= '9';
}
inline bool IsAsciiLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Grams per unit as an exact decimal: Numerator × 10^-Shift.
struct TWeightUnit {
    int64_t Numerator = 1;
    int Shift = 0;
    bool Pound = false; // marked srPound, as the frames mark their pounds
};

// What a unit text names: a unit of weight, another unit (pieces, percent, taels...: no
// reading, but nothing broken either), or no unit at all.
enum class TUnitKind { Weight, Other, Bad };

// g, kg, mg, t, lb, oz, ct and gn in any letter case, but for "Mg"; a text of letters, "%"
// and "." up to six characters long is another unit.
TUnitKind LookUpUnit(QByteArrayView unit, TWeightUnit& weight);

// A decimal number (digits with at most one point, one to ten digits) in `unit` as grams,
// rounded to four decimals with ties to even. False when the text is no such number or the
// weight does not fit.
bool ScaleNumberToGrams(QByteArrayView number, bool negative, const TWeightUnit& unit,
                        Currency& grams);

// `count` × 10^-decimals as decimal text without sign: 12345 with 1 decimal is "1234.5",
// 5 with 2 is "0.05".
QByteArray SampleNumber(int64_t count, int decimals);

// The two hexadecimal digits "0".."9", "A".."F" of a check byte, as indicators send them.
void HexCheck(uint8_t check, char out[2]);

// A decoder whose bytes wait in a buffer of `Size`: Feed takes what fits, Consume drops what
// has been used from the front.
template <int32_t Size> class TBufferedDecoder : public TScaleDecoder {
public:
    int32_t Feed(const uint8_t* data, int32_t count) override {
        const int32_t n = std::min(count, Size - count_);
        std::memcpy(buffer_ + count_, data, size_t(n));
        count_ += n;
        return n;
    }
    int32_t Pending() const override { return count_; }

protected:
    static constexpr int32_t kMax = Size;
    void Consume(int32_t n) {
        count_ -= n;
        std::memmove(buffer_, buffer_ + n, size_t(count_));
    }

    uint8_t buffer_[Size];
    int32_t count_ = 0;
};

// What one line of text comes to.
enum class TLine { Reading, None, Bad };

// A line's weight text as its reading: a weight is one, another unit gives none (a count, a
// percentage), anything else is a bad line.
TLine WeightLine(QByteArrayView number, bool negative, QByteArrayView unit, TScaleReading& reading);

// Protocols of one reading per line, ended by CR, LF or both. A line too long for the
// buffer is dropped up to the next line end. Blanks and the STX / ETX that some indicators
// put around a line are taken off before the line is parsed.
class TLineDecoder : public TBufferedDecoder<128> {
public:
    bool HasWeight(const TScaleReading& reading) const override {
        return !(reading.Flags & srOverRange);
    }
    int32_t Feed(const uint8_t* data, int32_t count) override;
    bool Next(TScaleReading& reading) override;
    void Clear() override;

protected:
    // `line` is not empty; `reading` comes cleared with RepeatCount 1.
    virtual TLine ParseLine(QByteArrayView line, TScaleReading& reading) = 0;

private:
    bool HasLineEnd() const;
    bool skipping_ = false;
};
