#include "scale/scale_protocols.h"

#include "scale/scale_line_decoder.h"
#include "scale/scale_pos.h"
#include "scale/scale_print.h"
#include "scale/scale_toledo.h"
#include "scale/scale_xk3190.h"

#include <QHash>

#include <algorithm>
#include <cstdio>

const QStringList& ScaleProtocolNames() {
    static const QStringList names = {QStringLiteral("frame"),  QStringLiteral("ascii"),
                                      QStringLiteral("sics"),   QStringLiteral("print"),
                                      QStringLiteral("xk3190"), QStringLiteral("toledo"),
                                      QStringLiteral("pos")};
    return names;
}

QString ScaleProtocolTitle(const QString& name) {
    static const QHash<QString, QString> titles = {
        {QStringLiteral("frame"), QStringLiteral("称重帧")},
        {QStringLiteral("ascii"), QStringLiteral("连续文本行")},
        {QStringLiteral("sics"), QStringLiteral("天平命令集")},
        {QStringLiteral("print"), QStringLiteral("打印输出行")},
        {QStringLiteral("xk3190"), QStringLiteral("XK3190仪表")},
        {QStringLiteral("toledo"), QStringLiteral("状态字连续输出")},
        {QStringLiteral("pos"), QStringLiteral("收银秤（W查询）")},
        {QStringLiteral("auto"), QStringLiteral("自动识别")},
    };
    return titles.value(name, QStringLiteral("其他协议"));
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

TWeightText ParseWeightText(QByteArrayView number, bool negative, QByteArrayView unit,
                            Currency& grams, int32_t& flags) {
    TWeightUnit u;
    switch (LookUpUnit(unit, u)) {
    case TUnitKind::Other:
        return TWeightText::OtherUnit;
    case TUnitKind::Bad:
        return TWeightText::Bad;
    case TUnitKind::Weight:
        break;
    }
    if (!ScaleNumberToGrams(number, negative, u, grams))
        return TWeightText::Bad;
    if (u.Pound)
        flags |= srPound;
    return TWeightText::Weight;
}

namespace {

class TFrameDecoder final : public TBufferedDecoder<SCALE_BUFFER_SIZE> {
public:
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
};

// "ST,GS,+0001.850kg" and its dialects, decided per line: a header (ST or WT stable, US
// moving, OL or LO out of range, QT a count), a comma or blanks, up to two two-letter
// fields with or without their comma (GS gross, NT net, TR tare; HI, OK, LO or -- a
// comparison result), the number with a sign, a blank or no sign, padded with zeros or
// blanks, and the unit after any run of blanks or a comma. Without a GS, NT or TR field it
// is the balances' form, where "t" is the tola, not the tonne.
class TAsciiDecoder final : public TLineDecoder {
protected:
    TLine ParseLine(QByteArrayView line, TScaleReading& reading) override {
        if (line.size() < 3)
            return TLine::Bad;
        const QByteArrayView header = line.first(2);
        bool counting = false;
        if (header == "ST" || header == "WT")
            reading.Flags |= srScaleStable;
        else if (header == "OL" || header == "LO")
            reading.Flags |= srOverRange;
        else if (header == "QT")
            counting = true;
        else if (header != "US")
            return TLine::Bad;
        qsizetype i = 2;
        if (line[i] == ',')
            ++i;
        else if (line[i] != ' ')
            return TLine::Bad;
        i = SkipBlanks(line, i);
        bool indicator = false, tare = false;
        for (int fields = 0; fields < 2 && i + 2 <= line.size(); ++fields) {
            const QByteArrayView f = line.sliced(i, 2);
            const char next = i + 2 < line.size() ? line[i + 2] : ',';
            const bool ends =
                next == ',' || next == ' ' || next == '+' || next == '-' || IsAsciiDigit(next);
            const bool known = f == "GS" || f == "NT" || f == "TR" || f == "HI" || f == "OK" ||
                               f == "LO" || (f == "--" && next == ',');
            if (!ends || !known)
                break;
            indicator = indicator || f == "GS" || f == "NT" || f == "TR";
            tare = tare || f == "TR";
            i += 2;
            if (i < line.size() && line[i] == ',')
                ++i;
        }
        i = SkipBlanks(line, i);
        bool negative = false;
        if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
            negative = line[i] == '-';
            i = SkipBlanks(line, i + 1);
        }
        qsizetype j = i;
        while (j < line.size() && (IsAsciiDigit(line[j]) || line[j] == '.'))
            ++j;
        const QByteArrayView number = line.sliced(i, j - i);
        j = SkipBlanks(line, j);
        if (j < line.size() && line[j] == ',')
            j = SkipBlanks(line, j + 1);
        const QByteArrayView unit = line.sliced(j);
        const bool over = reading.Flags & srOverRange;
        if (number.isEmpty() || unit.isEmpty())
            return over ? OverRange(reading) : TLine::Bad;
        if (!indicator && unit.compare("t", Qt::CaseInsensitive) == 0)
            return over ? OverRange(reading) : TLine::None;
        switch (ParseWeightText(number, negative, unit, reading.Weight, reading.Flags)) {
        case TWeightText::Weight:
            return over || !(counting || tare) ? TLine::Reading : TLine::None;
        case TWeightText::OtherUnit:
            return over ? OverRange(reading) : TLine::None;
        case TWeightText::Bad:
            break;
        }
        return over ? OverRange(reading) : TLine::Bad;
    }

private:
    static qsizetype SkipBlanks(QByteArrayView line, qsizetype i) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        return i;
    }
    // An out-of-range line need not carry a number: it is a reading without a weight.
    static TLine OverRange(TScaleReading& reading) {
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
        return WeightLine(value, negative, t[3], reading);
    }
};

} // namespace

std::unique_ptr<TScaleDecoder> MakeScaleDecoder(TScaleProtocol protocol) {
    switch (protocol) {
    case TScaleProtocol::Ascii:
        return std::make_unique<TAsciiDecoder>();
    case TScaleProtocol::Sics:
        return std::make_unique<TSicsDecoder>();
    case TScaleProtocol::Print:
        return MakePrintDecoder();
    case TScaleProtocol::Xk3190:
        return MakeXk3190Decoder();
    case TScaleProtocol::Toledo:
        return MakeToledoDecoder();
    case TScaleProtocol::Pos:
        return MakePosDecoder();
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
    case TScaleProtocol::Print:
    case TScaleProtocol::Xk3190:
    case TScaleProtocol::Toledo:
    case TScaleProtocol::Pos: {
        TScaleSample sample;
        sample.Count = a;
        sample.Decimals = 1;
        sample.Negative = tenths < 0;
        sample.Stable = stable;
        return EncodeScaleSample(protocol, sample);
    }
    }
    return {};
}

QByteArray EncodeScaleSample(TScaleProtocol protocol, const TScaleSample& sample) {
    switch (protocol) {
    case TScaleProtocol::Print:
        return EncodePrintSample(sample);
    case TScaleProtocol::Xk3190:
        return EncodeXk3190Sample(sample);
    case TScaleProtocol::Toledo:
        return EncodeToledoSample(sample);
    case TScaleProtocol::Pos:
        return EncodePosSample(sample);
    case TScaleProtocol::Frame:
    case TScaleProtocol::Ascii:
    case TScaleProtocol::Sics:
        break;
    }
    return {};
}
