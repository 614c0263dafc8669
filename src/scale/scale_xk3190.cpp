#include "scale/scale_xk3190.h"

#include "scale/scale_line_decoder.h"

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr int32_t kFrameSize = 12;

bool IsHex(uint8_t c) {
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'F');
}

uint8_t Xor(const uint8_t* p, qsizetype n) {
    uint8_t x = 0;
    for (qsizetype i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

bool CheckMatches(uint8_t x, const uint8_t* hex) {
    char want[2];
    HexCheck(x, want);
    return hex[0] == uint8_t(want[0]) && hex[1] == uint8_t(want[1]);
}

// The output of the family, in three forms:
// - continuous framed output (A9 and most of the family): STX, sign, six digits, the number
//   of decimals (0..4), two hexadecimal digits of the XOR of sign to decimals, ETX, and no
//   line end. The frame names no unit: the family weighs in kilograms.
// - "WG004.139kg3D" CR LF (A12): W, then G gross or N net, seven characters of weight with
//   its point and sign, the unit and the XOR of all that in two hexadecimal digits; nine
//   blanks and "OL" or "LO" with their check for over and under range.
// - "ww000.000kg" CR LF (A27 and others): ww gross, wn net, wt tare, the weight with its
//   point and sign, the unit.
// None of them says whether the weight is stable: the tracking decides.
class TXk3190Decoder final : public TBufferedDecoder<128> {
public:
    bool HasWeight(const TScaleReading& reading) const override {
        return !(reading.Flags & srOverRange);
    }
    bool Next(TScaleReading& reading) override {
        while (count_ > 0) {
            reading = TScaleReading();
            reading.RepeatCount = 1;
            if (buffer_[0] == kStx) {
                const TMatch m = MatchFrame(reading);
                if (m == TMatch::Incomplete)
                    return false;
                if (m == TMatch::Good) {
                    Consume(kFrameSize);
                    inBadFrame_ = false;
                    return true;
                }
                // Not a frame after all: look for the next one from the byte after.
                Consume(1);
                ++bad_;
                inBadFrame_ = true;
                continue;
            }
            if (buffer_[0] == '\r' || buffer_[0] == '\n') {
                Consume(1);
                inBadFrame_ = false;
                skipping_ = false;
                continue;
            }
            int32_t end = 1;
            while (end < count_ && buffer_[end] != '\r' && buffer_[end] != '\n' &&
                   buffer_[end] != kStx)
                ++end;
            if (end == count_) {
                if (count_ == kMax) { // no line is this long
                    if (!skipping_ && !inBadFrame_)
                        ++bad_;
                    count_ = 0;
                    skipping_ = true;
                }
                return false;
            }
            if (buffer_[end] == kStx) {
                // Bytes in front of a frame: the rest of a broken frame, or garbage.
                if (!skipping_ && !inBadFrame_)
                    ++bad_;
                Consume(end);
                skipping_ = false;
                inBadFrame_ = false;
                continue;
            }
            const TLine result =
                skipping_ || inBadFrame_
                    ? TLine::None
                    : ParseLine(QByteArrayView(reinterpret_cast<const char*>(buffer_), end),
                                reading);
            Consume(end);
            if (result == TLine::Reading)
                return true;
            if (result == TLine::Bad)
                ++bad_;
        }
        return false;
    }
    void Clear() override {
        count_ = 0;
        skipping_ = false;
        inBadFrame_ = false;
    }

private:
    enum class TMatch { Good, Bad, Incomplete };

    // The framed form at the front, judged on the bytes there so far.
    TMatch MatchFrame(TScaleReading& reading) const {
        const int32_t n = std::min(count_, kFrameSize);
        for (int32_t i = 1; i < n; ++i) {
            const uint8_t c = buffer_[i];
            const bool ok = i == 1    ? c == '+' || c == '-'
                            : i <= 7  ? IsAsciiDigit(c)
                            : i == 8  ? c >= '0' && c <= '4'
                            : i <= 10 ? IsHex(c)
                                      : c == kEtx;
            if (!ok)
                return TMatch::Bad;
        }
        if (n < kFrameSize)
            return TMatch::Incomplete;
        if (!CheckMatches(Xor(buffer_ + 1, 8), buffer_ + 9))
            return TMatch::Bad;
        int64_t count = 0;
        for (int i = 2; i <= 7; ++i)
            count = count * 10 + (buffer_[i] - '0');
        // Kilograms with 0..4 decimals: raw units = count × 10^(7 − decimals).
        int64_t raw = count;
        for (int i = buffer_[8] - '0'; i < 7; ++i)
            raw *= 10;
        reading.Weight = Currency::FromRaw(buffer_[1] == '-' ? -raw : raw);
        return TMatch::Good;
    }

    static TLine ParseLine(QByteArrayView line, TScaleReading& reading) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
        if (line.size() == 13 && line[0] == 'W' && (line[1] == 'G' || line[1] == 'N')) {
            if (!CheckMatches(Xor(bytes, 11), bytes + 11))
                return TLine::Bad;
            QByteArrayView number = line.sliced(2, 7).trimmed();
            const bool negative = number.startsWith('-');
            if (negative)
                number = number.sliced(1);
            return WeightLine(number, negative, line.sliced(9, 2).trimmed(), reading);
        }
        if (line.size() == 13 && line.first(9) == "         " &&
            (line.sliced(9, 2) == "OL" || line.sliced(9, 2) == "LO")) {
            if (!CheckMatches(Xor(bytes, 11), bytes + 11))
                return TLine::Bad;
            reading.Flags = srOverRange;
            return TLine::Reading;
        }
        if (line.size() > 3 && line[0] == 'w' &&
            (line[1] == 'w' || line[1] == 'n' || line[1] == 't')) {
            qsizetype cut = 2;
            while (cut < line.size() && !IsAsciiLetter(line[cut]))
                ++cut;
            QByteArrayView number = line.sliced(2, cut - 2);
            const bool negative = number.startsWith('-');
            if (negative)
                number = number.sliced(1);
            const TLine result = WeightLine(number, negative, line.sliced(cut), reading);
            return result == TLine::Reading && line[1] == 't' ? TLine::None : result; // tare
        }
        return TLine::Bad;
    }

    bool skipping_ = false;   // the rest of a line too long for the buffer
    bool inBadFrame_ = false; // the rest of a frame that did not check
};

} // namespace

std::unique_ptr<TScaleDecoder> MakeXk3190Decoder() {
    return std::make_unique<TXk3190Decoder>();
}

QByteArray EncodeXk3190Sample(const TScaleSample& s) {
    if (s.Pounds)
        return {};
    // Kilograms: three decimals more than in grams, at most four.
    int64_t count = s.Count;
    int decimals = s.Decimals + 3;
    for (; decimals > 4; --decimals) {
        if (count % 10 != 0)
            return {};
        count /= 10;
    }
    if (s.OverRange || count > 999999) {
        QByteArray line("         OL");
        char check[2];
        HexCheck(Xor(reinterpret_cast<const uint8_t*>(line.constData()), line.size()), check);
        return line + QByteArray(check, 2) + "\r\n";
    }
    QByteArray frame(1, char(kStx));
    frame += s.Negative ? '-' : '+';
    frame += QByteArray::number(qlonglong(count)).rightJustified(6, '0');
    frame += char('0' + decimals);
    char check[2];
    HexCheck(Xor(reinterpret_cast<const uint8_t*>(frame.constData()) + 1, 8), check);
    frame += QByteArray(check, 2);
    frame += char(kEtx);
    return frame;
}
