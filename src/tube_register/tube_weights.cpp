#include "tube_register/tube_weights.h"

#include "data/dm.h"
#include "data/trans_query.h"

#include <algorithm>

namespace {

std::optional<Currency> WeightOf(const QVariant& value) {
    if (value.isNull())
        return std::nullopt;
    return ParseCurrency(value.toString().trimmed());
}

} // namespace

std::vector<TTubeWeightRow> ReadTubeWeights(const QDate& productDate,
                                            const QString& machineFilter) {
    std::vector<TTubeWeightRow> rows;
    if (machineFilter.isEmpty())
        return rows;
    TSQLQueryEx q(fmDM().AppDB());
    q.SetSQL(QStringLiteral("select machine_num, cy_no, cy_dir, tube_spec, tube_color, "
                            "tube_weight_min, tube_weight_max from cy_tube_weights "
                            "where product_date=:product_date") +
             QStringLiteral(" and machine_num in (") + machineFilter + QStringLiteral(")") +
             QStringLiteral(" order by machine_num, cy_dir"));
    q.SetParam(QStringLiteral("product_date"), productDate);
    q.Open();
    while (q.Next())
        rows.push_back({q.Value(0).toString(), q.Value(1).toString(), q.Value(2).toString(),
                        q.Value(3).toString(), q.Value(4).toString(), WeightOf(q.Value(5)),
                        WeightOf(q.Value(6))});
    return rows;
}

void ReplaceTubeWeights(const QDate& productDate, const QString& machineFilter,
                        const std::vector<TTubeWeightRow>& rows) {
    // The query's own transaction spans the delete and every insert.
    TSQLQueryEx q(fmDM().AppDB());
    if (!machineFilter.isEmpty()) {
        q.SetSQL(QStringLiteral("delete from cy_tube_weights where "
                                "(product_date=:product_date) and (machine_num in (") +
                 machineFilter + QStringLiteral("))"));
        q.SetParam(QStringLiteral("product_date"), productDate);
        q.ExecSQL();
    }
    std::vector<const TTubeWeightRow*> stored;
    for (const TTubeWeightRow& row : rows)
        if (row.Min && row.Max)
            stored.push_back(&row);
    // The rows go in groups of one multi-row insert each: a statement per row would cost a
    // round trip per row, which a workshop of hundreds of machines feels.
    constexpr size_t kRowsPerInsert = 50;
    for (size_t first = 0; first < stored.size(); first += kRowsPerInsert) {
        const size_t last = std::min(stored.size(), first + kRowsPerInsert);
        QString sql =
            QStringLiteral("insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, "
                           "tube_spec, tube_color, tube_weight_min, tube_weight_max) values");
        for (size_t i = first; i < last; ++i)
            sql += QStringLiteral("%1(:product_date, :machine_num_%2, :cy_no_%2, :cy_dir_%2, "
                                  ":tube_spec_%2, :tube_color_%2, :tube_weight_min_%2, "
                                  ":tube_weight_max_%2)")
                       .arg(i == first ? u"" : u", ")
                       .arg(i - first);
        q.SetSQL(sql);
        q.SetParam(QStringLiteral("product_date"), productDate);
        for (size_t i = first; i < last; ++i) {
            const TTubeWeightRow& row = *stored[i];
            const QString n = QString::number(i - first);
            q.SetParam(QStringLiteral("machine_num_") + n, row.MachineNum);
            q.SetParam(QStringLiteral("cy_no_") + n, row.CyNo);
            q.SetParam(QStringLiteral("cy_dir_") + n, row.CyDir);
            q.SetParam(QStringLiteral("tube_spec_") + n, row.TubeSpec);
            q.SetParam(QStringLiteral("tube_color_") + n, row.TubeColor);
            q.SetParam(QStringLiteral("tube_weight_min_") + n,
                       FormatCurrency(std::min(*row.Min, *row.Max), 4));
            q.SetParam(QStringLiteral("tube_weight_max_") + n,
                       FormatCurrency(std::max(*row.Min, *row.Max), 4));
        }
        q.ExecSQL();
    }
    q.Commit();
}
