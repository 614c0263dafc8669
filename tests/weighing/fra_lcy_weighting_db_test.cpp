// The weighing workstation with a real database: the tube weight fetched from the tube
// register, and a simulated scale on a pseudo-terminal weighing ten bobbins end to end.
#include "lcy_weighting_test_support.h"

#include "config/app_cfg.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "scale/comm_utils.h"
#include "weighing/weight_histogram.h"

#include "lcy_db_test_support.h"
#include "scale_sim_support.h"
#include "weighing/lcy_weight_groups.h"

#include <QDateEdit>
#include <QDir>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <memory>

namespace {

class LCYWeightingDb : public TLCYDbTest {
protected:
    void SetUpDatabase() override {
        TLCYDbTest::SetUpDatabase();
        Exec(QStringLiteral(
            "insert into machines(machine_num, machine_class, machine_position, machine_model, "
            "machine_attr) values('BF101', '包覆机', '一车间', '伟峰', "
            "'{\"spindle_count\":\"120\"}'), ('BF102', '包覆机', '一车间', '伟峰', "
            "'{\"spindle_count\":\"120\"}')"));
        Exec(QStringLiteral(
            "insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, tube_color, "
            "tube_weight_min, tube_weight_max) values "
            "('2019-05-31', 'BF101', 'CY2405A', 'S', '白色', 85.5, 86.1), "
            "('2019-05-31', 'BF101', 'CY2405A', 'Z', '蓝色', 90.0, 91.0), "
            "('2019-05-30', 'BF102', 'CY2405A', 'S', '黄色', 80.0, 81.0)"));
        container = std::make_unique<QWidget>();
        container->resize(1200, 720);
        frame = new TTestWeighingFrame(container.get(), nullptr);
        frame->show();
        container->show();
    }
    void TearDown() override {
        container.reset();
        FinalizeBFMachines();
        TLCYDbTest::TearDown();
    }
    TLCYWeightGroup* AddGroup(const char* cyNo, const char* dir, const char* minimum = "1000") {
        return AddWeighingGroup(cyNo, dir, minimum);
    }

    std::unique_ptr<QWidget> container;
    TTestWeighingFrame* frame = nullptr;
};

TEST_F(LCYWeightingDb, TheTubeWeightComesFromTheRegisterOfTheMachineAndDay) {
    frame->RefreshData();
    frame->Click("getDataFromDB");
    ASSERT_EQ(env->Responder.Boxes.size(), 1u);
    EXPECT_EQ(env->Responder.Boxes[0].Text, QStringLiteral("请先选择称重组"));

    struct Case {
        const char* cyNo;
        const char* dir;
        const char* machine;
        const char* message; // "" for success
        TMsgKind kind;
        const char* tube;
        const char* colour;
    } cases[] = {
        {"CY2405A", "S", " ", "请填写包覆机台号", TMsgKind::Information, "", ""},
        {"CY2405A", "S", "999", "包覆机台号不存在", TMsgKind::Information, "", ""},
        {"CY2405A", "S", "102", "没找到预设的纸管重量", TMsgKind::Information, "", ""},
        {"CY9", "S", "101", "生产系统的包纱批号和称重组定义的不一致！", TMsgKind::Error, "", ""},
        {"CY2405A", "无", "101", "生产系统的包纱捻向和称重规则定义的不一致！", TMsgKind::Error, "",
         ""},
        {"CY2405A", "S", " 101 ", "", TMsgKind::Plain, "85.8", "白色"},
        {"CY2405A", "Z", "101", "", TMsgKind::Plain, "90.5", "蓝色"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cyNo) + c.dir + c.machine);
        WeightGroups().Remove(WeightGroups().IndexLines().value(0).section(u'=', 0, 0));
        AddGroup(c.cyNo, c.dir);
        frame->RefreshData();
        frame->Type("leMachineNum", QString::fromUtf8(c.machine));
        env->Responder.Boxes.clear();
        frame->Click("getDataFromDB");
        auto* tube = frame->W<QLineEdit>("leTubeW");
        if (*c.message) {
            ASSERT_EQ(env->Responder.Boxes.size(), 1u);
            EXPECT_EQ(env->Responder.Boxes[0].Text, QString::fromUtf8(c.message));
            EXPECT_EQ(env->Responder.Boxes[0].Kind, c.kind);
            EXPECT_FALSE(tube->isReadOnly());
            EXPECT_TRUE(tube->text().isEmpty());
            continue;
        }
        EXPECT_TRUE(env->Responder.Boxes.empty());
        EXPECT_EQ(tube->text(), QString::fromLatin1(c.tube));
        EXPECT_TRUE(tube->isReadOnly());
        EXPECT_TRUE(frame->W("lbTubeColor")->isVisibleTo(frame));
        EXPECT_EQ(frame->Text("lbTubeColor"), QString::fromUtf8(c.colour));
        EXPECT_EQ(frame->focusWidget(), frame->W("leWeighter"));
    }

