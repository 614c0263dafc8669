#include "config/date_time.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::string Std(QStringView text) {
    return text.toString().toStdString();
}

TEST(DateTimeTest, FormatsZeroPadded) {
    const QDateTime dt(QDate(2026, 2, 3), QTime(4, 5, 6, 7));
    EXPECT_EQ(FormatDate(dt.date()), QStringLiteral("2026-02-03"));
    EXPECT_EQ(FormatTime(dt.time()), QStringLiteral("04:05:06"));
    EXPECT_EQ(FormatDateTime(dt), QStringLiteral("2026-02-03 04:05:06"));
    EXPECT_EQ(FormatDateTimeMs(dt), QStringLiteral("2026-02-03 04:05:06.007"));
    EXPECT_EQ(FormatTime(QTime(23, 59, 59, 999)), QStringLiteral("23:59:59"));
    EXPECT_EQ(FormatDate(QDate(987, 12, 31)), QStringLiteral("0987-12-31"));
    EXPECT_EQ(FormatDate(QDate()), QString());
    EXPECT_EQ(FormatDateTime(QDateTime()), QString());
}

TEST(DateTimeTest, ParsesTheWrittenForms) {
    EXPECT_EQ(ParseDate(u"2026-02-03"), QDate(2026, 2, 3));
    EXPECT_EQ(ParseDate(u"2024-02-29"), QDate(2024, 2, 29));
    EXPECT_EQ(ParseDate(u"0987-12-31"), QDate(987, 12, 31));
    EXPECT_EQ(ParseTime(u"00:00:00"), QTime(0, 0, 0));
    EXPECT_EQ(ParseTime(u"23:59:59"), QTime(23, 59, 59));
    EXPECT_EQ(ParseDateTime(u"2026-02-03 04:05:06"), QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6)));

    const QDateTime dt(QDate(2026, 12, 31), QTime(13, 14, 15));
    EXPECT_EQ(ParseDateTime(FormatDateTime(dt)), dt);
}

// Dates and times typed by hand or written by other programs: fields without leading zeros,
// minutes without seconds, blanks around the value, a date alone for a date-time.
TEST(DateTimeTest, ReadsTheFormsOfYearMonthDayAndHoursMinutes) {
    const struct {
        const char16_t* text;
        QDate date;
        QTime time; // the time of day: a date alone gives midnight
        bool dateAlone;
    } dateTimes[] = {
        {u"2019-6-1", QDate(2019, 6, 1), QTime(0, 0), true},
        {u"2019-06-1", QDate(2019, 6, 1), QTime(0, 0), true},
        {u"2019-6-01", QDate(2019, 6, 1), QTime(0, 0), true},
        {u" 2019-12-31 ", QDate(2019, 12, 31), QTime(0, 0), true},
        {u"2019-6-1 8:15:00", QDate(2019, 6, 1), QTime(8, 15), false},
        {u"2019-06-01 08:15", QDate(2019, 6, 1), QTime(8, 15), false},
        {u"2019-06-01 8:5:7", QDate(2019, 6, 1), QTime(8, 5, 7), false},
        {u"2019-06-01 0:00", QDate(2019, 6, 1), QTime(0, 0), false},
        {u"2019-06-01 23:59:59", QDate(2019, 6, 1), QTime(23, 59, 59), false},
        {u"2019-06-01  08:15:00", QDate(2019, 6, 1), QTime(8, 15), false},
        {u"\t2019-06-01\t08:15:00 ", QDate(2019, 6, 1), QTime(8, 15), false},
        {u"2024-2-29 12:00", QDate(2024, 2, 29), QTime(12, 0), false},
    };
    for (const auto& c : dateTimes) {
        SCOPED_TRACE(Std(c.text));
        EXPECT_EQ(ParseDateTime(c.text), QDateTime(c.date, c.time));
        // A date reads no time.
        EXPECT_EQ(ParseDate(c.text), c.dateAlone ? std::optional(c.date) : std::nullopt);
    }

    const struct {
        const char16_t* text;
        QTime time;
    } times[] = {
        {u"8:15", QTime(8, 15)},    {u"8:15:00", QTime(8, 15)},  {u"08:5", QTime(8, 5)},
        {u"1:2:3", QTime(1, 2, 3)}, {u" 23:59 ", QTime(23, 59)},
    };
    for (const auto& c : times)
        EXPECT_EQ(ParseTime(c.text), c.time) << Std(c.text);
}

