#include "data/production_data.h"

#include "data/bf_machine.h"
#include "data/sql_literal.h"
#include "data/trans_query.h"

const QString kProductionSQL = QStringLiteral(
    "SELECT concat('BF', m.number) as machine_num\t, t.batch_num as cy_no\t, "
    "fnJsonValue(t.parameters_json, 'p302') as double_covered\t, case pd.up_nian when 1 then "
    "'S' when 2 then 'Z' else '无' end as p_cy_dir_upper\t, case pd.down_nian when 1 then 'S' "
    "when 2 then 'Z' else '无' end as p_cy_dir_lower\t, case fnJsonValue(t.parameters_json, "
    "'p294') when '1' then 'S' when '2' then 'Z' else '无' end as t_dir1\t, "
    "fnJsonValue(t.parameters_json, 'p28') as t_cy_tube_spec_1\t, "
    "fnJsonValue(t.parameters_json, 'p29') as t_cy_tube_color_1\t, case "
    "fnJsonValue(t.parameters_json, 'p300') when '1' then 'S' when '2' then 'Z' else '无' end "
    "as t_dir2\t, fnJsonValue(t.parameters_json, 'p297') as t_cy_tube_spec_2\t, "
    "fnJsonValue(t.parameters_json, 'p299') as t_cy_tube_color_2 from ct_machine m join "
    "ct_plan_detail pd on pd.machine_id=m.id join ct_plan p on p.id=pd.plan_id join "
    "ct_technology t on pd.plan_action_technology_id=t.id where (p.date_time=:product_date) "
    "and (concat('BF', m.number) in (%s)) order by m.number");

bool PositionInWorkshop(const QString& position, const QString& path) {
    // Whole levels only: "一车间" holds "一车间" and "一车间.甲班", not "一车间二".
    if (!position.startsWith(path))
        return false;
    return position.size() == path.size() || position.at(path.size()) == u'.';
}

QString MachineFilterOf(const TBFMachines& machines, const QString& path) {
    QString filter;
    for (int i = 0; i < machines.Count(); ++i) {
        const TBFMachine& m = machines.Items(i);
        if (!PositionInWorkshop(m.Position, path))
            continue;
        if (!filter.isEmpty())
            filter += QStringLiteral(", ");
        // A quote inside is doubled rather than backslash-escaped: the same value for the
        // server, and Qt's placeholder scan, which knows no backslash escapes, stays in step
        // with the server's reading and never takes ":x" inside a number for a parameter.
        QString literal = SqlStringLiteral(m.MachineNum, u'"');
        filter += u'"' +
                  literal.mid(1, literal.size() - 2)
                      .replace(QStringLiteral("\\\""), QStringLiteral("\"\"")) +
                  u'"';
    }
    return filter;
}

namespace {

// The tube of a single-covered lot for one twist: the first covering's for S, the second's
// for Z, none otherwise.
void TubeForDir(const TProductionPlanRow& plan, const QString& dir, QString& spec, QString& color) {
    if (dir == u"S") {
        spec = plan.TubeSpec1;
        color = plan.TubeColor1;
    } else if (dir == u"Z") {
        spec = plan.TubeSpec2;
        color = plan.TubeColor2;
    } else {
        spec.clear();
        color.clear();
    }
}

} // namespace

void BuildProductionRows(const TProductionPlanRow& plan,
                         const std::function<void(const TProductionRow&)>& add) {
    TProductionRow row{plan.MachineNum, plan.CyNo, plan.DirUpper, {}, {}};
    if (plan.DoubleCovered == u"1") {
        row.TubeSpec = plan.TubeSpec1.isEmpty() ? plan.TubeSpec2 : plan.TubeSpec1;
        row.TubeColor = plan.TubeColor1.isEmpty() ? plan.TubeColor2 : plan.TubeColor1;
        add(row);
        return;
    }
    TubeForDir(plan, plan.DirUpper, row.TubeSpec, row.TubeColor);
    add(row);
    if (plan.DirLower != plan.DirUpper) {
        row.CyDir = plan.DirLower;
        TubeForDir(plan, plan.DirLower, row.TubeSpec, row.TubeColor);
        add(row);
    }
}

void ReadProductionRows(const QSqlDatabase& erpDb, const QDate& date, const QString& filter,
                        const std::function<void(const TProductionRow&)>& add) {
    // "in ()" is no valid SQL; a workshop without machines simply has no plan.
    if (filter.isEmpty())
        return;
    TSQLQueryEx q(erpDb);
    q.SetSQL(QString(kProductionSQL).replace(QStringLiteral("%s"), filter));
    q.SetParam(QStringLiteral("product_date"), date);
    q.Open();
    while (q.Next()) {
        TProductionPlanRow plan;
        plan.MachineNum = q.Value(0).toString();
        plan.CyNo = q.Value(1).toString();
        plan.DoubleCovered = q.Value(2).toString();
        plan.DirUpper = q.Value(3).toString();
        plan.DirLower = q.Value(4).toString();
        plan.TubeSpec1 = q.Value(6).toString();
        plan.TubeColor1 = q.Value(7).toString();
        plan.TubeSpec2 = q.Value(9).toString();
        plan.TubeColor2 = q.Value(10).toString();
        BuildProductionRows(plan, add);
    }
}
