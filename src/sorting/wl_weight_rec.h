// One bobbin of the partitioned weighing, as its journal keeps it.
#pragma once

#include "config/currency.h"

#include <QDate>
#include <QDateTime>
#include <QString>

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
};

// The day a production date that does not read is taken as.
inline const QDate kDayZero = QDate(1899, 12, 30);
