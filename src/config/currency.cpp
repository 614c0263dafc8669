#include "config/currency.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

constexpr UInt128 kRawMaxMagnitudeNeg = UInt128(1) << 63; // |INT64_MIN|

UInt128 Pow10(int n) {
    UInt128 p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

// num / den brought to a whole number with the given rounding, for a value whose sign is
// `negative` and whose magnitude is num / den. Returns the magnitude; the sign matters only
// for Up and Down.
UInt128 RoundMagnitude(bool negative, UInt128 num, UInt128 den, TRounding rounding) {
    UInt128 q = num / den;
    const UInt128 rem = num % den;
    if (rem == 0)
        return q;
    bool away = false;
    switch (rounding) {
    case TRounding::HalfEven:
        away = rem * 2 > den || (rem * 2 == den && (q & 1) != 0);
        break;
    case TRounding::HalfAwayFromZero:
        away = rem * 2 >= den;
        break;
    case TRounding::TowardZero:
        away = false;
        break;
    case TRounding::Up:
        away = !negative;
        break;
    case TRounding::Down:
        away = negative;
        break;
    }
    return away ? q + 1 : q;
}

std::optional<Currency> FromMagnitude(bool negative, UInt128 magnitude) {
    if (negative) {
        if (magnitude > kRawMaxMagnitudeNeg)
            return std::nullopt;
        // Through unsigned arithmetic so that INT64_MIN comes out without overflow.
        return Currency::FromRaw(int64_t(uint64_t(0) - uint64_t(magnitude)));
    }
    if (magnitude > UInt128(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return Currency::FromRaw(int64_t(magnitude));
}

uint64_t RawMagnitude(int64_t raw) {
    return raw < 0 ? uint64_t(0) - uint64_t(raw) : uint64_t(raw);
}

Currency RoundedOrThrow(bool negative, UInt128 num, UInt128 den, UInt128 factor,
                        TRounding rounding) {
    const auto value =
        FromMagnitude(negative, RoundMagnitude(negative, num, den, rounding) * factor);
    if (!value)
        throw std::overflow_error("Currency value out of range");
    return *value;
}

void CheckDecimals(int decimals) {
    if (decimals < 0 || decimals > 4)
        throw std::invalid_argument("Currency decimals must be 0..4");
}

QString Format(Currency value, int decimals, bool thousands) {
    CheckDecimals(decimals);
    const bool negative = value.Raw() < 0;
    const uint64_t shown = uint64_t(RoundMagnitude(
        negative, RawMagnitude(value.Raw()), Pow10(4 - decimals), TRounding::HalfAwayFromZero));
    const uint64_t unit = uint64_t(Pow10(decimals));
    const std::string whole = std::to_string(shown / unit);

    std::string out;
    // The operator never sees "-0.0": a value that shows as zero carries no sign.
    if (negative && shown != 0)
        out += '-';
    for (size_t i = 0; i < whole.size(); ++i) {
        if (thousands && i > 0 && (whole.size() - i) % 3 == 0)
            out += ',';
        out += whole[i];
    }
    if (decimals > 0) {
        std::string frac = std::to_string(shown % unit);
        out += '.';
        out.append(size_t(decimals) - frac.size(), '0');
        out += frac;
    }
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

} // namespace

// The double is taken as the decimal it stands for: the shortest decimal that converts back
// to the same double (what it prints as). That decimal is then rounded exactly. So 5597.33015,
// held in binary as 5597.330149999..., is a tie and comes out as 5597.3302 with HalfEven, and
// the result never depends on the floating-point environment.
std::optional<Currency> Currency::FromDouble(double grams, TRounding rounding) {
    if (!std::isfinite(grams))
        return std::nullopt;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, grams, std::chars_format::scientific);
    if (res.ec != std::errc())
        return std::nullopt;

    // "-d.ddddde+XX": the digits as one integer and the power of ten of its last digit.
    const char* p = buf;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    UInt128 digits = 0;
    int fractionDigits = 0;
    bool inFraction = false;
    for (; *p != 'e'; ++p) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        digits = digits * 10 + UInt128(*p - '0');
        if (inFraction)
            ++fractionDigits;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);

    // raw = digits × 10^shift, shift = exponent − fractionDigits + 4
    const int shift = exponent - fractionDigits + 4;
    if (digits == 0)
        return Currency();
    if (shift >= 0) {
        if (shift > 19) // digits ≥ 1, so the value is at least 10^20 raw units
            return std::nullopt;
        return FromMagnitude(negative, digits * Pow10(shift));
    }
    const int drop = -shift;
    // At most 17 significant digits: from 18 dropped digits on, the dropped part is a
    // non-zero value below one tenth, which rounds like 1/10.
    if (drop > 18)
        return FromMagnitude(negative, RoundMagnitude(negative, 1, 10, rounding));
    return FromMagnitude(negative, RoundMagnitude(negative, digits, Pow10(drop), rounding));
}

Currency Currency::RoundTo(int decimals, TRounding rounding) const {
    CheckDecimals(decimals);
    const UInt128 step = Pow10(4 - decimals);
    return RoundedOrThrow(raw_ < 0, RawMagnitude(raw_), step, step, rounding);
}

Currency Currency::Mul(Currency other, TRounding rounding) const {
    const Int128 product = Int128(raw_) * Int128(other.raw_);
    const bool negative = product < 0;
    const UInt128 magnitude = negative ? UInt128(0) - UInt128(product) : UInt128(product);
    return RoundedOrThrow(negative, magnitude, kScale, 1, rounding);
}

std::optional<Currency> ParseCurrency(QStringView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Only ASCII digits: full-width or other scripts' digits do not read as a number.
    auto isDigit = [](QChar c) {
        return c >= u'0' && c <= u'9';
    };

    UInt128 magnitude = 0; // raw units, capped once it is out of range anyway
    constexpr UInt128 kCap = UInt128(1) << 100;
    int digitCount = 0;
    for (; i < n && isDigit(text[i]); ++i, ++digitCount) {
        if (magnitude < kCap)
            magnitude = magnitude * 10 + UInt128(text[i].unicode() - u'0');
    }
    magnitude *= Currency::kScale;

    int decimals = 0;
    int roundDigit = -1;        // the fifth decimal
    bool stickyNonZero = false; // any non-zero decimal after the fifth
    if (i < n && text[i] == u'.') {
        ++i;
        for (; i < n && isDigit(text[i]); ++i, ++digitCount, ++decimals) {
            const int d = text[i].unicode() - u'0';
            if (decimals < 4)
                magnitude += UInt128(d) * Pow10(3 - decimals);
            else if (decimals == 4)
                roundDigit = d;
            else if (d != 0)
                stickyNonZero = true;
        }
    }
    if (i != n || digitCount == 0)
        return std::nullopt;
    // Half to even on the fifth decimal and whatever follows it.
    if (roundDigit > 5 || (roundDigit == 5 && (stickyNonZero || (magnitude & 1) != 0)))
        ++magnitude;
    return FromMagnitude(negative, magnitude);
}

QString FormatCurrency(Currency value, int decimals) {
    return Format(value, decimals, false);
}

QString FormatCurrencyThousands(Currency value, int decimals) {
    return Format(value, decimals, true);
}

QString FormatCurrency(QStringView pattern, Currency value) {
    // "0", "0.0" … "0.0000"
    if (!pattern.isEmpty() && pattern[0] == u'0') {
        if (pattern.size() == 1)
            return Format(value, 0, false);
        const qsizetype decimals = pattern.size() - 2;
        bool ok = pattern[1] == u'.' && decimals >= 1 && decimals <= 4;
        for (qsizetype i = 2; ok && i < pattern.size(); ++i)
            ok = pattern[i] == u'0';
        if (ok)
            return Format(value, int(decimals), false);
    }
    // "%.Nf" and "%.Nn", N = 0..4
    if (pattern.size() == 4 && pattern[0] == u'%' && pattern[1] == u'.' && pattern[2] >= u'0' &&
        pattern[2] <= u'4' && (pattern[3] == u'f' || pattern[3] == u'n'))
        return Format(value, pattern[2].unicode() - u'0', pattern[3] == u'n');
    throw std::invalid_argument("unsupported Currency format pattern: " +
                                pattern.toString().toStdString());
}
