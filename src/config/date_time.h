// Dates and times as the program writes them, and the one clock it asks for the time.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTime>

#include <atomic>
#include <optional>

QString FormatDate(const QDate& date);         // "yyyy-mm-dd"
QString FormatTime(const QTime& time);         // "hh:nn:ss" (24 hours)
QString FormatDateTime(const QDateTime& dt);   // "yyyy-mm-dd hh:nn:ss"
QString FormatDateTimeMs(const QDateTime& dt); // "yyyy-mm-dd hh:nn:ss.zzz"

// The forms the program's dates and times are read in: year-month-day with "-" (a four-digit
// year, month and day of one or two digits), hours and minutes with ":" and the seconds
// optional (one or two digits each), blanks around the value, and a real calendar date /
// time of day. So "2019-6-1", "2019-06-01 8:15" and "2019-06-01 08:15:00" all read; a
// two-digit year, other separators, a "T" or fractions of a second give std::nullopt.
std::optional<QDate> ParseDate(QStringView text);
std::optional<QTime> ParseTime(QStringView text);
// A date, then blanks and a time; a date alone is its midnight. A wall-clock time that a
// daylight-saving jump skips still reads, as the time written: with the offset from UTC in
// force before the jump.
std::optional<QDateTime> ParseDateTime(QStringView text);
// The local date-time of that wall-clock time, skipped ones as ParseDateTime reads them.
QDateTime LocalDateTime(QDate date, QTime time);

// Local times of the record files, read fast. Building a local date-time asks the C library
// for the time zone, which looks at the zone file on every call; within an hour that no
// clock change touches every time has the offset of the hour's start, so that is asked once
// per hour and the times carry it as a fixed offset (the same moment and the same wall-clock
// time). An hour a change touches is left to LocalDateTime.
class TLocalTimes {
public:
    QDateTime At(QDate date, QTime time);
    // ParseDateTime, the same way.
    std::optional<QDateTime> Parse(QStringView text);

private:
    QDate date_;
    int hour_ = -1;
    int offset_ = 0;
    bool exact_ = false;
};

// The program's time source. Everything that asks for "now" or "today" goes through
// Clock(); tests install a TManualClock.
class TClock {
public:
    virtual ~TClock() = default;
    virtual QDateTime Now() const = 0; // local time
    QDate Today() const { return Now().date(); }
};

class TSystemClock : public TClock {
public:
    QDateTime Now() const override;
};

// A clock that stands still until it is set or advanced. Thread-safe.
class TManualClock : public TClock {
public:
    explicit TManualClock(const QDateTime& start);
    QDateTime Now() const override;
    void Set(const QDateTime& now);
    void AdvanceMs(qint64 ms);

private:
    mutable std::atomic<qint64> msecs_;
};

TClock& Clock();
// Installs a clock (nullptr restores the system clock); returns the one it replaces.
// The caller keeps ownership.
TClock* SetClock(TClock* clock);
