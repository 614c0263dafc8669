#include "config/currency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr auto kHalfEven = TRounding::HalfEven;
constexpr auto kHalfAway = TRounding::HalfAwayFromZero;
constexpr auto kTowardZero = TRounding::TowardZero;
constexpr auto kUp = TRounding::Up;
constexpr auto kDown = TRounding::Down;

Currency Raw(int64_t raw) {
    return Currency::FromRaw(raw);
}

TEST(CurrencyTest, ParsesNumbers) {
    struct Case {
        const char16_t* text;
        int64_t raw;
    } cases[] = {
        {u"0", 0},
        {u"5", 50000},
        {u"+5", 50000},
        {u"-5", -50000},
        {u"-0", 0},
        {u"123.4", 1234000},
        {u"-123.45", -1234500},
        {u"0.0001", 1},
        {u"-0.0001", -1},
        {u".5", 5000},
        {u"-.5", -5000},
        {u"5.", 50000},
        {u"007.50", 75000},
        {u"0000000000000000000000000001", 10000},
        // More than four decimals: half to even on the exact text.
        {u"1.00005", 10000},
        {u"1.00015", 10002},
        {u"1.000050000000000001", 10001},
        {u"1.00004999", 10000},
        {u"1.00006", 10001},
        {u"-1.00015", -10002},
        {u"-1.00005", -10000},
        {u"5597.33015", 55973302},
        {u"0.00005", 0},
        {u"922337203685477.5807", std::numeric_limits<int64_t>::max()},
        {u"-922337203685477.5808", std::numeric_limits<int64_t>::min()},
        {u"922337203685477.58074", std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        const auto value = ParseCurrency(QStringView(c.text));
        ASSERT_TRUE(value.has_value()) << QString::fromUtf16(c.text).toStdString();
        EXPECT_EQ(value->Raw(), c.raw) << QString::fromUtf16(c.text).toStdString();
    }
}

TEST(CurrencyTest, RejectsTextThatIsNotANumber) {
    const char16_t* cases[] = {
        u"",
        u"-",
        u"+",
        u".",
        u"-.",
        u" 5",
        u"5 ",
        u"1 234",
        u"- 5",
        u"12a",
        u"abc",
        u"1e3",
        u"1E3",
        u"1,234.5",
        u"1,5",
        u"1.2.3",
        u"--5",
        u"+-5",
        u"5-",
        u"0x10",
        u"\t5",
        u"１２", // full-width digits
        u"inf",
        u"nan",
        // out of range
        u"922337203685477.5808",
        u"-922337203685477.5809",
        u"922337203685477.58075", // rounds up past the largest value
        u"99999999999999999999999999999999999999999",
    };
    for (const char16_t* text : cases)
        EXPECT_FALSE(ParseCurrency(QStringView(text)).has_value())
            << QString::fromUtf16(text).toStdString();
}

TEST(CurrencyTest, FormatsWithFixedDecimals) {
    struct Case {
        int64_t raw;
        int decimals;
        const char16_t* text;
    } cases[] = {
        {0, 1, u"0.0"},
        {1234000, 1, u"123.4"},
        {500, 1, u"0.1"}, // 0.05: ties away from zero
        {-500, 1, u"-0.1"},
        {499, 1, u"0.0"},
        {-400, 1, u"0.0"}, // -0.04 shows as zero, without a sign
        {-1, 4, u"-0.0001"},
        {-1, 3, u"0.000"},
        {-1234500, 1, u"-123.5"},
        {1234500, 1, u"123.5"},
        {1225000, 1, u"122.5"},
        {1225000, 0, u"123"},
        {1215000, 0, u"122"},
        {-1225000, 0, u"-123"},
        {9999500, 1, u"1000.0"},
        {9999500, 2, u"999.95"},
        {55973302, 4, u"5597.3302"},
        {55973302, 3, u"5597.330"},
        {12345678901, 2, u"1234567.89"},
        {std::numeric_limits<int64_t>::max(), 4, u"922337203685477.5807"},
        {std::numeric_limits<int64_t>::max(), 1, u"922337203685477.6"},
        {std::numeric_limits<int64_t>::min(), 4, u"-922337203685477.5808"},
        {std::numeric_limits<int64_t>::min(), 1, u"-922337203685477.6"},
        {std::numeric_limits<int64_t>::min(), 0, u"-922337203685478"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCurrency(Raw(c.raw), c.decimals), QString::fromUtf16(c.text))
            << c.raw << " with " << c.decimals;
}

TEST(CurrencyTest, FormatsWithThousandsSeparators) {
    struct Case {
        int64_t raw;
        int decimals;
        const char16_t* text;
    } cases[] = {
        {12345672500, 1, u"1,234,567.3"},
        {-12345000, 1, u"-1,234.5"},
        {9999500, 1, u"1,000.0"},
        {9994999, 1, u"999.5"},
        {1000000, 1, u"100.0"},
        {10000000, 1, u"1,000.0"},
        {1000000000, 0, u"100,000"},
        {-1000000000, 0, u"-100,000"},
        {-400, 1, u"0.0"},
        {0, 1, u"0.0"},
        {std::numeric_limits<int64_t>::min(), 1, u"-922,337,203,685,477.6"},
        {std::numeric_limits<int64_t>::max(), 4, u"922,337,203,685,477.5807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCurrencyThousands(Raw(c.raw), c.decimals), QString::fromUtf16(c.text))
            << c.raw << " with " << c.decimals;
}

TEST(CurrencyTest, FormatsByPattern) {
    struct Case {
        const char16_t* pattern;
        int64_t raw;
        const char16_t* text;
    } cases[] = {
        {u"0.0", 12345672500, u"1234567.3"},
        {u"0.00", -5, u"0.00"},
        {u"0.00", -50, u"-0.01"},
        {u"0.000", 12345, u"1.235"},
        {u"0.0000", 12345, u"1.2345"},
        {u"0", 15000, u"2"},
        {u"%.1f", 12345672500, u"1234567.3"},
        {u"%.2f", 10050, u"1.01"},
        {u"%.4f", -1, u"-0.0001"},
        {u"%.0f", -5000, u"-1"},
        {u"%.1n", 12345672500, u"1,234,567.3"},
        {u"%.2n", -12345678901, u"-1,234,567.89"},
        {u"%.0n", 12345675000, u"1,234,568"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCurrency(QStringView(c.pattern), Raw(c.raw)), QString::fromUtf16(c.text))
            << QString::fromUtf16(c.pattern).toStdString();

    for (const char16_t* bad : {u"", u"0.", u"0.00000", u"#,##0.0", u"%.5f", u"%.1d", u"%1f",
                                u"%.1", u"0.0 ", u"00.0", u"0,0"})
        EXPECT_THROW(FormatCurrency(QStringView(bad), Raw(1)), std::invalid_argument)
            << QString::fromUtf16(bad).toStdString();
    EXPECT_THROW(FormatCurrency(Raw(1), 5), std::invalid_argument);
    EXPECT_THROW(FormatCurrencyThousands(Raw(1), -1), std::invalid_argument);
}

TEST(CurrencyTest, FromDoubleRoundsTheDecimalTheDoubleStandsFor) {
    struct Case {
        double grams;
        TRounding rounding;
        int64_t raw;
    } cases[] = {
        // 5597.33015 is held in binary as 5597.330149999...; it is still a tie.
        {5597.33015, kHalfEven, 55973302},
        {5597.33025, kHalfEven, 55973302},
        {5597.33025, kHalfAway, 55973303},
        {-5597.33015, kHalfEven, -55973302},
        {-5597.33025, kHalfEven, -55973302},
        {-5597.33025, kHalfAway, -55973303},
        {0.00015, kHalfEven, 2},
        {0.00005, kHalfEven, 0},
        {0.00005, kHalfAway, 1},
        {5597.33019, kTowardZero, 55973301},
        {-5597.33019, kTowardZero, -55973301},
        {5597.33011, kUp, 55973302},
        {-5597.33019, kUp, -55973301},
        {5597.33019, kDown, 55973301},
        {-5597.33011, kDown, -55973302},
        {123.4, kHalfEven, 1234000},
        {0.1 + 0.2, kHalfEven, 3000},
        {0.1 + 0.2, kUp, 3001},
        {1e-300, kUp, 1},
        {1e-300, kHalfEven, 0},
        {-1e-300, kDown, -1},
        {-0.0, kDown, 0},
        {1e14, kHalfEven, 1000000000000000000},
        {922337203685477.5, kHalfEven, 9223372036854775000},
        {-922337203685477.5, kHalfEven, -9223372036854775000},
    };
    for (const auto& c : cases) {
        const auto value = Currency::FromDouble(c.grams, c.rounding);
        ASSERT_TRUE(value.has_value()) << c.grams;
        EXPECT_EQ(value->Raw(), c.raw) << c.grams << " rounding " << int(c.rounding);
    }
}

TEST(CurrencyTest, FromDoubleGivesThePoundReadingOfTheScale) {
    // 12.34 lb as the scale decoder computes it: N / divisor × 453.5924.
    const double grams = 1234 / std::pow(10.0, 3 - 1) * 453.5924;
    const auto value = Currency::FromDouble(grams, kHalfEven);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->Raw(), 55973302);
    EXPECT_EQ(FormatCurrency(*value, 4), QStringLiteral("5597.3302"));
}

TEST(CurrencyTest, FromDoubleRefusesWhatDoesNotFit) {
    for (double grams : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), 922337203685477.625,
                         -922337203685477.625, 1e15, -1e15, 1e300, -1e300})
        EXPECT_FALSE(Currency::FromDouble(grams, kHalfEven).has_value()) << grams;
}

TEST(CurrencyTest, RoundToEachMode) {
    struct Case {
        int64_t raw;
        int decimals;
        TRounding rounding;
        int64_t expected;
    } cases[] = {
        {12500, 0, kHalfEven, 10000}, // 1.25 → 1
        {15000, 0, kHalfEven, 20000}, // 1.5 → 2
        {25000, 0, kHalfEven, 20000}, // 2.5 → 2
        {-25000, 0, kHalfEven, -20000},
        {-35000, 0, kHalfEven, -40000},
        {25000, 0, kHalfAway, 30000},
        {-25000, 0, kHalfAway, -30000},
        {24999, 0, kHalfAway, 20000},
        {19999, 0, kTowardZero, 10000},
        {-19999, 0, kTowardZero, -10000},
        {10001, 0, kUp, 20000},
        {-19999, 0, kUp, -10000},
        {19999, 0, kDown, 10000},
        {-10001, 0, kDown, -20000},
        {20000, 0, kUp, 20000},
        {-20000, 0, kDown, -20000},
        {12345, 1, kHalfEven, 12000},
        {12350, 2, kHalfEven, 12400},
        {12450, 2, kHalfEven, 12400},
        {12345, 3, kHalfEven, 12340},
        {12345, 3, kHalfAway, 12350},
        {-12345, 3, kUp, -12340},
        {12345, 4, kUp, 12345},
        {std::numeric_limits<int64_t>::min(), 0, kUp, -922337203685477 * 10000},
        {std::numeric_limits<int64_t>::max(), 0, kDown, 922337203685477 * 10000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raw(c.raw).RoundTo(c.decimals, c.rounding).Raw(), c.expected)
            << c.raw << " to " << c.decimals << " rounding " << int(c.rounding);

    EXPECT_THROW(Currency::Max().RoundTo(0, kUp), std::overflow_error);
    EXPECT_THROW(Currency::Min().RoundTo(0, kDown), std::overflow_error);
    EXPECT_THROW(Raw(1).RoundTo(5, kUp), std::invalid_argument);
}

TEST(CurrencyTest, MulEachMode) {
    struct Case {
        int64_t a;
        int64_t b;
        TRounding rounding;
        int64_t expected;
    } cases[] = {
        // 100 g × 1.09
        {1000000, 10900, kHalfEven, 1090000},
        // 0.0001 × 0.5 = 0.00005: a tie at the eighth decimal
        {1, 5000, kHalfEven, 0},
        {3, 5000, kHalfEven, 2},
        {1, 5000, kHalfAway, 1},
        {-1, 5000, kHalfEven, 0},
        {-3, 5000, kHalfEven, -2},
        {-1, 5000, kHalfAway, -1},
        {1, 5000, kTowardZero, 0},
        {-3, 5000, kTowardZero, -1},
        {1, 1, kUp, 1},
        {-1, 1, kUp, 0},
        {1, 1, kDown, 0},
        {-1, 1, kDown, -1},
        // 123.4567 × 1.0987 = 135.64187629
        {1234567, 10987, kHalfEven, 1356419},
        {1234567, 10987, kTowardZero, 1356418},
        {-1234567, 10987, kUp, -1356418},
        // the intermediate exceeds 64 bits
        {900000000000000000, 10000, kHalfEven, 900000000000000000},
        {std::numeric_limits<int64_t>::min(), 10000, kHalfEven,
         std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<int64_t>::min(), 5000, kHalfEven,
         std::numeric_limits<int64_t>::min() / 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raw(c.a).Mul(Raw(c.b), c.rounding).Raw(), c.expected)
            << c.a << " x " << c.b << " rounding " << int(c.rounding);

    EXPECT_THROW(Currency::Max().Mul(Currency::FromGrams(2), kHalfEven), std::overflow_error);
    EXPECT_THROW(Currency::Min().Mul(Currency::FromGrams(-1), kHalfEven), std::overflow_error);
}

TEST(CurrencyTest, ParsedValuesFormatBack) {
    for (const char16_t* text : {u"0.0", u"1234567.3", u"-0.1", u"922337203685477.5807",
                                 u"-922337203685477.5808", u"0.0001"}) {
        const QString s = QString::fromUtf16(text);
        const auto value = ParseCurrency(s);
        ASSERT_TRUE(value.has_value()) << s.toStdString();
        const int decimals = int(s.size() - s.indexOf(u'.') - 1);
        EXPECT_EQ(FormatCurrency(*value, decimals), s);
    }
}

} // namespace
