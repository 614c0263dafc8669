#include "scale/scale_pos.h"

#include "scale/scale_line_decoder.h"

namespace {

constexpr char kPosStatusMoving = 0x01, kPosStatusOver = 0x02;

// The replies POS scales give to "W", in the two layouts their service manuals describe:
// - "<STX>  0.450<CR>", the weight digits with the decimal point and the unit if the scale
//   is set to show one (kg, lb, oz, g; "1lb 2.5oz" in pounds and ounces), or
//   "<STX>?<status><CR>" when the weight is invalid: bit 0 moving, 1 over capacity, 2 under
//   zero, 3 outside the zero range, 4 centre of zero, bits 5 and 6 always set;
// - "<LF>12.345KG<CR><LF>Shh<CR><ETX>", the weight line followed by two (up to four) status
//   bytes, or the status line alone while the scale is moving or out of range. In the
//   second byte bit 0 is under capacity, bit 1 over capacity; bits 4 and 5 are always set.
//   Over and under capacity may also come as a weight field of "^" or "_" characters.
// A scale answers with a weight only when it has settled on one, so every weight is stable;
// a reply without a unit is in kilograms, the unit such a scale is set to in a country that
// weighs in grams. Replies without a weight give no reading and are nothing broken.
class TPosDecoder final : public TLineDecoder {
public:
    QByteArray PollCommand() const override { return QByteArrayLiteral("W\r"); }

protected:
    TLine ParseLine(QByteArrayView line, TScaleReading& reading) override {
        if (line.front() == '?')
            return StatusReply(line.sliced(1), reading);
        if (line.front() == 'S')
            return StatusLine(line.sliced(1), reading);
        if (line.front() == '^' || line.front() == '_' || line.front() == '-') {
            const char c = line.front();
            qsizetype n = 0;
            while (n < line.size() && line[n] == c)
                ++n;
            if (n >= 2) {
                // A field of the one character over the digits, then the unit.
                if (!OnlyUnitLetters(line.sliced(n)))
                    return TLine::Bad;
                if (c == '-')
                    return TLine::None; // zero-point error
                reading.Flags |= srOverRange;
                return TLine::Reading;
            }
        }
        bool negative = false;
        qsizetype i = 0;
        if (line[i] == '-') {
            negative = true;
            i = SkipBlanks(line, i + 1);
        }
        qsizetype j = NumberEnd(line, i);
        const QByteArrayView number = line.sliced(i, j - i);
        j = SkipBlanks(line, j);
        QByteArrayView unit = line.sliced(j);
        if (number.isEmpty())
            return TLine::Bad;
        reading.Flags |= srScaleStable;
        if (unit.isEmpty())
            unit = "kg";
        else if (unit.size() > 2 && unit.first(2).compare("lb", Qt::CaseInsensitive) == 0 &&
                 !IsAsciiLetter(unit[2]))
            return PoundsOunces(number, negative, unit.sliced(2), reading);
        return WeightLine(number, negative, unit, reading);
    }

private:
    static qsizetype SkipBlanks(QByteArrayView line, qsizetype i) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        return i;
    }
    static qsizetype NumberEnd(QByteArrayView line, qsizetype i) {
        while (i < line.size() && (IsAsciiDigit(line[i]) || line[i] == '.'))
            ++i;
        return i;
    }
    static bool OnlyUnitLetters(QByteArrayView unit) {
        for (char c : unit)
            if (!IsAsciiLetter(c))
                return false;
        return unit.size() <= 3;
    }

    // After "?": the one status byte, or nothing for a command the scale did not know.
    static TLine StatusReply(QByteArrayView status, TScaleReading& reading) {
        if (status.isEmpty())
            return TLine::None;
        const char s = char(status[0] & 0x7F);
        if (status.size() != 1 || (s & 0x60) != 0x60)
            return TLine::Bad;
        if (s & kPosStatusOver) {
            reading.Flags |= srOverRange;
            return TLine::Reading;
        }
        return TLine::None;
    }

    // After "S": two to four status bytes, maybe after a blank.
    static TLine StatusLine(QByteArrayView status, TScaleReading& reading) {
        if (!status.isEmpty() && status.front() == ' ')
            status = status.sliced(1);
        if (status.size() < 2 || status.size() > 4)
            return TLine::Bad;
        for (char c : status)
            if ((c & 0x30) != 0x30)
                return TLine::Bad;
        if (status[1] & 0x03) { // under or over capacity
            reading.Flags |= srOverRange;
            return TLine::Reading;
        }
        return TLine::None;
    }

    // "1lb 2.5oz": the pounds, then the ounces after a blank.
    static TLine PoundsOunces(QByteArrayView pounds, bool negative, QByteArrayView rest,
                              TScaleReading& reading) {
        const qsizetype i = SkipBlanks(rest, 0);
        const qsizetype j = NumberEnd(rest, i);
        Currency lb, oz;
        TWeightUnit poundUnit, ounceUnit;
        LookUpUnit("lb", poundUnit);
        LookUpUnit("oz", ounceUnit);
        if (i == 0 || rest.sliced(j).compare("oz", Qt::CaseInsensitive) != 0 ||
            !ScaleNumberToGrams(pounds, negative, poundUnit, lb) ||
            !ScaleNumberToGrams(rest.sliced(i, j - i), negative, ounceUnit, oz))
            return TLine::Bad;
        reading.Weight = Currency::FromRaw(lb.Raw() + oz.Raw());
        reading.Flags |= srPound;
        return TLine::Reading;
    }
};

} // namespace

std::unique_ptr<TScaleDecoder> MakePosDecoder() {
    return std::make_unique<TPosDecoder>();
}

QByteArray EncodePosSample(const TScaleSample& s) {
    QByteArray reply(1, '\x02');
    if (s.OverRange || !s.Stable) {
        reply += '?';
        reply += char(0x60 | (s.OverRange ? kPosStatusOver : kPosStatusMoving));
    } else {
        QByteArray number =
            SampleNumber(s.Count, s.Pounds ? s.Decimals : s.Decimals + 3).rightJustified(6, ' ');
        if (s.Negative && s.Count != 0)
            number.prepend('-');
        reply += number;
        if (s.Pounds)
            reply += "lb";
    }
    reply += '\r';
    return reply;
}
