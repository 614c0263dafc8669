#include "scale/scale_toledo.h"

#include "scale/scale_line_decoder.h"

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kCr = 0x0D;

// Continuous output, the format of most industrial terminals: STX, the status words A, B
// and C, six digits of the displayed weight (gross or net), six of the tare (not in the
// short form), CR, and an optional checksum: the byte that brings the sum of the low seven
// bits of all bytes from STX on to a multiple of 128. Leading zeros may come as blanks;
// bit 7 of every byte is the parity bit.
// A: bits 0-2 the decimal point, 0 "XXXX00", 1 "XXXXX0", 2 "XXXXXX", 3 "XXXXX.X" up to
//    7 "X.XXXXX".
// B: bit 0 net, 1 negative, 2 out of range, 3 in motion, 4 kg (else lb), 6 not zeroed
//    since power-up.
// C: bits 0-2 the unit, 0 kg or lb as B says, 1 g, 2 t; other units give no reading.
// Whether the checksum is sent is learnt from the stream: the byte after CR is either the
// checksum or the next STX.
class TToledoDecoder final : public TBufferedDecoder<64> {
public:
    bool HasWeight(const TScaleReading& reading) const override {
        return !(reading.Flags & (srOverRange | srNotWeighing));
    }
    bool Next(TScaleReading& reading) override {
        while (count_ > 0) {
            if (buffer_[0] != kStx) {
                // The checksum of the frame just taken after all: the terminal sends them.
                if (lastSum_ >= 0 && ((lastSum_ + buffer_[0]) & 0x7F) == 0) {
                    check_ = TCheck::With;
                    lastSum_ = -1;
                    Consume(1);
                    continue;
                }
                int32_t i = 1;
                while (i < count_ && buffer_[i] != kStx)
                    ++i;
                Garbage();
                Consume(i);
                continue;
            }
            lastSum_ = -1;
            int32_t end = 0;
            const TMatch m = MatchFrame(end);
            if (m == TMatch::Incomplete)
                return false;
            if (m == TMatch::Bad) {
                ++bad_; // what follows up to the next STX is its rest
                inGarbage_ = true;
                Consume(1);
                continue;
            }
            int32_t sum = 0;
            for (int32_t i = 0; i <= end; ++i)
                sum += buffer_[i] & 0x7F;
            int32_t size = end + 1; // without the checksum
            if (check_ != TCheck::Without) {
                if (count_ <= end + 1)
                    return false;
                const uint8_t c = buffer_[end + 1];
                const bool good = ((sum + c) & 0x7F) == 0;
                if (check_ == TCheck::With) {
                    if (!good) { // a checksum that fails, or none where one belongs
                        ++bad_;
                        Consume(c == kStx ? end + 1 : end + 2);
                        continue;
                    }
                    size = end + 2;
                } else if (good && c == kStx) {
                    // STX as the checksum, or the next frame: a status byte is never STX.
                    if (count_ <= end + 2)
                        return false;
                    check_ = buffer_[end + 2] == kStx ? TCheck::With : TCheck::Without;
                    size = check_ == TCheck::With ? end + 2 : end + 1;
                } else if (good) {
                    check_ = TCheck::With;
                    size = end + 2;
                } else if (c == kStx) {
                    check_ = TCheck::Without;
                } else {
                    ++bad_;
                    Consume(end + 2);
                    continue;
                }
            }
            if (check_ == TCheck::Without)
                lastSum_ = sum;
            inGarbage_ = false;
            const bool produced = Decode(reading);
            Consume(size);
            if (produced)
                return true;
        }
        return false;
    }
    void Clear() override {
        count_ = 0;
        check_ = TCheck::Unknown;
        lastSum_ = -1;
        inGarbage_ = false;
    }

private:
    enum class TMatch { Good, Bad, Incomplete };
    enum class TCheck { Unknown, With, Without };

    // One bad count for a run of bytes that belong to no frame, nor follow a broken one.
    void Garbage() {
        if (!inGarbage_)
            ++bad_;
        inGarbage_ = true;
    }

