// One bobbin of the partitioned weighing, as its journal keeps it.
#pragma once

#include "config/currency.h"
#include "config/date_time.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <optional>

// The lot and twist a record's row in the shared table was queued with.
struct TRowLot {
    QString CyNo;
    QString CyDir;
};

// One weighed bobbin. GrossW holds the net weight (reading minus tube).
struct TWeightRec {
    QString RuleName;
    QString CyClass;        // "A" or "B"
    QString ProductMachine; // without "BF"
    QDate ProductDate;
    Currency GrossW;
    Currency TareW;
    QDateTime WeighingTime;
    QString Weighter; // not kept in the file
    // A production date or time of weighing in the file that reads in no form (or is missing)
    // is left invalid, never taken as another day, and its text is kept here: written back,
    // exported and shown as it was.
    QString ProductDateAsRead;
    QString WeighingTimeAsRead;
    // Kept with the weigher in the side log only: a row queued again after a crash is the
    // statement first queued, whatever became of the rule since.
    std::optional<TRowLot> RowLot;
};

// The production date and the time of weighing as texts ("yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss"),
// or the texts of the file that did not read.
inline QString ProductDateText(const TWeightRec& r) {
    return r.ProductDate.isValid() ? FormatDate(r.ProductDate) : r.ProductDateAsRead;
}
inline QString WeighingTimeText(const TWeightRec& r) {
    return r.WeighingTime.isValid() ? FormatDateTime(r.WeighingTime) : r.WeighingTimeAsRead;
}
