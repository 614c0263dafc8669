#include "tube_register/tube_info.h"
#include "tube_register/tube_weights.h"

#include "config/app_cfg.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/trans_query.h"

#include "db_test_support.h"

#include <QSqlQuery>

namespace {

Currency G(const char* text) {
    return *ParseCurrency(QString::fromLatin1(text));
}

TTubeWeightRow Row(const char* machine, const char* lot, const char* dir, const char* spec,
                   const char* colour, std::optional<Currency> min, std::optional<Currency> max) {
    return {QString::fromUtf8(machine),
            QString::fromUtf8(lot),
            QString::fromUtf8(dir),
            QString::fromUtf8(spec),
            QString::fromUtf8(colour),
            min,
            max};
}

// The register's table of the test database, reached through the program's database module
// (both databases connected: the machines are known from both).
class TubeWeights : public TBothConnectionsTest {
protected:
    void SetUpDatabase() override {
        TBothConnectionsTest::SetUpDatabase();
        FinalizeConfigs();
        WriteTestGlobalCfg(Server, DatabaseName);
        FinalizeConfigs();
        WriteErpCfg();
        Exec(QStringLiteral("insert into machines(machine_num, machine_class, machine_position, "
                            "disp_ord) values ('BF101', '包覆机', '一车间', 1), "
                            "('BF102', '包覆机', '一车间', 2), ('BF201', '包覆机', '二车间', 3)"));
        FinalizeBFMachines();
        FinalizeDM();
        ASSERT_TRUE(fmDM().ConnectDatabases(true, true));
    }
    void TearDown() override {
        FinalizeBFMachines();
        FinalizeDM();
        FinalizeConfigs();
        TBothConnectionsTest::TearDown();
    }
    void Exec(const QString& sql) { TBothConnectionsTest::Exec(Db, sql); }
    // The stored rows of a day as "machine|lot|twist|spec|colour|min|max", in table order.
    QStringList Stored(const QDate& day) {
        QSqlQuery q(Db);
        q.prepare(
            QStringLiteral("select machine_num, cy_no, cy_dir, tube_spec, tube_color, "
                           "cast(tube_weight_min as char), cast(tube_weight_max as char) from "
                           "cy_tube_weights where "
                           "product_date=:d order by tube_id"));
        q.bindValue(QStringLiteral(":d"), day);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList rows;
        while (q.next()) {
            QStringList cells;
            for (int c = 0; c < 7; ++c)
                cells << q.value(c).toString();
            rows << cells.join(u'|');
        }
        return rows;
    }

    const QDate day{2026, 5, 4};
    const QString workshop = QStringLiteral("\"BF101\", \"BF102\"");
};

TEST_F(TubeWeights, TheWorkshopsDayIsReplacedAndReadBackInMachineAndTwistOrder) {
    Exec(QStringLiteral(
        "insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, tube_spec, "
        "tube_color, tube_weight_min, tube_weight_max) values "
        "('2026-05-04', 'BF102', 'L9', 'S', 'φ40', '红', 70, 71), "
        "('2026-05-04', 'BF201', 'L8', 'S', 'φ40', '绿', 72, 73), "
        "('2026-05-03', 'BF101', 'L7', 'Z', 'φ40', '蓝', 74, 75)"));

    // Weights typed the wrong way round are stored in order; a row lacking one is left out.
    ReplaceTubeWeights(day, workshop,
                       {Row("BF102", "L2", "Z", "φ42", "黄色", G("81"), G("80.5")),
                        Row("BF101", "L1", "Z", "φ38", "蓝色", G("90"), G("91.25")),
                        Row("BF101", "L1", "S", "φ38", "白色", G("85.5"), std::nullopt),
                        Row("BF101", "L1", "S", "φ38", "白色", G("85.5"), G("86.1"))});
    EXPECT_EQ(Stored(day), QStringList({QStringLiteral("BF201|L8|S|φ40|绿|72.0000|73.0000"),
                                        QStringLiteral("BF102|L2|Z|φ42|黄色|80.5000|81.0000"),
                                        QStringLiteral("BF101|L1|Z|φ38|蓝色|90.0000|91.2500"),
                                        QStringLiteral("BF101|L1|S|φ38|白色|85.5000|86.1000")}))
        << "the other workshop's row stays, the workshop's old one goes";
    EXPECT_EQ(Stored(day.addDays(-1)).size(), 1) << "another day stays";

    const std::vector<TTubeWeightRow> read = ReadTubeWeights(day, workshop);
    ASSERT_EQ(read.size(), 3u);
    const char* order[][2] = {{"BF101", "S"}, {"BF101", "Z"}, {"BF102", "Z"}};
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].MachineNum, QString::fromUtf8(order[i][0])) << i;
        EXPECT_EQ(read[i].CyDir, QString::fromUtf8(order[i][1])) << i;
    }
    EXPECT_EQ(read[0].TubeSpec, QStringLiteral("φ38"));
    EXPECT_EQ(read[0].TubeColor, QStringLiteral("白色"));
    EXPECT_EQ(read[0].Min, G("85.5"));
    EXPECT_EQ(read[0].Max, G("86.1"));
    EXPECT_EQ(read[2].CyNo, QStringLiteral("L2"));

    EXPECT_TRUE(ReadTubeWeights(day, QString()).empty()) << "no machines, no rows";
}