    // A six-digit field at `at`: blanks in front, then at least one digit.
    bool FieldSoFar(int32_t at, int32_t n) const {
        bool digits = false;
        for (int32_t i = at; i < std::min(at + 6, n); ++i) {
            if (IsAsciiDigit(buffer_[i]))
                digits = true;
            else if (buffer_[i] != ' ' || digits)
                return false;
        }
        return n < at + 6 || digits;
    }

    // The frame at the front, judged on the bytes there so far; `end` is the index of CR.
    TMatch MatchFrame(int32_t& end) const {
        const int32_t n = count_;
        for (int32_t i = 1; i < std::min(n, 4); ++i)
            if ((buffer_[i] & 0x7F) < 0x20)
                return TMatch::Bad;
        if (!FieldSoFar(4, n))
            return TMatch::Bad;
        if (n <= 10)
            return TMatch::Incomplete;
        if (buffer_[10] == kCr) {
            end = 10;
            return TMatch::Good;
        }
        if (!FieldSoFar(10, n))
            return TMatch::Bad;
        if (n <= 16)
            return TMatch::Incomplete;
        if (buffer_[16] != kCr)
            return TMatch::Bad;
        end = 16;
        return TMatch::Good;
    }

    bool Decode(TScaleReading& reading) const {
        reading = TScaleReading();
        reading.RepeatCount = 1;
        const uint8_t a = buffer_[1] & 0x7F, b = buffer_[2] & 0x7F, c = buffer_[3] & 0x7F;
        if (b & 0x04) {
            reading.Flags = srOverRange;
            return true;
        }
        TWeightUnit unit;
        const char* name = (c & 0x07) == 1 ? "g" : (c & 0x07) == 2 ? "t" : (b & 0x10) ? "kg" : "lb";
        if ((c & 0x07) > 2 || LookUpUnit(name, unit) != TUnitKind::Weight)
            return false;
        int64_t count = 0;
        for (int i = 4; i < 10; ++i)
            if (IsAsciiDigit(buffer_[i]))
                count = count * 10 + (buffer_[i] - '0');
        const int code = a & 0x07;
        for (int i = code; i < 2; ++i)
            count *= 10; // dummy zeros
        if (!ScaleNumberToGrams(SampleNumber(count, std::max(code - 2, 0)), b & 0x02, unit,
                                reading.Weight))
            return false;
        if (unit.Pound)
            reading.Flags |= srPound;
        if (!(b & 0x08))
            reading.Flags |= srScaleStable;
        if (b & 0x40)
            reading.Flags |= srNotWeighing;
        return true;
    }

    TCheck check_ = TCheck::Unknown;
    int32_t lastSum_ = -1; // the last frame taken without a checksum, while one may follow
    bool inGarbage_ = false;
};

} // namespace

std::unique_ptr<TScaleDecoder> MakeToledoDecoder() {
    return std::make_unique<TToledoDecoder>();
}

QByteArray EncodeToledoSample(const TScaleSample& s) {
    if (s.Decimals < 0 || s.Decimals > 5)
        return {};
    const bool over = s.OverRange || s.Count > 999999;
    const int64_t count = std::min<int64_t>(s.Count, 999999);
    const char a = char(0x20 | 0x08 | (s.Decimals + 2)); // increments of 1
    const char b = char(0x20 | (s.Negative && count != 0 ? 0x02 : 0) | (over ? 0x04 : 0) |
                        (s.Stable ? 0 : 0x08) | (s.Pounds ? 0 : 0x10) | (s.NotWeighing ? 0x40 : 0));
    const char c = char(0x20 | (s.Pounds ? 0 : 1));
    QByteArray frame(1, char(kStx));
    frame += a;
    frame += b;
    frame += c;
    frame += QByteArray::number(qlonglong(count)).rightJustified(6, '0');
    frame += "000000\r";
    int sum = 0;
    for (char x : frame)
        sum += x & 0x7F;
    frame += char(-sum & 0x7F);
    return frame;
}
