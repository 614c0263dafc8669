// One weighed bobbin into the shared table of weighing records (warp-yarn groups and the
// partition journal alike), through the background writer.
#pragma once

#include "config/currency.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>

struct TWeightRecRow {
    QString CyNo;
    QString CyDir;
    QDate ProductDate;
    QString MachineNum;
    Currency GrossWeight;
    Currency TubeWeight;
    QString Weighter;
    QDateTime RecTime;
};

// The finished insert statement of the row.
QString WeightRecInsertSQL(const TWeightRecRow& row);
// Queues it, synced unless `sync` is false; returns the queue's ticket. Throws EBackgroundDB.
qint64 QueueWeightRecInsert(const TWeightRecRow& row, bool sync = true);
