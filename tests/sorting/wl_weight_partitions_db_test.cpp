// Partition rules and the application database, on the throwaway server.
#include "sorting/wl_partition_rules_db.h"
#include "sorting/wl_weight_partitions.h"

#include "data/background_db.h"
#include "data/dm.h"
#include "sorting/wl_weight_journal.h"

#include "config/app_cfg.h"
#include "config/append_log.h"

#include "db_test_support.h"
#include "power_cut.h"
#include "sorting_test_support.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

class PartitionRulesDb : public TSortingDbTest {
protected:
    void Exec(const QString& sql) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
    }
    QString Scalar(const QString& sql) { return ScalarQuery(Db, sql).toString(); }
    bool WaitForScalar(const QString& sql, const QString& value) {
        return WaitFor([&] { return Scalar(sql) == value; }, 20000);
    }
};

TEST_F(PartitionRulesDb, ANameWithAQuoteAndABackslashIsStoredAndDeletedIntact) {
    TWLWeightPartitionRules rules(env->File("WPRules.xml"));
    const QString name = QStringLiteral("维络'A\\B");
    TWLWeightPartitionRule* r = AddTestRule(rules, name);
    r->AddRangePair(G("100"), G("110"), G("109"), G("120"));
    r->AddRangePair(G("110"), G("120"), G("120"), G("130.04"));
    SaveToDB(*r);
    ASSERT_TRUE(
        WaitForScalar(QStringLiteral("select count(*) from wl_wp_ranges"), QStringLiteral("2")));
    EXPECT_EQ(Scalar(QStringLiteral("select rule_name from wl_wp_rules")), name);
    EXPECT_EQ(Scalar(QStringLiteral("select weight_ratio from wl_wp_rules")),
              QStringLiteral("1.09"));
    EXPECT_EQ(Scalar(QStringLiteral("select cast(max(B_maxW) as char) from wl_wp_ranges")),
              QStringLiteral("130.0"));
    EXPECT_EQ(Scalar(QStringLiteral(
                  "select count(*) from wl_wp_ranges where rule_name = "
                  "concat('维络', char(39 using utf8mb4), 'A', char(92 using utf8mb4), 'B')")),
              QStringLiteral("2"));

    rules.DeleteRule(r);
    ASSERT_TRUE(
        WaitForScalar(QStringLiteral("select count(*) from wl_wp_rules"), QStringLiteral("0")));
    // Its bands stay until a rule of that name is saved again.
    EXPECT_EQ(Scalar(QStringLiteral("select count(*) from wl_wp_ranges")), QStringLiteral("2"));
}

TEST_F(PartitionRulesDb, LoadingMergesTheDatabasesRulesAndZeroesTheirCounters) {
    Exec(QStringLiteral("insert into wl_wp_rules values ('R1', 'N1', 'S捻', 'N2', 'Z捻', 1.10), "
                        "('r1', 'M1', '无捻', 'M2', '无捻', 0)"));
    Exec(
        QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, B_minW, B_maxW) values "
                       "('R1', 110, 120, 132, 121), ('R1', 100, 110, 110, 121)"));
    TWLWeightPartitionRules rules(env->File("WPRules.xml"));
    TWLWeightPartitionRule* r1 = AddTestRule(rules, QStringLiteral("R1"));
    r1->AddRangePair(G("1"), G("2"), G("3"), G("4"));
    r1->IncCount(0, true);
    TWLWeightPartitionRule* local = AddTestRule(rules, QStringLiteral("local"));
    local->AddRangePair(G("1"), G("2"), G("3"), G("4"));
    local->IncCount(0, false);

    ASSERT_TRUE(rules.LoadFromDB());
    ASSERT_EQ(rules.Count(), 3);
    EXPECT_EQ(rules.Items(0), r1);
    EXPECT_EQ(r1->CyNoA, QStringLiteral("N1"));
    EXPECT_EQ(r1->WeightRatio, G("1.1"));
    ASSERT_EQ(r1->RangeCount, 2);
    EXPECT_EQ(r1->GetRange(0, true).MinW, G("100"));
    EXPECT_EQ(r1->GetRange(1, false).MinW, G("121")); // put in order
    EXPECT_EQ(r1->GetRange(1, false).MaxW, G("132"));
    EXPECT_EQ(r1->GetCount(0, true), 0);
    EXPECT_EQ(rules.Items(1), local);
    EXPECT_EQ(local->GetCount(0, false), 1);
    EXPECT_EQ(rules.Items(2)->RuleName, QStringLiteral("r1"));
    EXPECT_EQ(rules.Items(2)->WeightRatio, Currency());
    EXPECT_EQ(rules.Items(2)->RangeCount, 0);
    EXPECT_FALSE(QFile::exists(rules.FileName));

    // Out of reach: false, and the list is as it was.
    FinalizeBackgroundDB();
    FinalizeDM();
    env->PointGlobalCfgAt(QStringLiteral("127.0.0.1"), 1);
    r1->IncCount(0, true);
    EXPECT_FALSE(rules.LoadFromDB());
    EXPECT_EQ(rules.Count(), 3);
    EXPECT_EQ(r1->GetCount(0, true), 1);
}

