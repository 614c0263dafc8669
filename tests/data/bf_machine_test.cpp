/*
 * Checks TBFMachines against two live databases: Db holds the application's machines table, Erp
 * the production table ct_machine. Each test seeds them with plain SQL and then constructs the
 * registry, whose constructor loads the known machines, inserts the ones only production has, and
 * throws on failure. Results are compared both in memory and in the table. Constructing it again
 * on the same databases plays the part of the program's next run.
 */
#include "data/bf_machine.h"

#include "data/trans_query.h"

#include "db_test_support.h"

#include <QSqlQuery>

namespace {

// The fixture's database holds the application schema, `ErpName` the production schema;
// both start without machines.
class MachineRegistry : public TBothConnectionsTest {
protected:
    struct Row {
        QString position, model, attr, note;
    };
    // Reads the table itself, so a test sees what was stored and not what the registry holds in
    // memory. A machine with no row of this class comes back with "<missing>" as its position,
    // which no real workshop matches; NULL columns become empty strings.
    Row AppRow(const QString& num) {
        QSqlQuery q(Db);
        q.prepare(QStringLiteral("select machine_position, machine_model, machine_attr, note "
                                 "from machines where machine_num=:n and machine_class='包覆机'"));
        q.bindValue(QStringLiteral(":n"), num);
        EXPECT_TRUE(q.exec());
        if (!q.next())
            return {QStringLiteral("<missing>"), {}, {}, {}};
        return {q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                q.value(3).toString()};
    }
    // Keeps the registry's order, so comparing the list checks sorting as well as content.
    static QStringList Nums(const TBFMachines& m) {
        QStringList out;
        for (int i = 0; i < m.Count(); ++i)
            out << m.Items(i).MachineNum;
        return out;
    }
};

TEST_F(MachineRegistry, NewProductionMachinesAreInsertedWithWorkshopModelAndSpindles) {
    // The same machine as production number 101, so only the other five below are new.
    Exec(Db, "insert into machines(machine_num, machine_class, machine_position, machine_model, "
             "machine_attr, disp_ord) values ('BF101', '包覆机', '一车间', '伟峰', "
             "'{\"spindle_count\":\"120\"}', 1)");
    Exec(Erp, "insert into ct_machine(number, type) values (101, 'WF120'), (305, 'WF120'), "
              "(201, 'SM096'), (701, 'WF144'), (905, 'SM48'), (88, 'WF120')");

    TBFMachines machines(Db, Erp);
    // The machine already stored comes first; the new ones follow in the order of the insert
    // above, not by number, which is why BF88 is last.
    EXPECT_EQ(Nums(machines), (QStringList{QStringLiteral("BF101"), QStringLiteral("BF305"),
                                           QStringLiteral("BF201"), QStringLiteral("BF701"),
                                           QStringLiteral("BF905"), QStringLiteral("BF88")}));
    // The first digit of a three-digit number picks the workshop: 305 gives 三车间. 905 and the
    // two-digit 88 match none and are left unassigned. The type splits into a prefix for the model
    // and the rest for the spindles: SM096 is stored as the text "096" but counts as 96.
    struct {
        const char* num;
        const char* position;
        const char* model;
        int spindles;
        const char* attr;
    } cases[] = {
        {"BF305", "三车间", "伟峰", 120, R"({"spindle_count":"120"})"},
        {"BF201", "二车间", "曼尼加图", 96, R"({"spindle_count":"096"})"},
        {"BF701", "岚峪.七车间", "伟峰", 144, R"({"spindle_count":"144"})"},
        {"BF905", "未分配车间", "曼尼加图", 48, R"({"spindle_count":"48"})"},
        {"BF88", "未分配车间", "伟峰", 120, R"({"spindle_count":"120"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.num);
        const TBFMachine* m = machines.FindByNum(QString::fromUtf8(c.num));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Position, QString::fromUtf8(c.position));
        EXPECT_EQ(m->Model, QString::fromUtf8(c.model));
        EXPECT_EQ(m->Spindles, c.spindles);
        Row row = AppRow(QString::fromUtf8(c.num));
        EXPECT_EQ(row.position, QString::fromUtf8(c.position));
        EXPECT_EQ(row.model, QString::fromUtf8(c.model));
        EXPECT_EQ(row.attr, QString::fromUtf8(c.attr));
        EXPECT_EQ(row.note, kMachineAddedNote);
    }
    // The lookup wants the exact number: neither another letter case nor the beginning of BF305
    // finds it.
    EXPECT_EQ(machines.FindByNum(QStringLiteral("bf305")), nullptr);
    EXPECT_EQ(machines.FindByNum(QStringLiteral("BF30")), nullptr);
    // The machine the application database already had keeps its row and gets no second.
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from machines where "
                                             "machine_num='BF101'"))
                  .toInt(),
              1);
    // AppRow gives an empty note for a missing row too; the count above has already ruled that
    // out.
    EXPECT_TRUE(AppRow(QStringLiteral("BF101")).note.isEmpty());

    // The next run loads them all from the application database and inserts nothing.
    TBFMachines again(Db, Erp);
    EXPECT_EQ(again.Count(), 6);
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from machines")).toInt(), 6);
    ASSERT_NE(again.FindByNum(QStringLiteral("BF201")), nullptr);
    // This time the number comes from the stored JSON text "096", not from the production type.
    EXPECT_EQ(again.FindByNum(QStringLiteral("BF201"))->Spindles, 96);
    EXPECT_EQ(again.FindByNum(QStringLiteral("BF701"))->Position, QStringLiteral("岚峪.七车间"));
}

