#include "scale/scale_line_decoder.h"

namespace {

struct TUnitName {
    const char* name;
    TWeightUnit unit;
};

// Grams per unit. The pound is the frames' factor (POUND_TO_GRAM), so that a load reads
// the same in every protocol; the others are the legal definitions, exact in four decimals
// of a gram or below.
constexpr TUnitName kUnits[] = {
    {"g", {1, 0, false}},
    {"kg", {1000, 0, false}},
    {"mg", {1, 3, false}},
    {"t", {1000000, 0, false}},
    {"lb", {4535924, 4, true}},
    {"oz", {28349523125, 9, false}}, // the international avoirdupois ounce
    {"ct", {2, 1, false}},           // the metric carat
    {"gn", {6479891, 8, false}},     // the grain
};

} // namespace

TUnitKind LookUpUnit(QByteArrayView unit, TWeightUnit& weight) {
    // "Mg" is no milligram: some scales put an M for "in motion" right before the "g".
    if (unit == "Mg")
        return TUnitKind::Other;
    const QByteArray u = unit.toByteArray().toLower();
    for (const TUnitName& n : kUnits)
        if (u == n.name) {
            weight = n.unit;
            return TUnitKind::Weight;
        }
    if (u.isEmpty() || u.size() > 6)
        return TUnitKind::Bad;
    for (char c : u)
        if (!((c >= 'a' && c <= 'z') || c == '%' || c == '.'))
            return TUnitKind::Bad;
    return TUnitKind::Other;
}

bool ScaleNumberToGrams(QByteArrayView number, bool negative, const TWeightUnit& unit,
                        Currency& grams) {
    int64_t n = 0;
    int digits = 0;
    int decimals = -1;
    for (char c : number) {
        if (c == '.') {
            if (decimals >= 0)
                return false;
            decimals = 0;
        } else if (IsAsciiDigit(c)) {
            if (++digits > 10)
                return false;
            n = n * 10 + (c - '0');
            if (decimals >= 0)
                ++decimals;
        } else {
            return false;
        }
    }
    if (digits == 0)
        return false;
    // raw = n × Numerator × 10^(4 − Shift − decimals): ten digits times the largest factor
    // stay far inside 128 bits.
    using TWide = __int128;
    TWide raw = TWide(n) * unit.Numerator;
    int exponent = 4 - unit.Shift - std::max(decimals, 0);
    for (; exponent > 0; --exponent)
        raw *= 10;
    if (exponent < 0) {
        TWide divisor = 1;
        for (; exponent < 0; ++exponent)
            divisor *= 10;
        const TWide rest = raw % divisor;
        raw /= divisor;
        if (2 * rest > divisor || (2 * rest == divisor && raw % 2 != 0))
            ++raw;
    }
    if (raw > TWide(INT64_MAX))
        return false;
    grams = Currency::FromRaw(negative ? -int64_t(raw) : int64_t(raw));
    return true;
}

QByteArray SampleNumber(int64_t count, int decimals) {
    QByteArray digits = QByteArray::number(qlonglong(count < 0 ? -count : count));
    if (decimals <= 0)
        return digits;
    if (digits.size() <= decimals)
        digits.prepend(QByteArray(decimals + 1 - digits.size(), '0'));
    digits.insert(digits.size() - decimals, '.');
    return digits;
}

void HexCheck(uint8_t check, char out[2]) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[check >> 4];
    out[1] = digits[check & 0x0F];
}

TLine WeightLine(QByteArrayView number, bool negative, QByteArrayView unit,
                 TScaleReading& reading) {
    switch (ParseWeightText(number, negative, unit, reading.Weight, reading.Flags)) {
    case TWeightText::Weight:
        return TLine::Reading;
    case TWeightText::OtherUnit:
        return TLine::None;
    case TWeightText::Bad:
        break;
    }
    return TLine::Bad;
}

int32_t TLineDecoder::Feed(const uint8_t* data, int32_t count) {
    if (count_ == kMax && !HasLineEnd()) {
        count_ = 0;
        if (!skipping_)
            ++bad_;
        skipping_ = true;
    }
    return TBufferedDecoder::Feed(data, count);
}

bool TLineDecoder::Next(TScaleReading& reading) {
    for (;;) {
        // A line also ends at ETX, and a line that began with STX at the next STX: lines
        // framed that way without line ends are each a line, read or not.
        const bool framed = count_ > 0 && buffer_[0] == 0x02;
        int32_t end = 0;
        while (end < count_ && buffer_[end] != '\r' && buffer_[end] != '\n' &&
               buffer_[end] != 0x03 && !(framed && end > 0 && buffer_[end] == 0x02))
            ++end;
        if (end == count_)
            return false;
        // The STX of the next line stays for it; every other end is consumed with its line.
        const int32_t used = buffer_[end] == 0x02 ? end : end + 1;
        QByteArrayView line(reinterpret_cast<const char*>(buffer_), end);
        auto framing = [](char c) {
            return c == ' ' || c == '\t' || c == 0x02 || c == 0x03;
        };
        while (!line.isEmpty() && framing(line.front()))
            line = line.sliced(1);
        while (!line.isEmpty() && framing(line.back()))
            line.chop(1);
        const bool skip = skipping_;
        skipping_ = false;
        TLine result = TLine::None;
        if (!skip && !line.isEmpty()) {
            reading = TScaleReading();
            reading.RepeatCount = 1;
            result = ParseLine(line, reading);
        }
        Consume(used);
        if (result == TLine::Bad)
            ++bad_;
        else if (result == TLine::Reading)
            return true;
    }
}

void TLineDecoder::Clear() {
    count_ = 0;
    skipping_ = false;
}

bool TLineDecoder::HasLineEnd() const {
    return std::any_of(buffer_, buffer_ + count_,
                       [](uint8_t c) { return c == '\r' || c == '\n' || c == 0x03; });
}