// A download that brings back the bands a rule has (to the one decimal the file and the
// database keep) leaves its counters; a rule whose bands it changes counts afresh, in both
// classes.
TEST_F(PartitionRulesDb, ADownloadKeepsTheCountersOfBandsItLeavesAsTheyAre) {
    const struct {
        const char* rule;
        const char* local1; // the local rule's bound between its two lines
        const char* db;     // the database's lines
        bool kept;
    } cases[] = {
        {"same", "110", "(100, 110, 109, 120), (110, 120, 120, 131)", true},
        {"saved finer", "110.04", "(100, 110, 109, 120), (110, 120, 120, 131)", true},
        {"moved", "110", "(100, 110, 109, 121), (110, 120, 121, 131)", false},
        {"one more", "110", "(100, 110, 109, 120), (110, 120, 120, 131), (120, 130, 131, 142)",
         false},
        {"one fewer", "110", "(100, 110, 109, 120)", false},
    };
    TWLWeightPartitionRules rules(env->File("WPRules.xml"));
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.rule);
        Exec(QStringLiteral("insert into wl_wp_rules values ('%1', 'L1', 'S捻', 'L2', 'Z捻', 0)")
                 .arg(name));
        QString rows = QString::fromLatin1(c.db);
        rows.replace(QStringLiteral("("), QStringLiteral("('%1', ").arg(name));
        Exec(QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, B_minW, B_maxW) "
                            "values ") +
             rows);
        TWLWeightPartitionRule* r = AddTestRule(rules, name);
        r->WeightRatio = Currency();
        r->AddRangePair(G("100"), G(c.local1), G("109"), G("120"));
        r->AddRangePair(G(c.local1), G("120"), G("120"), G("131"));
        r->RangePairs[0].RangeA.Count = 3;
        r->RangePairs[1].RangeA.Count = 4;
        r->RangePairs[0].RangeB.Count = 5;
        r->RangePairs[1].RangeB.Count = 6;
    }

    ASSERT_TRUE(rules.LoadFromDB());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const TWLWeightPartitionRule* r = rules.FindRule(QString::fromLatin1(c.rule), false);
        ASSERT_NE(r, nullptr);
        QStringList counts;
        for (int i = 0; i < r->RangeCount; ++i)
            counts << QStringLiteral("%1/%2").arg(r->GetCount(i, true)).arg(r->GetCount(i, false));
        const QStringList expected = c.kept
                                         ? QStringList{QStringLiteral("3/5"), QStringLiteral("4/6")}
                                         : QStringList(r->RangeCount, QStringLiteral("0/0"));
        EXPECT_EQ(counts, expected);
    }
    // The bands are the database's.
    EXPECT_EQ(rules.FindRule(QStringLiteral("saved finer"), false)->GetRange(0, true).MaxW,
              G("110"));
}

