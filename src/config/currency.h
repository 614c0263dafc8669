// Weight values: fixed point with four decimals in a signed 64-bit integer, unit gram.
#pragma once

#include <QString>
#include <QStringView>

#include <compare>
#include <cstdint>
#include <optional>

// How a value with more digits than the target keeps is brought to the target.
enum class TRounding {
    HalfEven,         // to nearest, ties to the even neighbour (the scale decoder)
    HalfAwayFromZero, // to nearest, ties away from zero (display)
    TowardZero,       // cut
    Up,               // toward +infinity
    Down,             // toward -infinity
};

class Currency {
public:
    static constexpr int64_t kScale = 10000; // raw units per gram

    constexpr Currency() = default;

    static constexpr Currency FromRaw(int64_t raw) { return Currency(raw); }
    static constexpr Currency FromGrams(int64_t grams) { return Currency(grams * kScale); }
    // grams × 10000 brought to an integer with the given rounding. The double counts as the
    // shortest decimal that reads back as the same double, so 5597.33015 is a tie although
    // its binary value lies just below. Values outside the range of Currency, infinities
    // and NaN give std::nullopt.
    static std::optional<Currency> FromDouble(double grams, TRounding rounding);
    static constexpr Currency Max() { return Currency(INT64_MAX); }
    static constexpr Currency Min() { return Currency(INT64_MIN); }

    constexpr int64_t Raw() const { return raw_; }
    double ToDouble() const { return double(raw_) / double(kScale); }

    // The value brought to `decimals` decimals (0..4) with the given rounding, e.g.
    // RoundTo(0, TRounding::Up) for "rounded up to a whole gram". Other decimals throw
    // std::invalid_argument; a result outside the range throws std::overflow_error.
    Currency RoundTo(int decimals, TRounding rounding) const;

    // Exact product with a whole number (histogram counts).
    constexpr Currency MulInt(int64_t n) const { return Currency(raw_ * n); }
    // Product of two fixed-point values (e.g. a ratio held as Currency), the exact
    // eight-decimal product brought back to four decimals with the given rounding. A result
    // outside the range throws std::overflow_error.
    Currency Mul(Currency other, TRounding rounding) const;

    constexpr Currency operator-() const { return Currency(-raw_); }
    constexpr Currency operator+(Currency o) const { return Currency(raw_ + o.raw_); }
    constexpr Currency operator-(Currency o) const { return Currency(raw_ - o.raw_); }
    constexpr Currency& operator+=(Currency o) { raw_ += o.raw_; return *this; }
    constexpr Currency& operator-=(Currency o) { raw_ -= o.raw_; return *this; }
    constexpr auto operator<=>(const Currency&) const = default;

private:
    constexpr explicit Currency(int64_t raw) : raw_(raw) {}
    int64_t raw_ = 0;
};

// "Reads as a number": optional sign, digits, optional decimal point and digits (at least
// one digit in all, so ".5" and "5." read). No blanks anywhere (callers trim the texts that
// may carry them), no letters, no exponent, no thousands separators. More than four decimals are
// rounded half to even. Out of range gives std::nullopt.
std::optional<Currency> ParseCurrency(QStringView text);

// Fixed decimals: "0.0" / "%.1f" = 1, "0.00" / "%.2f" = 2, "0.0000" / "%.4f" = 4 (0..4).
// Rounded half away from zero on the exact decimal value; "-" only for a non-zero result
// (-0.04 with one decimal is "0.0"). Other decimals throw std::invalid_argument.
QString FormatCurrency(Currency value, int decimals);
// "%.1n": like FormatCurrency with "," between groups of three integer digits.
QString FormatCurrencyThousands(Currency value, int decimals);
// One of the patterns "0.0", "0.00", "0.0000", "%.1f", "%.2f", "%.4f", "%.1n" (and the
// like with 0..4 decimals). Any other pattern throws std::invalid_argument.
QString FormatCurrency(QStringView pattern, Currency value);
