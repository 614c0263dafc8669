#include "data/production_data.h"

#include "data/bf_machine.h"
#include "data/trans_query.h"

#include "db_test_support.h"

#include <QSqlQuery>

namespace {

// Both reference schemas with a few machines, technologies and plans of one day.
class ProductionData : public TBothConnectionsTest {
protected:
    QStringList Read(const QDate& date, const QString& filter) {
        QStringList out;
        ReadProductionRows(Erp, date, filter, [&out](const TProductionRow& r) {
            out << QStringList{r.MachineNum, r.CyNo, r.CyDir, r.TubeSpec, r.TubeColor}.join(u'|');
        });
        return out;
    }

    const QDate Day{2026, 5, 4};
};

TEST_F(ProductionData, PlanRowsBecomeOneRowPerMachineLotAndTwist) {
    Exec(Erp, "insert into ct_machine(id, number, type) values (1, 105, 'WF120'), "
              "(2, 101, 'WF120'), (3, 102, 'WF120'), (4, 103, 'WF120'), (5, 104, 'WF120'), "
              "(6, 201, 'WF120')");
    Exec(Erp, R"(insert into ct_technology(id, batch_num, parameters_json) values
        (1, 'SGL', '{"p302":"0","p294":"1","p28":"S1","p29":"白1","p300":"2","p297":"S2","p299":"蓝2"}'),
        (2, 'DBL', '{"p302":"1","p294":"2","p28":"D1","p29":"黄1","p300":"1","p297":"D2","p299":"灰2"}'),
        (3, 'DBL2', '{"p302":"1","p28":"","p29":"","p297":"E2","p299":"绿2"}'),
        (4, 'TWO', '{"p302":1,"p28":"T1","p29":"红1","p297":"T2","p299":"紫2"}'))");
    Exec(Erp, "insert into ct_plan(id, date_time) values (1, '2026-05-04'), (2, '2026-05-03')");
    Exec(Erp, "insert into ct_plan_detail(plan_id, machine_id, plan_action_technology_id, "
              "up_nian, down_nian) values "
              "(1, 2, 1, 1, 2), "    // BF101 single, S and Z: two rows
              "(1, 3, 1, 1, 1), "    // BF102 single, S and S: one row
              "(1, 4, 2, 2, 1), "    // BF103 double, Z: the first covering's tube
              "(1, 5, 3, 1, 2), "    // BF104 double without a first tube: the second's
              "(1, 1, 1, 3, NULL), " // BF105 single, no twist: no tube
              "(1, 6, 1, 1, 2), "    // BF201 another workshop
              "(2, 3, 2, 2, 2)");    // BF102 on another day
    const QStringList rows =
        Read(Day, QStringLiteral(R"("BF101", "BF102", "BF103", "BF104", "BF105")"));
    EXPECT_EQ(rows, (QStringList{
                        QStringLiteral("BF101|SGL|S|S1|白1"),
                        QStringLiteral("BF101|SGL|Z|S2|蓝2"),
                        QStringLiteral("BF102|SGL|S|S1|白1"),
                        QStringLiteral("BF103|DBL|Z|D1|黄1"),
                        QStringLiteral("BF104|DBL2|S|E2|绿2"),
                        QStringLiteral("BF105|SGL|无||"),
                    }));
    // A day without a plan gives nothing; so does a workshop without machines.
    EXPECT_TRUE(Read(Day.addDays(1), QStringLiteral(R"("BF101")")).isEmpty());
    EXPECT_TRUE(Read(Day, QString()).isEmpty());
}

TEST_F(ProductionData, MachineFilterTakesWholeWorkshopLevelsAndEscapesEveryNumber) {
    Exec(Db, R"(insert into machines(machine_num, machine_class, machine_position, disp_ord) values
        ('BF101', '包覆机', '一车间', 1),
        ('BF701', '包覆机', '岚峪.七车间', 2),
        ('BF801', '包覆机', '岚峪.八车间', 3),
        ('BF1") or ("1"="1', '包覆机', '一车间', 4),
        ('BF9\\"', '包覆机', '一车间', 5),
        ('BF8":x', '包覆机', '九车间', 8),
        ('BF102', '包覆机', '一车间二', 6),
        ('JT01', '加弹机', '一车间', 7))");
    Exec(Erp, "insert into ct_machine(id, number, type) values (1, 101, 'WF'), (2, 102, 'WF')");
    Exec(Erp,
         R"(insert into ct_technology(id, batch_num, parameters_json) values (1, 'L1', '{}'))");
    Exec(Erp, "insert into ct_plan(id, date_time) values (1, '2026-05-04')");
    Exec(Erp, "insert into ct_plan_detail(plan_id, machine_id, plan_action_technology_id, "
              "up_nian, down_nian) values (1, 1, 1, 1, 1), (1, 2, 1, 1, 1)");
    TBFMachines machines(Db, Erp);

    struct {
        const char* path;
        const char* filter;
    } cases[] = {
        {"一车间", R"("BF101", "BF1"") or (""1""=""1", "BF9\\""")"},
        {"岚峪", R"("BF701", "BF801")"},
        {"岚峪.七车间", R"("BF701")"},
        {"岚", ""},
        {"一车间二", R"("BF102")"},
        {"九车间", R"("BF8"":x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MachineFilterOf(machines, QString::fromUtf8(c.path)),
                  QString::fromUtf8(c.filter));
    }
    // Whatever a number holds stays a value of the list: only BF101 of 一车间 is planned.
    EXPECT_EQ(Read(Day, MachineFilterOf(machines, QStringLiteral("一车间"))),
              QStringList{QStringLiteral("BF101|L1|S||")});
    EXPECT_TRUE(Read(Day, MachineFilterOf(machines, QStringLiteral("九车间"))).isEmpty());
}

} // namespace
