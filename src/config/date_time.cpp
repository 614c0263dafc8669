#include "config/date_time.h"

#include <algorithm>
#include <utility>

namespace {

QString Pad(int value, int width) {
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

// A reader of the forms ParseDate and ParseTime admit, one field after the other.
class TScan {
public:
    explicit TScan(QStringView text) : t_(text) {}

    // `min` to `max` ASCII digits; -1 when fewer are there.
    int Number(int min, int max) {
        int value = 0, n = 0;
        while (n < max && pos_ < t_.size() && t_[pos_] >= u'0' && t_[pos_] <= u'9') {
            value = value * 10 + (t_[pos_].unicode() - u'0');
            ++pos_;
            ++n;
        }
        return n >= min ? value : -1;
    }
    bool Char(char16_t c) {
        if (pos_ >= t_.size() || t_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }
    // At least one blank.
    bool Blanks() {
        const qsizetype start = pos_;
        while (pos_ < t_.size() && t_[pos_].isSpace())
            ++pos_;
        return pos_ > start;
    }
    bool AtEnd() const { return pos_ == t_.size(); }

    std::optional<QDate> Date() {
        const int y = Number(4, 4);
        if (y < 0 || !Char(u'-'))
            return std::nullopt;
        const int m = Number(1, 2);
        if (m < 0 || !Char(u'-'))
            return std::nullopt;
        const int d = Number(1, 2);
        if (d < 0 || !QDate::isValid(y, m, d))
            return std::nullopt;
        return QDate(y, m, d);
    }
    std::optional<QTime> Time() {
        const int h = Number(1, 2);
        if (h < 0 || !Char(u':'))
            return std::nullopt;
        const int n = Number(1, 2);
        if (n < 0)
            return std::nullopt;
        int s = 0;
        if (Char(u':') && (s = Number(1, 2)) < 0)
            return std::nullopt;
        if (!QTime::isValid(h, n, s))
            return std::nullopt;
        return QTime(h, n, s);
    }

private:
    QStringView t_;
    qsizetype pos_ = 0;
};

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
    TScan scan(text.trimmed());
    const auto date = scan.Date();
    if (!date || !scan.AtEnd())
        return std::nullopt;
    return date;
}

std::optional<QTime> ParseTime(QStringView text) {
    TScan scan(text.trimmed());
    const auto time = scan.Time();
    if (!time || !scan.AtEnd())
        return std::nullopt;
    return time;
}

namespace {

// A date-time as its date and its wall-clock time.
std::optional<std::pair<QDate, QTime>> SplitDateTime(QStringView text) {
    TScan scan(text.trimmed());
    const auto date = scan.Date();
    if (!date)
        return std::nullopt;
    if (scan.AtEnd())
        return std::pair{*date, QTime(0, 0)};
    if (!scan.Blanks())
        return std::nullopt;
    const auto time = scan.Time();
    if (!time || !scan.AtEnd())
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