// Whatever a rule of the database is called, the rule merged from it is written to the file
// and read back under the same name, once.
TEST_F(PartitionRulesDb, RulesOfTheDatabaseReadBackAsMerged) {
    const struct {
        QString stored, local;
    } names[] = {
        {QStringLiteral("规则\x01一"), QStringLiteral("规则一")},
        {QStringLiteral("规则二") + QChar(0xFFFF), QStringLiteral("规则二")},
        {QStringLiteral("规则") + QChar(0) + QStringLiteral("三"), QStringLiteral("规则三")},
        {QStringLiteral("规则\t四\n"), QStringLiteral("规则\t四\n")},
    };
    for (const auto& n : names) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(QStringLiteral("insert into wl_wp_rules values (?, ?, 'S捻', 'N2', "
                                             "'Z捻', 1.10)")));
        q.addBindValue(n.stored);
        q.addBindValue(QStringLiteral("批\x03号"));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    {
        TWLWeightPartitionRules rules(env->File("WPRules.xml"));
        ASSERT_TRUE(rules.LoadFromDB());
        ASSERT_EQ(rules.Count(), int(std::size(names)));
        rules.SaveToFile();
    }
    TWLWeightPartitionRules back(env->File("WPRules.xml"));
    back.LoadFromFile();
    ASSERT_EQ(back.Count(), int(std::size(names)));
    for (const auto& n : names) {
        TWLWeightPartitionRule* r = back.FindRule(n.local, false);
        ASSERT_NE(r, nullptr) << n.local.toStdString();
        EXPECT_EQ(r->CyNoA, QStringLiteral("批号"));
    }
    // Merging again finds them all: nothing new.
    ASSERT_TRUE(back.LoadFromDB());
    EXPECT_EQ(back.Count(), int(std::size(names)));
}

// The power goes after bobbins were stored in the journal (one sync each, their rows queued
// unsynced): whether their rows had reached the server or not, each bobbin is one row once
// the program has started again on what the disk kept.
TEST_F(PartitionRulesDb, EachStoredBobbinIsOneRowAfterAPowerCut) {
    AddTestRule(WeightPartitionRules(), QStringLiteral("R1"));
    for (const bool arrived : {true, false}) {
        SCOPED_TRACE(arrived ? "the rows had arrived" : "the rows had not arrived");
        Exec(QStringLiteral("delete from lcy_weight_rec"));
        if (arrived)
            env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User,
                                  Server.Password);
        else
            env->PointGlobalCfgAt(QStringLiteral("127.0.0.1"), UnusedLocalPort(), DatabaseName,
                                  Server.User, Server.Password);
        const QString file = env->File(arrived ? "arrived.xml" : "not-arrived.xml");
        const QString queue = TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql");
        TPowerCut power({file, TAppendLog::SideLogOf(file), queue, TAppendLog::SideLogOf(queue),
                         TAppConfig::ProgramConfigDir() + QStringLiteral("pending.progress")});
        auto journal = std::make_unique<TWeightRecSet>(file);
        for (const char* net : {"100", "101", "102"}) {
            TWeightRec r;
            r.RuleName = QStringLiteral("R1");
            r.CyClass = QStringLiteral("A");
            r.ProductMachine = QStringLiteral("7");
            r.ProductDate = QDate(2019, 5, 31);
            r.GrossW = *ParseCurrency(QString::fromLatin1(net));
            r.TareW = *ParseCurrency(QStringLiteral("20"));
            r.WeighingTime = QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5));
            r.Weighter = QStringLiteral("张三");
            journal->Store(r);
        }
        if (arrived) {
            ASSERT_TRUE(WaitForScalar(QStringLiteral("select count(*) from lcy_weight_rec"),
                                      QStringLiteral("3")));
        }
        power.Cut();
        journal.reset();
        FinalizeBackgroundDB();
        power.Restore();

        env->PointGlobalCfgAt(Server.Host, Server.Port, DatabaseName, Server.User, Server.Password);
        {
            TWeightRecSet back(file);
            EXPECT_EQ(back.Count(), 3);
            ASSERT_TRUE(WaitFor([] { return BackgroundDB().Pending().isEmpty(); }, 20000));
        }
        EXPECT_EQ(Scalar(QStringLiteral("select group_concat(gross_w order by gross_w) from "
                                        "lcy_weight_rec")),
                  QStringLiteral("100.0,101.0,102.0"));
    }
}

} // namespace