    // A database failure reads in Chinese and is titled as a failed connect is, unlike the
    // mismatches above, which are the program's own errors.
    Exec(QStringLiteral("rename table cy_tube_weights to cy_tube_weights_gone"));
    frame->Type("leMachineNum", QStringLiteral("102"));
    env->Responder.Boxes.clear();
    frame->Click("getDataFromDB");
    ASSERT_EQ(env->Responder.Boxes.size(), 1u);
    EXPECT_EQ(env->Responder.Boxes[0].Text, QStringLiteral("数据表不存在（错误代码：1146）"));
    EXPECT_EQ(env->Responder.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_EQ(env->Responder.Boxes[0].Caption, QStringLiteral("错误"));
    Exec(QStringLiteral("rename table cy_tube_weights_gone to cy_tube_weights"));

    // A fetched weight stays until the machine or the day changes.
    frame->W<QDateEdit>("dtpProductDate")->setDate(QDate(2019, 5, 30));
    EXPECT_FALSE(frame->W<QLineEdit>("leTubeW")->isReadOnly());
    EXPECT_TRUE(frame->W<QLineEdit>("leTubeW")->text().isEmpty());
    EXPECT_FALSE(frame->W("lbTubeColor")->isVisibleTo(frame));
}

// Ten bobbins from the simulated scale: each placed with unsteady frames, settling, one
// settling again a little heavier, and taken off.
TEST_F(LCYWeightingDb, TenBobbinsFromTheScaleReachTheGroupFileTheGridAndTheDatabase) {
    const char* nets[] = {"1800.0", "1812.4", "1795.3", "1806.8", "1821.1",
                          "1790.2", "1803.3", "1809.9", "1798.7", "1815.5"};
    const Currency tube = G("85.6");
    const int resettled = 3; // settles again 1.5 g heavier
    QStringList script{QStringLiteral("0:2.5")};
    std::vector<Currency> expected;
    for (int i = 0; i < 10; ++i) {
        Currency gross = G(nets[i]) + tube;
        script << QStringLiteral("%1:0.25").arg(FormatCurrency(gross, 1));
        if (i == resettled) {
            gross += G("1.5");
            script << QStringLiteral("%1:0.25").arg(FormatCurrency(gross, 1));
        }
        script << QStringLiteral("0:0.25");
        expected.push_back(gross - tube);
    }

    QProcess sim;
    ASSERT_EQ(StartScaleSim(sim, QStringLiteral(SHW_TOOL_PATH),
                            env->Home.Path() + QStringLiteral("/ttyScale"), script.join(u','), 50),
              QString());

    TLCYWeightGroup* g = AddGroup("CY2405A", "S", "1700");
    ASSERT_TRUE(frame->SetState(1));
    ASSERT_EQ(frame->ScalePort()->State(), csOpened);
    frame->Enter(QStringLiteral("101"), QStringLiteral("85.6"), QStringLiteral("张三"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());

    const bool done = WaitFor(
        [&] {
            QCoreApplication::processEvents();
            return g->Count() == 10 && frame->Status() == QStringLiteral("等待新数据");
        },
        30000);
    sim.terminate();
    sim.waitForFinished();
    frame->SetState(0);
    ASSERT_TRUE(done) << g->Count() << " records, status " << frame->Status().toStdString();

    // The group and its file.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(g->GetRecord(i).NetWeight(), expected[size_t(i)]) << i;
    TLCYWeightGroup reread;
    g->SaveToFile(); // the correction of a settling bobbin is written with the next save
    ASSERT_TRUE(reread.LoadFromFile(WeightDataFolder() + g->FileName()));
    ASSERT_EQ(reread.Count(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(reread.GetRecord(i).NetWeight(), expected[size_t(i)]) << i;

    // Grid, counter, proposed window, histogram.
    EXPECT_EQ(frame->GridRows(), 10);
    EXPECT_EQ(frame->Cell(9, 3), QStringLiteral("1815.5"));
    EXPECT_EQ(frame->Cell(resettled, 3), QStringLiteral("1808.3"));
    EXPECT_EQ(frame->Cell(0, 4), QStringLiteral("BF101"));
    EXPECT_EQ(frame->Text("lbWeightsCount"), QStringLiteral("已称重10筒"));
    TPreFilterResult window;
    g->EvaluatePreFilter(window, G("10"));
    EXPECT_EQ(g->FilterMinWeight(), window.RangeMin);
    EXPECT_EQ(g->FilterMaxWeight(), window.RangeMax);
    EXPECT_EQ(frame->Text("lbPreFilterRange"),
              QStringLiteral("%1～%2克")
                  .arg(FormatCurrencyThousands(window.RangeMin, 1),
                       FormatCurrencyThousands(window.RangeMax, 1)));
    auto* hist = frame->W<TWeightHistogram>("pbHistogram");
    EXPECT_EQ(hist->Count(), 10);

    // The histogram's figures are those of the field tool on the same group file.
    QProcess tool;
    tool.start(QStringLiteral(SHW_TOOL_PATH),
               {QStringLiteral("group-stats"), WeightDataFolder() + g->FileName()});
    ASSERT_TRUE(tool.waitForFinished(10000));
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    auto field = [&](const QString& key) {
        for (const QString& line : out.split(u'\n'))
            if (line.startsWith(key + u'='))
                return line.mid(key.size() + 1);
        return QString();
    };
    EXPECT_EQ(field(QStringLiteral("count")), QString::number(hist->Count()));
    EXPECT_EQ(field(QStringLiteral("min")), FormatCurrency(hist->Stats().MinNet, 4));
    EXPECT_EQ(field(QStringLiteral("max")), FormatCurrency(hist->Stats().MaxNet, 4));
    EXPECT_EQ(field(QStringLiteral("avg")), FormatCurrency(hist->Stats().AvgNet, 4));
    EXPECT_EQ(field(QStringLiteral("stddev")), FormatCurrency(hist->Stats().StdDevNet, 4));
    ASSERT_TRUE(hist->Cpk().has_value());
    EXPECT_EQ(field(QStringLiteral("cpk")), QString::number(*hist->Cpk(), 'f', 4));

    // The writer brings the ten rows to the server.
    ASSERT_TRUE(WaitFor(
        [&] {
            return ScalarQuery(Db, QStringLiteral("select count(*) from lcy_weight_rec")).toInt() ==
                   10;
        },
        20000));
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select cy_no, cy_dir, machine_num, cast(tube_w as char), "
                                      "cast(gross_w - tube_w as char), weighter "
                                      "from lcy_weight_rec order by rec_id")));
    int i = 0;
    while (q.next()) {
        EXPECT_EQ(q.value(0).toString(), QStringLiteral("CY2405A"));
        EXPECT_EQ(q.value(1).toString(), QStringLiteral("S"));
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("BF101"));
        EXPECT_EQ(q.value(3).toString(), QStringLiteral("85.6"));
        EXPECT_EQ(q.value(4).toString(), QString::fromLatin1(nets[i])) << i;
        EXPECT_EQ(q.value(5).toString(), QStringLiteral("张三"));
        ++i;
    }
    EXPECT_EQ(i, 10);
}

} // namespace