TEST(DateTimeTest, RejectsAnythingElse) {
    const char16_t* dates[] = {
        u"",
        u"2026-02-30",
        u"2025-02-29",
        u"2026-13-01",
        u"2026-00-10",
        u"2026-01-00",
        u"0000-01-01",
        u"2026-02-03x",
        u"2026/02/03",
        u"20260203",
        u"2026-0a-03",
        u"+026-02-03",
        u"-026-02-03",
        u"2026-+2-03",
        u"２０２６-02-03",
        u"26-2-3",
        u"126-2-3",
        u"20260-2-3",
        u"2026-002-03",
        u"2026-02-003",
        u"2026-2",
        u"2026-2-3-",
        u"2026--2-3",
        u"2026-02-03 04:05",
        u"2026 -02-03",
        u"2026-02 -03",
        u"3-2-2026",
    };
    for (const char16_t* text : dates)
        EXPECT_FALSE(ParseDate(text).has_value()) << Std(text);

    const char16_t* times[] = {
        u"",         u"24:00:00",     u"12:60:00",   u"12:00:60", u"01:02:3x",
        u"01-02-03", u"01:02:03.000", u"+1:02:03",   u"01:0x:03", u"8",
        u"8:",       u"8:15:",        u"8:15:00:00", u"123:00",   u"08:150",
        u"08 :15",   u"08: 15",       u"8:15 PM",    u"24:00",
    };
    for (const char16_t* text : times)
        EXPECT_FALSE(ParseTime(text).has_value()) << Std(text);

    const char16_t* dateTimes[] = {
        u"2026-02-03T04:05:06", u"2026-02-30 04:05:06",
        u"2026-02-03 24:00:00", u"2026-02-03 04:05:06.000",
        u"2026-02-0304:05:06",  u"04:05:06",
        u"2026-02-03 4",        u"2026-02-03 04:05:06 x",
        u"26-02-03 04:05:06",   u"2026-02-03 04:05:06:07",
        u"2026-02-03 04.05.06",
    };
    for (const char16_t* text : dateTimes)
        EXPECT_FALSE(ParseDateTime(text).has_value()) << Std(text);
}

// Restores the program's clock when the test ends, whatever happens.
class TClockGuard {
public:
    explicit TClockGuard(TClock* clock) : previous_(SetClock(clock)) {}
    ~TClockGuard() { SetClock(previous_); }

private:
    TClock* previous_;
};

TEST(DateTimeTest, ManualClockStandsStillUntilMoved) {
    const QDateTime start(QDate(2026, 3, 31), QTime(23, 59, 59, 500));
    TManualClock clock(start);
    TClockGuard guard(&clock);

    EXPECT_EQ(&Clock(), &clock);
    EXPECT_EQ(Clock().Now(), start);
    EXPECT_EQ(Clock().Now().timeSpec(), Qt::LocalTime);
    EXPECT_EQ(Clock().Today(), QDate(2026, 3, 31));

    clock.AdvanceMs(499);
    EXPECT_EQ(Clock().Today(), QDate(2026, 3, 31));
    clock.AdvanceMs(1);
    EXPECT_EQ(Clock().Now(), QDateTime(QDate(2026, 4, 1), QTime(0, 0)));
    EXPECT_EQ(Clock().Today(), QDate(2026, 4, 1));

    const QDateTime later(QDate(2027, 1, 2), QTime(3, 4, 5));
    clock.Set(later);
    EXPECT_EQ(Clock().Now(), later);
    clock.AdvanceMs(-1000);
    EXPECT_EQ(FormatDateTime(Clock().Now()), QStringLiteral("2027-01-02 03:04:04"));
}

TEST(DateTimeTest, SetClockSwapsAndRestores) {
    TManualClock first(QDateTime(QDate(2020, 1, 1), QTime(0, 0)));
    TManualClock second(QDateTime(QDate(2021, 1, 1), QTime(0, 0)));

    TClock* system = SetClock(&first);
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, &first);
    EXPECT_EQ(SetClock(&second), &first);
    EXPECT_EQ(Clock().Today(), QDate(2021, 1, 1));
    EXPECT_EQ(SetClock(nullptr), &second);

    // The system clock is back and tells the real time.
    EXPECT_EQ(&Clock(), system);
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime now = Clock().Now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, QDateTime::currentDateTime());
    EXPECT_EQ(SetClock(system), system);
    EXPECT_EQ(&Clock(), system);
}

TEST(DateTimeTest, ManualClockIsSafeFromSeveralThreads) {
    const QDateTime start(QDate(2026, 1, 1), QTime(0, 0));
    TManualClock clock(start);
    TClockGuard guard(&clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) {
                static_cast<TManualClock&>(Clock()).AdvanceMs(1);
                (void)Clock().Now();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Clock().Now(), start.addMSecs(40000));
}

} // namespace
