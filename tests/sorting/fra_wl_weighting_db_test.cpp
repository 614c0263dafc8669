// The partitioned weighing workstation and the application database, on the throwaway
// server: the tube information from the tube register's table, and sorted bobbins reaching
// lcy_weight_rec with the class's lot and twist once the writer drains.
#include "sorting/fra_wl_weight_partitions.h"
#include "sorting/fra_wl_weighting.h"
#include "sorting/wl_partition_rules_db.h"
#include "tube_register/tube_info.h"

#include "config/app_cfg.h"
#include "data/dm.h"
#include "scale/comm_utils.h"
#include "scale/scale_frame.h"

#include "db_test_support.h"
#include "sorting_test_support.h"
#include "wl_weighting_test_support.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QToolButton>

namespace {

template <class T> T* Child(QObject* parent, const char* name) {
    T* c = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

class WLWeightingDb : public TSortingDbTest {
protected:
    void Exec(const QString& sql) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
    }
    QString Scalar(const QString& sql) { return ScalarQuery(Db, sql).toString(); }
};

TEST_F(WLWeightingDb, TubeWeightsOfTheLotAndTwist) {
    Exec(QStringLiteral(
        "insert into cy_tube_weights(product_date, machine_num, cy_no, cy_dir, tube_color, "
        "tube_weight_min, tube_weight_max) values "
        "('2019-06-01', 'BF305', 'L2', 'S', '红', 19.0001, 21.0002), "
        "('2019-06-01', 'BF305', 'L2', 'Z', '蓝', 20.0001, 20.0002), "
        "('2019-06-01', 'BF306', 'L9', 'Z', '绿', 20, 22)"));
    ASSERT_TRUE(fmDM().ConnectDatabases(false, true));
    const QDate day(2019, 6, 1);

    // The second row in twist order when the first is of the other twist.
    TTubeFetch f = FetchTubeWeights(TTubeTarget::PartitionRule, day, QStringLiteral("BF305"),
                                    QStringLiteral("L2"), QStringLiteral("Z"));
    ASSERT_EQ(f.Message, QString());
    EXPECT_EQ(f.Info.Min, G("20.0001"));
    EXPECT_EQ(f.Info.Max, G("20.0002"));
    EXPECT_EQ(f.Info.Average, G("20.0002")) << "20.00015 rounded to four decimals";
    EXPECT_EQ(f.Info.Color, QStringLiteral("蓝"));

    struct {
        const char* machine;
        const char* lot;
        const char* dir;
        const char* box;
        bool error;
    } cases[] = {
        {"BF305", "L2", "S", nullptr, false},
        {"BF307", "L2", "S", "没找到预设的纸管重量", false},
        {"BF305", "L3", "S", "生产系统的包纱批号和称重规则定义的不一致！", true},
        {"BF305", "L2", "无", "生产系统的包纱捻向和称重规则定义的不一致！", true},
        {"BF306", "L9", "S", "生产系统的包纱捻向和称重规则定义的不一致！", true},
    };
    for (const auto& c : cases) {
        f = FetchTubeWeights(TTubeTarget::PartitionRule, day, QString::fromUtf8(c.machine),
                             QString::fromUtf8(c.lot), QString::fromUtf8(c.dir));
        EXPECT_EQ(f.Message, c.box ? QString::fromUtf8(c.box) : QString()) << c.machine << c.dir;
        EXPECT_EQ(f.IsError, c.error) << c.machine << c.dir;
    }
    EXPECT_EQ(FetchTubeWeights(TTubeTarget::PartitionRule, day.addDays(1), QStringLiteral("BF305"),
                               QStringLiteral("L2"), QStringLiteral("S"))
                  .Message,
              QStringLiteral("没找到预设的纸管重量"));
}

TEST_F(WLWeightingDb, SortedBobbinsReachTheDatabaseWithTheClassLot) {
    TPty pty;
    UseScaleOn(pty);
    TWLWeightPartitionRule* rule = AddTestRule(WeightPartitionRules(), QStringLiteral("R"));
    rule->AddRangePair(G("100"), G("110"), G("100"), G("110"));
    rule->AddRangePair(G("110"), G("120"), G("110"), G("120"));

    QWidget container;
    auto* frame = new TfraWLWeighting(&container, nullptr);
    frame->findChild<QRadioButton*>(QStringLiteral("rbClassB"))->click();
    frame->findChild<QLineEdit*>(QStringLiteral("leMachineNum"))->setText(QStringLiteral("305"));
    frame->findChild<QLineEdit*>(QStringLiteral("leTubeWeight"))->setText(QStringLiteral("20"));
    frame->findChild<QLineEdit*>(QStringLiteral("leWeighter"))->setText(QStringLiteral("张三"));
    env->Responder.Answers = {TMsgResult::Ok}; // a suspicious tube weight, kept
    frame->findChild<QToolButton*>(QStringLiteral("tbxLockInfo"))->click();
    frame->ToggleSorting();
    ASSERT_TRUE(frame->Sorting());
    frame->OpenDevices();
    QLabel* title = frame->findChild<QLabel*>(QStringLiteral("lbTitle"));
    for (double g : {0.0, 130.0, 0.0, 125.5, 0.0, 300.0})
        ASSERT_TRUE(SettleScale(pty, title, g)) << g;
    EXPECT_EQ(rule->GetCount(0, false), 1);
    EXPECT_EQ(rule->GetCount(1, false), 1);
    EXPECT_EQ(frame->Journal()->Count(), 3);
    ASSERT_TRUE(WaitFor(
        [&] {
            return Scalar(QStringLiteral("select count(*) from lcy_weight_rec")) ==
                   QStringLiteral("3");
        },
        20000));
    EXPECT_EQ(Scalar(QStringLiteral("select group_concat(cast(gross_w as char) order by rec_id) "
                                    "from lcy_weight_rec where cy_no='L2'")),
              QStringLiteral("110.0,105.5,280.0"));
    EXPECT_EQ(Scalar(QStringLiteral("select count(distinct cy_dir, tube_w, machine_num, "
                                    "product_date, weighter) from lcy_weight_rec")),
              QStringLiteral("1"));
    EXPECT_EQ(Scalar(QStringLiteral("select concat(cy_dir, '/', cast(tube_w as char), '/', "
                                    "machine_num, '/', weighter) from lcy_weight_rec limit 1")),
              QStringLiteral("Z捻/20.0/305/张三"));
    delete frame;
}

// Looking at the rules (the editor loads them from the database as it opens) and downloading
// them again keep the counts of a rule whose bands come back unchanged, on the screen and in
// what is stored; a rule whose bands another workstation changed counts afresh.
TEST_F(WLWeightingDb, CountsStayUnlessADownloadChangesTheBands) {
    Exec(QStringLiteral("insert into wl_wp_rules values ('R1', 'L1', 'S捻', 'L2', 'Z捻', 0), "
                        "('R2', 'L3', 'S捻', 'L4', 'Z捻', 0)"));
    Exec(QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, B_minW, B_maxW) "
                        "values ('R1', 100, 110, 100, 110), ('R1', 110, 120, 110, 120), "
                        "('R2', 200, 210, 200, 210)"));
    TPty pty;
    UseScaleOn(pty);

    QWidget container;
    auto* frame = new TfraWLWeighting(&container, nullptr);
    auto* rules = Child<QListWidget>(frame, "lbxRules");
    auto* grid = Child<QTableWidget>(frame, "sgRanges");
    QLabel* title = Child<QLabel>(frame, "lbTitle");
    auto target = [&](const char* rule, const char* cls) {
        const auto found = rules->findItems(QString::fromLatin1(rule), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << rule;
        rules->setCurrentItem(found.front());
        Child<QRadioButton>(frame, cls)->click();
    };
    auto counts = [&] {
        QStringList shown;
        for (int r = 0; r < grid->rowCount(); ++r)
            shown << grid->item(r, 3)->text();
        return shown.join(u' ');
    };
    // A bobbin of each net weight into the target's bands (a 20 g tube).
    auto weigh = [&](const char* rule, const char* cls, std::initializer_list<double> nets) {
        target(rule, cls);
        Child<QLineEdit>(frame, "leMachineNum")->setText(QStringLiteral("305"));
        Child<QLineEdit>(frame, "leTubeWeight")->setText(QStringLiteral("20"));
        Child<QLineEdit>(frame, "leWeighter")->setText(QStringLiteral("张三"));
        env->Responder.Answers = {TMsgResult::Ok}; // a suspicious tube weight, kept
        Child<QToolButton>(frame, "tbxLockInfo")->click();
        frame->ToggleSorting();
        ASSERT_TRUE(frame->Sorting());
        for (double net : nets) {
            ASSERT_TRUE(SettleScale(pty, title, 0));
            ASSERT_TRUE(SettleScale(pty, title, net + 20)) << net;
        }
        ASSERT_TRUE(SettleScale(pty, title, 0));
        frame->ToggleSorting();
    };

    Child<QToolButton>(frame, "sbtDownloadRules")->click();
    ASSERT_EQ(rules->count(), 2);
    frame->OpenDevices();
    weigh("R1", "rbClassA", {105, 115, 116});
    weigh("R2", "rbClassB", {205});
    target("R1", "rbClassA");
    ASSERT_EQ(counts(), QStringLiteral("1 2"));

    // The editor opens elsewhere in the program and loads the rules; the workstation, shown
    // again, refreshes.
    QWidget editorContainer;
    new TfraWLWeightPartitions(&editorContainer, nullptr);
    frame->RefreshData();
    target("R1", "rbClassA");
    EXPECT_EQ(counts(), QStringLiteral("1 2"));
    target("R2", "rbClassB");
    EXPECT_EQ(counts(), QStringLiteral("1"));

    // Another workstation widens R2's band; this one downloads.
    TWLWeightPartitionRules elsewhere(env->File("elsewhere.xml"));
    TWLWeightPartitionRule* changed = AddTestRule(elsewhere, QStringLiteral("R2"));
    changed->AddRangePair(G("200"), G("215"), G("200"), G("215"));
    SaveToDB(*changed);
    ASSERT_TRUE(WaitFor(
        [&] {
            return Scalar(QStringLiteral("select group_concat(cast(B_maxW as char)) from "
                                         "wl_wp_ranges where rule_name='R2'")) ==
                   QStringLiteral("215.0");
        },
        20000));
    Child<QToolButton>(frame, "sbtDownloadRules")->click();
    target("R1", "rbClassA");
    EXPECT_EQ(counts(), QStringLiteral("1 2"));
    target("R2", "rbClassB");
    EXPECT_EQ(counts(), QStringLiteral("0"));

    // The next bobbin counts on from what was kept, and that is what is stored.
    weigh("R1", "rbClassA", {106});
    target("R1", "rbClassA");
    EXPECT_EQ(counts(), QStringLiteral("2 2"));
    delete frame;
    TWLWeightPartitionRules stored(WeightPartitionRules().FileName);
    stored.LoadFromFile();
    const TWLWeightPartitionRule* r1 = stored.FindRule(QStringLiteral("R1"), false);
    const TWLWeightPartitionRule* r2 = stored.FindRule(QStringLiteral("R2"), false);
    ASSERT_TRUE(r1 && r2);
    ASSERT_EQ(r1->RangeCount, 2);
    EXPECT_EQ(r1->GetCount(0, true), 2);
    EXPECT_EQ(r1->GetCount(1, true), 2);
    ASSERT_EQ(r2->RangeCount, 1);
    EXPECT_EQ(r2->GetRange(0, false).MaxW, G("215"));
    EXPECT_EQ(r2->GetCount(0, false), 0);
}

} // namespace
