#include "scale/scale_print.h"

#include "scale/scale_line_decoder.h"

#include <QVarLengthArray>

namespace {

bool IsOneOf(QByteArrayView w, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (w.compare(word, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The legends that say what the value is.
bool IsGrossOrNet(QByteArrayView w) {
    return IsOneOf(w,
                   {"G", "GS", "GR", "G#", "B/G", "G/W", "GROSS", "N", "NT", "NET", "N1", "N/W"});
}
bool IsTare(QByteArrayView w) {
    return IsOneOf(w, {"T", "TR", "TARE", "T1", "T2", "PT", "T/W"});
}

// The identification of some other value: a status, a total, a count, a reference...
bool IsOtherId(QByteArrayView w) {
    if (w.isEmpty() || w.size() > 6 || !IsAsciiLetter(w[0]))
        return false;
    for (char c : w)
        if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '#' || c == '.' || c == '%'))
            return false;
    return true;
}

// A field filled with `c`, the unit possibly right behind it ("^^^^^^kg").
bool IsRunOf(QByteArrayView w, char c) {
    qsizetype n = 0;
    while (n < w.size() && w[n] == c)
        ++n;
    for (qsizetype i = n; i < w.size(); ++i)
        if (!IsAsciiLetter(w[i]))
            return false;
    return n >= 2;
}

bool IsTime(QByteArrayView w) { // hh:mm:ss of interval printing
    if (w.size() != 8 || w[2] != ':' || w[5] != ':')
        return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (!IsAsciiDigit(w[i]))
            return false;
    return true;
}

bool StartsNumber(QByteArrayView w) {
    const char c = w[0];
    if (IsAsciiDigit(c))
        return true;
    if (c == '.')
        return w.size() > 1 && IsAsciiDigit(w[1]);
    if (c == '+' || c == '-')
        return w.size() == 1 || IsAsciiDigit(w[1]) || w[1] == '.';
    return false;
}

using TTokens = QVarLengthArray<QByteArrayView, 16>;

// Words between blanks; a "?" is a word of its own wherever it stands ("?NET").
void Tokenize(QByteArrayView line, TTokens& tokens) {
    qsizetype start = -1;
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ' ';
        const bool cut = c == ' ' || c == '\t' || c == '?';
        if (cut && start >= 0) {
            tokens.append(line.sliced(start, i - start));
            start = -1;
        }
        if (c == '?')
            tokens.append(line.sliced(i, 1));
        else if (!cut && start < 0)
            start = i;
    }
}

// The number as a plain decimal: non-verified digits may stand in brackets ("123.5[6]") or
// behind a slash before the last digit ("12.34/5").
bool PlainNumber(QByteArrayView number, QByteArray& plain) {
    plain.clear();
    for (qsizetype i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if (IsAsciiDigit(c) || c == '.')
            plain.append(c);
        else if (c == '/' && i + 2 == number.size() && IsAsciiDigit(number[i + 1]))
            continue;
        else if (c != '[' && c != ']')
            return false;
    }
    return true;
}

// One reading per line in the layouts of the print output of balances and bench scales:
// - an optional identification in front: a legend (G, N, NET, GS, G#...) or the mark of a
//   moving ("?") or out-of-range ("^", "v") value; tare and other identifications (Stat,
//   Total, Qnt...) give no reading;
// - the sign, also apart from the digits or as a blank; the number, its non-verified
//   digits in brackets or behind a slash;
// - the unit, also right behind the number; none while the balance is moving; M (in
//   motion) or O (overload) right in front of it;
// - behind it "?" or "U" for moving, "S" for stable, a legend, or nothing;
// - "H" and "L" alone, or the whole field of "^" or "_", for out of range.
// A scale that never marks motion is never taken for stable by its lines: stability is
// read from them only once the scale has shown a moving value (or an explicit "S").
class TPrintDecoder final : public TLineDecoder {
public:
    void Clear() override {
        TLineDecoder::Clear();
        motionMarked_ = false;
        stableMarked_ = false;
    }

protected:
    TLine ParseLine(QByteArrayView line, TScaleReading& reading) override {
        TTokens t;
        Tokenize(line, t);
        qsizetype k = 0;
        bool moving = false, over = false, other = false;
        TWeightUnit u;
        for (; k < t.size() && !StartsNumber(t[k]); ++k) {
            const QByteArrayView w = t[k];
            if (w == "?")
                moving = true;
            else if (w == "^" || w == "v" || IsRunOf(w, '^') || IsRunOf(w, '_'))
                over = true;
            else if (IsRunOf(w, '-'))
                other = true; // dashes: nothing to show
            else if ((w == "H" || w == "L") && k + 1 == t.size())
                over = true;
            else if (over && LookUpUnit(w, u) == TUnitKind::Weight)
                continue; // the unit behind a field of "^" or "_"
            else if (IsGrossOrNet(w))
                continue;
            else if (IsTare(w) || IsOtherId(w))
                other = true;
            else
                return TLine::Bad;
        }
        if (k == t.size())
            return over && !other ? OverRange(reading) : TLine::None;

        QByteArrayView number = t[k++];
        bool negative = false;
        if (number == "+" || number == "-") {
            negative = number == "-";
            if (k == t.size() || !StartsNumber(t[k]) || t[k][0] == '+' || t[k][0] == '-')
                return TLine::Bad;
            number = t[k++];
        } else if (number[0] == '+' || number[0] == '-') {
            negative = number[0] == '-';
            number = number.sliced(1);
        }
        qsizetype cut = 0;
        while (cut < number.size() && !IsAsciiLetter(number[cut]) && number[cut] != '%')
            ++cut;
        QByteArrayView unit = number.sliced(cut);
        QByteArray plain;
        if (!PlainNumber(number.first(cut), plain))
            return TLine::Bad;
        if (unit.isEmpty() && k < t.size() && t[k] != "?")
            unit = t[k++];
        // The status right before the unit: M in motion, O (or 0) overload; and "lb.".
        if (unit.size() >= 2 && (unit[0] == 'M' || unit[0] == 'O' || unit[0] == '0')) {
            const QByteArrayView rest = unit.sliced(1);
            if (rest == "kg" || rest == "g" || rest == "lb" || rest == "lb.") {
                (unit[0] == 'M' ? moving : over) = true;
                unit = rest;
            }
        }
        if (unit == "lb.")
            unit.chop(1);
        if (!unit.isEmpty()) {
            const TUnitKind kind = LookUpUnit(unit, u);
            if (kind == TUnitKind::Bad)
                return TLine::Bad;
            other = other || kind == TUnitKind::Other;
        }

        bool stableMark = false;
        for (; k < t.size(); ++k) {
            const QByteArrayView w = t[k];
            if (w == "?" || w == "U")
                moving = true;
            else if (w == "S")
                stableMark = true;
            else if (w == "E" || IsTare(w) || w.compare("TOTAL", Qt::CaseInsensitive) == 0)
                other = true; // an error, or not the load
            else if (!(IsGrossOrNet(w) || IsTime(w) || w == "A" || w == "O" || w == "C"))
                return TLine::Bad; // A, O, C: checkweighing and centre-of-zero marks
        }

        if (moving || (unit.isEmpty() && !other && !over))
            motionMarked_ = true;
        if (stableMark)
            stableMarked_ = true;
        if (other)
            return TLine::None;
        if (over)
            return OverRange(reading);
        if (unit.isEmpty())
            return TLine::None; // moving: the unit comes back when the balance is stable
        if (!ScaleNumberToGrams(plain, negative, u, reading.Weight))
            return TLine::Bad;
        if (u.Pound)
            reading.Flags |= srPound;
        if (!moving && (stableMarked_ ? stableMark : motionMarked_))
            reading.Flags |= srScaleStable;
        return TLine::Reading;
    }

private:
    static TLine OverRange(TScaleReading& reading) {
        reading.Weight = Currency();
        reading.Flags = srOverRange;
        return TLine::Reading;
    }

    bool motionMarked_ = false; // the scale has shown that it marks a moving value
    bool stableMarked_ = false; // ... and that it marks a stable one with "S"
};

} // namespace

std::unique_ptr<TScaleDecoder> MakePrintDecoder() {
    return std::make_unique<TPrintDecoder>();
}

QByteArray EncodePrintSample(const TScaleSample& s) {
    if (s.OverRange)
        return QByteArrayLiteral("        H       \r\n");
    QByteArray line;
    line += s.Negative && s.Count != 0 ? '-' : ' ';
    line += ' ';
    const QByteArray number = SampleNumber(s.Count, s.Decimals);
    if (number.size() < 9)
        line += QByteArray(9 - number.size(), ' ');
    line += number;
    line += s.Pounds ? " lb " : " g  ";
    line += s.Stable ? ' ' : '?';
    line += "\r\n";
    return line;
}