TEST_F(TubeWeights, EmptyWeightColumnsReadAsNone) {
    Exec(QStringLiteral("insert into cy_tube_weights(product_date, machine_num, cy_dir, "
                        "tube_weight_max) values ('2026-05-04', 'BF101', 'S', 86)"));
    const std::vector<TTubeWeightRow> read = ReadTubeWeights(day, workshop);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_FALSE(read[0].Min.has_value());
    EXPECT_EQ(read[0].Max, G("86"));
    EXPECT_EQ(read[0].CyNo, QString());
}

TEST_F(TubeWeights, AFailedInsertLeavesTheStoredDayAsItWas) {
    Exec(QStringLiteral("insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, "
                        "tube_weight_min, tube_weight_max) values "
                        "('2026-05-04', 'BF101', 'L1', 'S', 85, 86)"));
    Exec(QStringLiteral("create trigger trg_fault before insert on cy_tube_weights for each row "
                        "begin if new.machine_num = 'BF102' then signal sqlstate '45000' set "
                        "message_text = 'refused'; end if; end"));
    std::vector<TTubeWeightRow> rows;
    for (int i = 0; i < 60; ++i) // the refused row in the second statement
        rows.push_back(Row(i == 55 ? "BF102" : "BF101", "L1", "S", "", "", G("80"), G("81")));
    EXPECT_THROW(ReplaceTubeWeights(day, workshop, rows), EDatabaseError);
    EXPECT_EQ(Stored(day), QStringList({QStringLiteral("BF101|L1|S|||85.0000|86.0000")}));
}

TEST_F(TubeWeights, TheFetchTellsWhatWentWrongInTheWordsOfItsTarget) {
    Exec(QStringLiteral("insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, "
                        "tube_color, tube_weight_min, tube_weight_max) values "
                        "('2026-05-04', 'BF101', 'L1', 'S', '白色', 85.5, 86.1)"));
    const auto group = TTubeTarget::WeightGroup;
    const auto rule = TTubeTarget::PartitionRule;
    struct {
        TTubeTarget target;
        bool chosen;
        const char* lot;
        const char* dir;
        const char* machine;
        const char* told; // nullptr: found
        bool error;
    } cases[] = {
        {group, false, "", "", "101", "请先选择称重组", false},
        {rule, false, "", "", "101", "请先选择分拣目标", false},
        {rule, true, "L1", "S", "  ", "请填写包覆机台号", false},
        {rule, true, "L1", "S", "109", "包覆机台号不存在", false},
        {group, true, "L1", "S", "102", "没找到预设的纸管重量", false},
        {group, true, "L2", "S", "101", "生产系统的包纱批号和称重组定义的不一致！", true},
        {rule, true, "L2", "S", "101", "生产系统的包纱批号和称重规则定义的不一致！", true},
        {group, true, "L1", "Z", "101", "生产系统的包纱捻向和称重规则定义的不一致！", true},
        {rule, true, "L1", "S", " 101 ", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lot) + c.dir + c.machine);
        const TTubeFetch f =
            FetchTubeInfo({c.target, c.chosen, QString::fromUtf8(c.lot), QString::fromUtf8(c.dir),
                           QString::fromUtf8(c.machine), day});
        EXPECT_EQ(f.Found, c.told == nullptr);
        EXPECT_EQ(f.Message, c.told ? QString::fromUtf8(c.told) : QString());
        EXPECT_EQ(f.IsError, c.error);
        if (f.Found) {
            EXPECT_EQ(f.Info.Average, G("85.8"));
            EXPECT_EQ(f.Info.Color, QStringLiteral("白色"));
        }
    }

    // A database failure is told, not thrown past the screen.
    Exec(QStringLiteral("rename table cy_tube_weights to cy_tube_weights_gone"));
    const TTubeFetch f = FetchTubeInfo(
        {group, true, QStringLiteral("L1"), QStringLiteral("S"), QStringLiteral("101"), day});
    EXPECT_FALSE(f.Found);
    EXPECT_TRUE(f.IsError);
    // In the operator's words, titled as a failed connect is.
    EXPECT_EQ(f.Message, QStringLiteral("数据表不存在（错误代码：1146）"));
    EXPECT_EQ(f.Caption, QStringLiteral("错误"));
    EXPECT_THROW(ReadTubeWeights(day, workshop), EDatabaseError);
}

} // namespace
