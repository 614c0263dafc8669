#include "scale/scale_protocols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const QStringList& ScaleProtocolNames() {
    static const QStringList names = {QStringLiteral("frame"), QStringLiteral("ascii"),
                                      QStringLiteral("sics")};
    return names;
}

bool ParseScaleProtocol(const QString& name, TScaleProtocol& protocol) {
    const int i = ScaleProtocolNames().indexOf(name);
    if (i < 0)
        return false;
    protocol = TScaleProtocol(i);
    return true;
}

QString ScaleProtocolName(TScaleProtocol protocol) {
    return ScaleProtocolNames().value(int(protocol));
}

bool ParseWeightText(QByteArrayView number, bool negative, QByteArrayView unit, Currency& grams,
                     int32_t& flags) {
    const QByteArray u = unit.toByteArray().toLower();
    int64_t perWhole; // raw Currency units per whole unit
    if (u == "g")
        perWhole = Currency::kScale;
    else if (u == "kg")
        perWhole = 1000 * Currency::kScale;
    else if (u == "lb")
        perWhole = 4535924; // POUND_TO_GRAM in raw units, as for the frames
    else
        return false;
    int64_t n = 0;
    int digits = 0;
    int decimals = -1;
    for (char c : number) {
        if (c == '.') {
            if (decimals >= 0)
                return false;
            decimals = 0;
        } else if (c >= '0' && c <= '9') {
            // Ten digits keep n × perWhole far inside 64 bits.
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
    const int64_t units = n * perWhole;
    int64_t divisor = 1;
    for (int i = 0; i < std::max(decimals, 0); ++i)
        divisor *= 10;
    int64_t raw = units / divisor;
    const int64_t rest = units % divisor;
    if (2 * rest > divisor || (2 * rest == divisor && raw % 2 != 0))
        ++raw;
    grams = Currency::FromRaw(negative ? -raw : raw);
    if (u == "lb")
        flags |= srPound;
    return true;
}

namespace {

class TFrameDecoder final : public TScaleDecoder {
public:
    int32_t Feed(const uint8_t* data, int32_t count) override {
        const int32_t n = std::min(count, SCALE_BUFFER_SIZE - count_);
        std::memcpy(buffer_ + count_, data, size_t(n));
        count_ += n;
        return n;
    }
    bool Next(TScaleReading& reading) override {
        // The parser drops whatever lies in front of a sync byte: that is a broken frame.
        const int32_t before = count_;
        const bool produced = ScanScaleBuffer(buffer_, count_, reading);
        const int32_t consumed = before - count_;
        if (consumed > (produced ? reading.RepeatCount * SCALE_FRAME_SIZE : 0))
            ++bad_;
        return produced;
    }
    void Clear() override { count_ = 0; }
    int32_t Pending() const override { return count_; }

private:
    uint8_t buffer_[SCALE_BUFFER_SIZE];
    int32_t count_ = 0;
};

// Protocols of one reading per line, ended by CR, LF or both. A line too long for the
// buffer is dropped up to the next line end.
class TLineDecoder : public TScaleDecoder {
public:
    bool HasWeight(const TScaleReading& reading) const override {
        return !(reading.Flags & srOverRange);
    }
    int32_t Feed(const uint8_t* data, int32_t count) override {
        if (count_ == kLineMax && !HasLineEnd()) {
            count_ = 0;
            if (!skipping_)
                ++bad_;
            skipping_ = true;
        }
        const int32_t n = std::min(count, kLineMax - count_);
        std::memcpy(buffer_ + count_, data, size_t(n));
        count_ += n;
        return n;
    }
    bool Next(TScaleReading& reading) override {
        for (;;) {
            int32_t end = 0;
            while (end < count_ && buffer_[end] != '\r' && buffer_[end] != '\n')
                ++end;
            if (end == count_)
                return false;
            const QByteArrayView line(reinterpret_cast<const char*>(buffer_), end);
            const bool skip = skipping_;
            skipping_ = false;
            TLine result = TLine::None;
            if (!skip && !line.trimmed().isEmpty()) {
                reading = TScaleReading();
                reading.RepeatCount = 1;
                result = ParseLine(line, reading);
            }
            count_ -= end + 1;
            std::memmove(buffer_, buffer_ + end + 1, size_t(count_));
            if (result == TLine::Bad)
                ++bad_;
            else if (result == TLine::Reading)
                return true;
        }
    }
    void Clear() override {
        count_ = 0;
        skipping_ = false;
    }
    int32_t Pending() const override { return count_; }

protected:
    enum class TLine { Reading, None, Bad };
    virtual TLine ParseLine(QByteArrayView line, TScaleReading& reading) = 0;

private:
    static constexpr int32_t kLineMax = 128;
    bool HasLineEnd() const {
        return std::any_of(buffer_, buffer_ + count_,
                           [](uint8_t c) { return c == '\r' || c == '\n'; });
    }
    uint8_t buffer_[kLineMax];
    int32_t count_ = 0;
    bool skipping_ = false;
};

// "ST,GS,+0001.850kg": status, gross or net, a signed number padded with zeros or blanks,
// the unit right behind or after a blank.
class TAsciiDecoder final : public TLineDecoder {
protected:
    TLine ParseLine(QByteArrayView line, TScaleReading& reading) override {
        line = line.trimmed();
        if (line.size() < 7 || line[2] != ',' || line[5] != ',')
            return TLine::Bad;
        const QByteArrayView status = line.first(2);
        const QByteArrayView kind = line.sliced(3, 2);
        if (kind != "GS" && kind != "NT")
            return TLine::Bad;
        if (status == "ST")
            reading.Flags |= srScaleStable;
        else if (status == "OL")
            reading.Flags |= srOverRange;
        else if (status != "US")
            return TLine::Bad;
        QByteArrayView rest = line.sliced(6);
        const char sign = rest[0];
        if (sign != '+' && sign != '-')
            return OverRangeOr(reading);
        rest = rest.sliced(1);
        qsizetype i = 0;
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        qsizetype j = i;
        while (j < rest.size() && ((rest[j] >= '0' && rest[j] <= '9') || rest[j] == '.'))
            ++j;
        const QByteArrayView number = rest.sliced(i, j - i);
        QByteArrayView unit = rest.sliced(j);
        if (unit.startsWith(' '))
            unit = unit.sliced(1);
        if (!ParseWeightText(number, sign == '-', unit, reading.Weight, reading.Flags))
            return OverRangeOr(reading);
        return TLine::Reading;
    }

private:
    // An overload line need not carry a number: it is a reading without a weight.
    static TLine OverRangeOr(TScaleReading& reading) {
        if (!(reading.Flags & srOverRange))
            return TLine::Bad;
        reading.Weight = Currency();
        reading.Flags &= ~srPound;
        return TLine::Reading;
    }
};

// Replies of the standard balance command set to "SIR": "S S     12.345 g" stable,
// "S D ..." still moving, "S +" / "S -" overload and underload, "S I" busy, "E?" errors.
class TSicsDecoder final : public TLineDecoder {
public:
    QByteArray OpenCommand() const override { return QByteArrayLiteral("SIR\r\n"); }

protected:
    TLine ParseLine(QByteArrayView line, TScaleReading& reading) override {
        const QList<QByteArray> t = line.toByteArray().simplified().split(' ');
        if (t.size() == 1 && t[0].size() == 2 && t[0][0] == 'E')
            return TLine::None; // ES, ET, EL: the balance refused; no reading
        if (t.size() < 2 || t[0] != "S")
            return TLine::Bad;
        const QByteArray& status = t[1];
        if (status == "I")
            return t.size() == 2 ? TLine::None : TLine::Bad;
        if (status == "+" || status == "-") {
            reading.Flags |= srOverRange;
            return t.size() == 2 ? TLine::Reading : TLine::Bad;
        }
        if ((status != "S" && status != "D") || t.size() != 4)
            return TLine::Bad;
        if (status == "S")
            reading.Flags |= srScaleStable;
        QByteArrayView value(t[2]);
        const bool negative = value.startsWith('-');
        if (negative || value.startsWith('+'))
            value = value.sliced(1);
        return ParseWeightText(value, negative, t[3], reading.Weight, reading.Flags)
                   ? TLine::Reading
                   : TLine::Bad;
    }
};

} // namespace

std::unique_ptr<TScaleDecoder> MakeScaleDecoder(TScaleProtocol protocol) {
    switch (protocol) {
    case TScaleProtocol::Ascii:
        return std::make_unique<TAsciiDecoder>();
    case TScaleProtocol::Sics:
        return std::make_unique<TSicsDecoder>();
    case TScaleProtocol::Frame:
        break;
    }
    return std::make_unique<TFrameDecoder>();
}

bool NextTrackedReading(TScaleDecoder& decoder, TScaleTracking& tracking, TScaleReading& reading) {
    if (!decoder.Next(reading))
        return false;
    if (decoder.HasWeight(reading))
        tracking.Update(reading);
    return true;
}

QByteArray EncodeScaleWeight(TScaleProtocol protocol, Currency grams, bool stable) {
    const int64_t tenths = grams.Raw() / 1000;
    const int64_t a = tenths < 0 ? -tenths : tenths;
    switch (protocol) {
    case TScaleProtocol::Frame: {
        auto bcd = [](int64_t v) {
            return char(((v / 10) << 4) | (v % 10));
        };
        const int64_t n = std::min<int64_t>(a, 999999);
        const char status = char(0x02 | (tenths < 0 ? SIGN_MASK : 0) | (stable ? STABLE_MASK : 0));
        const char frame[SCALE_FRAME_SIZE] = {char(SCALE_SYNC),   status,         bcd(n % 100),
                                              bcd(n / 100 % 100), bcd(n / 10000), 0};
        return QByteArray(frame, SCALE_FRAME_SIZE);
    }
    case TScaleProtocol::Ascii: {
        // Kilograms with four decimals: 1234.5 g is +001.2345kg.
        char line[48];
        std::snprintf(line, sizeof line, "%s,GS,%c%03lld.%04lldkg\r\n", stable ? "ST" : "US",
                      tenths < 0 ? '-' : '+', (long long)(a / 10000), (long long)(a % 10000));
        return QByteArray(line);
    }
    case TScaleProtocol::Sics: {
        char value[32];
        std::snprintf(value, sizeof value, "%s%lld.%lld", tenths < 0 ? "-" : "",
                      (long long)(a / 10), (long long)(a % 10));
        char line[48];
        std::snprintf(line, sizeof line, "S %c %10s g\r\n", stable ? 'S' : 'D', value);
        return QByteArray(line);
    }
    }
    return {};
}
