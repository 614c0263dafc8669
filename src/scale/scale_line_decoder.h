// What the decoders of the text protocols share: the buffer that cuts the byte stream into
// lines, and the reading of a number in a unit of weight as exact grams.
#pragma once

#include "scale/scale_protocols.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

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

// Protocols of one reading per line, ended by CR, LF or both. A line too long for the
// buffer is dropped up to the next line end. Blanks and the STX / ETX that some indicators
// put around a line are taken off before the line is parsed.
class TLineDecoder : public TScaleDecoder {
public:
    bool HasWeight(const TScaleReading& reading) const override {
        return !(reading.Flags & srOverRange);
    }
    int32_t Feed(const uint8_t* data, int32_t count) override;
    bool Next(TScaleReading& reading) override;
    void Clear() override;
    int32_t Pending() const override { return count_; }

protected:
    enum class TLine { Reading, None, Bad };
    // `line` is not empty; `reading` comes cleared with RepeatCount 1.
    virtual TLine ParseLine(QByteArrayView line, TScaleReading& reading) = 0;

private:
    static constexpr int32_t kLineMax = 128;
    bool HasLineEnd() const;
    uint8_t buffer_[kLineMax];
    int32_t count_ = 0;
    bool skipping_ = false;
};
