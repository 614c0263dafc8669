// The production plan of one day for the covering machines of one workshop, read from the
// production database, and the rows of the tube weight register built from it: one row per
// machine, lot and twist.
#pragma once

#include <QDate>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class TBFMachines;

// One register row as the production plan gives it (the weights are added by the register).
struct TProductionRow {
    QString MachineNum; // "BF" and digits
    QString CyNo;       // covered-yarn lot
    QString CyDir;      // "S", "Z" or "无"
    QString TubeSpec;
    QString TubeColor;
};

// One result row of the production statement, as far as the rows are built from it.
struct TProductionPlanRow {
    QString MachineNum, CyNo, DoubleCovered, DirUpper, DirLower;
    QString TubeSpec1, TubeColor1, TubeSpec2, TubeColor2;
};

// The statement on the production database; "%s" is the machine filter, product_date is
// bound as a date.
extern const QString kProductionSQL;

// Whether a machine at `position` belongs to the workshop `path` (levels joined by ".",
// "岚峪.七车间"): the workshop itself or one beneath it.
bool PositionInWorkshop(const QString& position, const QString& path);

// The machines of the registry under the workshop `path`, each number as a MySQL string
// literal in double quotes (escaped as the client library does, except that a double quote
// is doubled), joined by ", "; empty when no machine matches. Goes unchanged inside
// "in (…)".
QString MachineFilterOf(const TBFMachines& machines, const QString& path);

// The one or two register rows of a result row: double-covered lots give one row with the
// first covering's tube (the second's where the first is empty); single-covered lots give
// the upper twist's row and, when the lower twist differs, a second one.
void BuildProductionRows(const TProductionPlanRow& plan,
                         const std::function<void(const TProductionRow&)>& add);

// Runs the statement for `date` and `filter` on `erpDb` and hands over the rows in the
// statement's order (by machine number). Database errors throw EDatabaseError; the rows
// handed over before stay with the caller. An empty filter gives no rows.
void ReadProductionRows(const QSqlDatabase& erpDb, const QDate& date, const QString& filter,
                        const std::function<void(const TProductionRow&)>& add);