TEST_F(MachineRegistry, WithoutProductionMachinesHoldsTheCoveringMachinesInDisplayOrder) {
    // BF201 and BF202 share disp_ord 1 and are inserted in reverse, so the machine number has to
    // break the tie. JT01 would sort first with 0, but belongs to another class.
    Exec(Db, "insert into machines(machine_num, machine_class, machine_position, machine_model, "
             "machine_attr, disp_ord) values "
             "('BF301', '包覆机', '三车间', '伟峰', '{\"spindle_count\":\"144\"}', 2), "
             "('BF202', '包覆机', '二车间', '伟峰', NULL, 1), "
             "('BF201', '包覆机', '二车间', '曼尼加图', '{\"spindle_count\":\"096\"}', 1), "
             "('JT01', '加弹机', '二车间', '加弹机', NULL, 0)");
    TBFMachines machines(Db, Erp);
    EXPECT_EQ(Nums(machines), (QStringList{QStringLiteral("BF201"), QStringLiteral("BF202"),
                                           QStringLiteral("BF301")}));
    EXPECT_EQ(machines.Items(0).Spindles, 96);
    EXPECT_EQ(machines.Items(1).Spindles, 0); // no count stored
    EXPECT_EQ(machines.Items(2).Position, QStringLiteral("三车间"));
    EXPECT_EQ(machines.FindByNum(QStringLiteral("JT01")), nullptr);
}

TEST_F(MachineRegistry, SpindleCountThatIsNoIntegerFailsAfterTheInsertAndLoadsNextTime) {
    // After the prefix these types leave x2 and 0"1, neither of them an integer.
    Exec(Erp, "insert into ct_machine(number, type) values (402, 'WFx2'), (403, 'WF0\"1')");
    // Each failing run gets one machine further: the first stores BF402 and throws, the second
    // loads it, stores BF403 and throws, and the third finds both and has nothing left to insert.
    EXPECT_THROW(TBFMachines(Db, Erp), EBFMachine);
    EXPECT_EQ(AppRow(QStringLiteral("BF402")).attr, QStringLiteral(R"({"spindle_count":"x2"})"));

    // The next creation takes the committed row as it is and carries on with the rest;
    // the quote in the type still gives valid JSON.
    EXPECT_THROW(TBFMachines(Db, Erp), EBFMachine);
    EXPECT_EQ(AppRow(QStringLiteral("BF403")).attr, QStringLiteral(R"({"spindle_count":"0\"1"})"));
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select json_valid(machine_attr) from machines "
                                             "where machine_num='BF403'"))
                  .toInt(),
              1);
    TBFMachines machines(Db, Erp);
    EXPECT_EQ(machines.Count(), 2);
    // Only inserting a machine is strict about the count; a stored "x2" loads as 0.
    EXPECT_EQ(machines.FindByNum(QStringLiteral("BF402"))->Spindles, 0);
}

TEST_F(MachineRegistry, DatabaseErrorsReachTheCaller) {
    // Dropped while machines still exists, so the first error can only come from the production
    // side.
    Exec(Erp, "drop table ct_machine");
    EXPECT_THROW(TBFMachines(Db, Erp), EDatabaseError);
    Exec(Db, "drop table machines");
    EXPECT_THROW(TBFMachines(Db, Erp), EDatabaseError);
}

} // namespace
