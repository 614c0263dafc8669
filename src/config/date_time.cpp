#include "config/date_time.h"

#include <algorithm>
#include <utility>

namespace {

QString Pad(int value, int width) {
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

// Reads `count` ASCII digits at `pos`; -1 when any of them is something else.
int Digits(QStringView text, qsizetype pos, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

constexpr qsizetype kDateLength = 10; // yyyy-mm-dd
constexpr qsizetype kTimeLength = 8;  // hh:nn:ss

TSystemClock g_systemClock;
std::atomic<TClock*> g_clock{nullptr}; // nullptr: the system clock

} // namespace

QString FormatDate(const QDate& date) {
    if (!date.isValid())
        return QString();
    return Pad(date.year(), 4) + u'-' + Pad(date.month(), 2) + u'-' + Pad(date.day(), 2);
}

QString FormatTime(const QTime& time) {
    if (!time.isValid())
        return QString();
    return Pad(time.hour(), 2) + u':' + Pad(time.minute(), 2) + u':' + Pad(time.second(), 2);
}

QString FormatDateTime(const QDateTime& dt) {
    if (!dt.isValid())
        return QString();
    return FormatDate(dt.date()) + u' ' + FormatTime(dt.time());
}

QString FormatDateTimeMs(const QDateTime& dt) {
    if (!dt.isValid())
        return QString();
    return FormatDateTime(dt) + u'.' + Pad(dt.time().msec(), 3);
}

std::optional<QDate> ParseDate(QStringView text) {
    if (text.size() != kDateLength || text[4] != u'-' || text[7] != u'-')
        return std::nullopt;
    const int y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
    if (y < 0 || m < 0 || d < 0)
        return std::nullopt;
    const QDate date(y, m, d);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

std::optional<QTime> ParseTime(QStringView text) {
    if (text.size() != kTimeLength || text[2] != u':' || text[5] != u':')
        return std::nullopt;
    const int h = Digits(text, 0, 2), n = Digits(text, 3, 2), s = Digits(text, 6, 2);
    if (h < 0 || n < 0 || s < 0 || !QTime::isValid(h, n, s))
        return std::nullopt;
    return QTime(h, n, s);
}

namespace {

// "yyyy-MM-dd hh:mm:ss" as its date and its wall-clock time.
std::optional<std::pair<QDate, QTime>> SplitDateTime(QStringView text) {
    if (text.size() != kDateLength + 1 + kTimeLength || text[kDateLength] != u' ')
        return std::nullopt;
    const auto date = ParseDate(text.first(kDateLength));
    const auto time = ParseTime(text.sliced(kDateLength + 1));
    if (!date || !time)
        return std::nullopt;
    return std::pair{*date, *time};
}

} // namespace

std::optional<QDateTime> ParseDateTime(QStringView text) {
    const auto parts = SplitDateTime(text);
    if (!parts)
        return std::nullopt;
    return LocalDateTime(parts->first, parts->second);
}

QDateTime LocalDateTime(QDate date, QTime time) {
    const QDateTime dt(date, time);
    if (dt.isValid() && dt.date() == date && dt.time() == time)
        return dt;
    // A wall-clock time that a daylight-saving jump skips: a record written then (a clock set
    // by hand, a zone changed since) keeps its text, read with the offset in force just
    // before the jump. Whichever offset a first guess hits, one step further gives the other
    // one; the earlier offset is the smaller.
    const qint64 wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    auto offsetAt = [](qint64 secs) {
        return QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime).offsetFromUtc();
    };
    const int first = offsetAt(wall - offsetAt(wall));
    const int second = offsetAt(wall - first);
    return QDateTime(date, time, Qt::OffsetFromUTC, std::min(first, second));
}

QDateTime TLocalTimes::At(QDate date, QTime time) {
    if (date != date_ || time.hour() != hour_) {
        date_ = date;
        hour_ = time.hour();
        const QTime start(hour_, 0);
        const QDateTime local(date, start);
        exact_ = local.isValid() && local.date() == date && local.time() == start &&
                 QDateTime(date, QTime(hour_, 59, 59)).offsetFromUtc() == local.offsetFromUtc();
        offset_ = local.offsetFromUtc();
    }
    if (!exact_)
        return LocalDateTime(date, time);
    return QDateTime(date, time, Qt::OffsetFromUTC, offset_);
}

std::optional<QDateTime> TLocalTimes::Parse(QStringView text) {
    const auto parts = SplitDateTime(text);
    if (!parts)
        return std::nullopt;
    return At(parts->first, parts->second);
}

QDateTime TSystemClock::Now() const {
    return QDateTime::currentDateTime();
}

TManualClock::TManualClock(const QDateTime& start) : msecs_(start.toMSecsSinceEpoch()) {}

QDateTime TManualClock::Now() const {
    return QDateTime::fromMSecsSinceEpoch(msecs_.load(), Qt::LocalTime);
}

void TManualClock::Set(const QDateTime& now) {
    msecs_.store(now.toMSecsSinceEpoch());
}

void TManualClock::AdvanceMs(qint64 ms) {
    msecs_.fetch_add(ms);
}

TClock& Clock() {
    TClock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? *clock : g_systemClock;
}

TClock* SetClock(TClock* clock) {
    TClock* previous =
        g_clock.exchange(clock == &g_systemClock ? nullptr : clock, std::memory_order_acq_rel);
    return previous ? previous : &g_systemClock;
}
