/*
 * Turns one weighing row into the text of an insert statement and passes it to the background
 * writer, whose ticket goes back to the caller.
 */
#include "data/weight_rec_insert.h"

#include "config/date_time.h"
#include "data/background_db.h"
#include "data/sql_literal.h"

namespace {

// The placeholder names must match those set in WeightRecInsertSQL, so a new column needs a change
// in both places.
const QString kInsertWeightRecSQL = QStringLiteral(
    "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, tube_w, "
    "weighter, rec_time) values(:cy_no, :cy_dir, :product_date, :machine_num, :gross_w, "
    ":tube_w, :weighter, :rec_time)");

} // namespace

QString WeightRecInsertSQL(const TWeightRecRow& row) {
    // One decimal, as the files and the database keep weights.
    TSQLParams params;
    params.Text(QStringLiteral("cy_no"), row.CyNo)
        .Text(QStringLiteral("cy_dir"), row.CyDir)
        .Text(QStringLiteral("product_date"), FormatDate(row.ProductDate))
        .Text(QStringLiteral("machine_num"), row.MachineNum)
        .Number(QStringLiteral("gross_w"), FormatCurrency(row.GrossWeight, 1))
        .Number(QStringLiteral("tube_w"), FormatCurrency(row.TubeWeight, 1))
        .Text(QStringLiteral("weighter"), row.Weighter)
        .Text(QStringLiteral("rec_time"), FormatDateTime(row.RecTime));
    return FinishSQL(kInsertWeightRecSQL, params);
}

qint64 QueueWeightRecInsert(const TWeightRecRow& row, bool sync) {
    // With sync false the statement may not be durable yet when the ticket returns; an exception
    // from the writer passes through to the caller.
    return BackgroundDB().AddSQL(WeightRecInsertSQL(row), sync);
}
