// One bobbin of the partitioned weighing, as its journal keeps it.
#pragma once

#include "config/currency.h"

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
    // Kept with the weigher in the side log only: a row queued again after a crash is the
    // statement first queued, whatever became of the rule since.
    std::optional<TRowLot> RowLot;
};

// The day a production date that does not read is taken as.
inline const QDate kDayZero = QDate(1899, 12, 30);
