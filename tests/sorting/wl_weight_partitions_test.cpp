// Partition rules: bands, lookup, counters, ordering, the checks before a save, the class B
// derivations, the rules file and the statements queued for the database.
#include "sorting/wl_partition_rules_db.h"
#include "sorting/wl_weight_partitions.h"

#include "config/app_cfg.h"
#include "platform/write_faults.h"

#include "sorting_test_support.h"

#include <QDir>

#include <QFile>

namespace {

class PartitionRules : public ::testing::Test {
protected:
    TSortingEnv env;
};

TEST_F(PartitionRules, FindRangeTakesTheFirstBandThatHoldsTheWeight) {
    TWLWeightPartitionRule rule(QStringLiteral("R"));
    int index = 99;
    EXPECT_FALSE(rule.FindRange(true, G("100"), index));
    EXPECT_EQ(index, -1);

    rule.AddRangePair(G("100"), G("110"), G("109"), G("120"));
    rule.AddRangePair(G("110"), G("120"), G("120"), G("131"));
    const struct {
        const char* w;
        bool classA;
        bool found;
        int index;
    } cases[] = {
        {"99.9999", true, false, -1}, {"100", true, true, 0},      {"109.9999", true, true, 0},
        {"110", true, true, 1},       {"119.9999", true, true, 1}, {"120", true, false, 2},
        {"500", true, false, 2},      {"108.9", false, false, -1}, {"120", false, true, 1},
        {"131", false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(rule.FindRange(c.classA, G(c.w), index), c.found);
        EXPECT_EQ(index, c.index);
    }
}

TEST_F(PartitionRules, ABandBelowAnEarlierOneIsNotFoundBelowTheFirstMinimum) {
    TWLWeightPartitionRule rule;
    rule.AddRangePair(G("100"), G("110"), G("120"), G("130"));
    rule.AddRangePair(G("110"), G("120"), G("100"), G("110"));
    int index = 0;
    EXPECT_FALSE(rule.FindRange(false, G("105"), index));
    EXPECT_EQ(index, -1);
    EXPECT_TRUE(rule.FindRange(false, G("125"), index));
    EXPECT_EQ(index, 0);
}

TEST_F(PartitionRules, PairsAreBuiltInOrderAndTheCapacityGrowsByFour) {
    TWLWeightPartitionRule rule;
    EXPECT_EQ(rule.WeightRatio, G("1.09"));
    EXPECT_EQ(rule.RangePairs.size(), 4u);
    EXPECT_EQ(rule.AddRangePair(G("120"), G("100"), G("130"), G("110")), 0);
    EXPECT_EQ(rule.GetRange(0, true).MinW, G("100"));
    EXPECT_EQ(rule.GetRange(0, true).MaxW, G("120"));
    EXPECT_EQ(rule.GetRange(0, false).MinW, G("110"));
    EXPECT_EQ(rule.RangePairs[0].Rule, &rule);
    for (int i = 1; i < 5; ++i)
        rule.AddRangePair(G("1"), G("2"), G("3"), G("4"));
    EXPECT_EQ(rule.RangeCount, 5);
    EXPECT_EQ(rule.RangePairs.size(), 8u);
    rule.ClearRanges();
    EXPECT_EQ(rule.RangeCount, 0);
    EXPECT_EQ(rule.RangePairs.size(), 8u);
    EXPECT_THROW(rule.GetRange(0, true), std::out_of_range);
}

TEST_F(PartitionRules, CountersOfOneClassLeaveTheOtherAlone) {
    TWLWeightPartitionRule rule;
    rule.AddRangePair(G("100"), G("110"), G("109"), G("120"));
    rule.AddRangePair(G("110"), G("120"), G("120"), G("131"));
    EXPECT_EQ(rule.IncCount(1, false), 1);
    EXPECT_EQ(rule.IncCount(1, false), 2);
    EXPECT_EQ(rule.IncCount(0, true), 1);
    EXPECT_EQ(rule.IncCount(1, true), 1);
    EXPECT_EQ(rule.GetCount(1, false), 2);
    EXPECT_EQ(rule.GetCount(0, false), 0);
    rule.ResetCounts(false);
    EXPECT_EQ(rule.GetCount(1, false), 0);
    EXPECT_EQ(rule.GetCount(0, true), 1);
    EXPECT_EQ(rule.GetCount(1, true), 1);
    EXPECT_THROW(rule.IncCount(2, true), std::out_of_range);
}

TEST_F(PartitionRules, SortingMovesWholePairsByTheClassAMinimum) {
    TWLWeightPartitionRule rule;
    rule.AddRangePair(G("110"), G("115"), G("300"), G("310"));
    rule.AddRangePair(G("100"), G("105"), G("100"), G("110"));
    rule.AddRangePair(G("105"), G("110"), G("200"), G("210"));
    rule.IncCount(0, true);
    rule.IncCount(2, false);
    rule.IncCount(2, false);
    rule.SortRanges();
    const char* aMins[] = {"100", "105", "110"};
    const char* bMins[] = {"100", "200", "300"};
    const int countsA[] = {0, 0, 1};
    const int countsB[] = {0, 2, 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rule.GetRange(i, true).MinW, G(aMins[i]));
        EXPECT_EQ(rule.GetRange(i, false).MinW, G(bMins[i]));
        EXPECT_EQ(rule.GetCount(i, true), countsA[i]);
        EXPECT_EQ(rule.GetCount(i, false), countsB[i]);
    }

    // Selection sort, not stable: of two equal minimums the first ends up last here.
    TWLWeightPartitionRule equal;
    equal.AddRangePair(G("200"), G("210"), G("1"), G("2"));
    equal.AddRangePair(G("200"), G("210"), G("3"), G("4"));
    equal.AddRangePair(G("100"), G("110"), G("5"), G("6"));
    equal.SortRanges();
    EXPECT_EQ(equal.GetRange(0, false).MinW, G("5"));
    EXPECT_EQ(equal.GetRange(1, false).MinW, G("3"));
    EXPECT_EQ(equal.GetRange(2, false).MinW, G("1"));
}

TEST_F(PartitionRules, ValidationReportsTheFirstNegativeOrOverlappingGroup) {
    const QString overlap12 =
        QStringLiteral("第1组和第2组的克重范围有交叉。\r\n这样是不允许的，请改正后再保存。");
    const struct {
        const char* what;
        std::vector<TRangeLine> lines;
        QString message; // empty: accepted
    } cases[] = {
        {"A bands overlap",
         {{1, G("100"), G("110"), G("109"), G("120")}, {2, G("105"), G("115"), G("120"), G("130")}},
         overlap12},
        {"adjacent bands",
         {{1, G("100"), G("110"), G("109"), G("120")}, {2, G("110"), G("120"), G("120"), G("131")}},
         {}},
        {"one negative line",
         {{1, G("-1"), G("110"), G("109"), G("120")}},
         QStringLiteral("第1组克重范围小于0。\r\n这样是不允许的，请改正后再保存。")},
        {"a later negative line, numbered by its row",
         {{1, G("100"), G("110"), G("109"), G("120")}, {3, G("120"), G("130"), G("131"), G("-5")}},
         QStringLiteral("第3组克重范围小于0。\r\n这样是不允许的，请改正后再保存。")},
        {"B bands overlap",
         {{2, G("100"), G("110"), G("109"), G("120")}, {4, G("110"), G("120"), G("119"), G("130")}},
         QStringLiteral("第2组和第4组的克重范围有交叉。\r\n这样是不允许的，请改正后再保存。")},
        // Compared as stored, each band in order.
        {"an A band typed the wrong way round",
         {{1, G("1000"), G("1050"), G("1090"), G("1145")},
          {2, G("1100"), G("1040"), G("1200"), G("1250")}},
         overlap12},
        {"a B band typed the wrong way round",
         {{1, G("100"), G("110"), G("120"), G("109")}, {2, G("110"), G("120"), G("131"), G("115")}},
         overlap12},
        {"bands the wrong way round, adjacent once in order",
         {{1, G("110"), G("100"), G("120"), G("109")}, {2, G("120"), G("110"), G("131"), G("120")}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ValidateRangePairs(c.lines), c.message);
    }
    EXPECT_TRUE(env.Responder.Boxes.empty()) << "the rules show nothing; the editor does";
}

TEST_F(PartitionRules, ClassBBoundsFromTheRatio) {
    EXPECT_EQ(DeriveTypedBoundB(1.09, G("100")), G("109"));
    EXPECT_EQ(DeriveTypedBoundB(1.09, G("101")), G("111"));
    EXPECT_EQ(DeriveTypedBoundB(1.1, G("100")), G("110"));
    EXPECT_EQ(DeriveTypedBoundB(1.09, G("1850")), G("2017")); // 2016.5 up
    EXPECT_EQ(DeriveRatioBoundB(1.09, G("101")), G("110.09"));
    EXPECT_EQ(FormatCurrency(*DeriveRatioBoundB(1.09, G("101")), 1), QStringLiteral("110.1"));
    EXPECT_EQ(DeriveRatioBoundB(1.1, G("101")), G("111.1"));
    // The ratio is taken to four decimals, the product cut.
    EXPECT_EQ(DeriveRatioBoundB(1.33335, G("3")), G("4.0002"));
    EXPECT_EQ(DeriveRatioBoundB(1e30, G("100")), std::nullopt);
    EXPECT_EQ(DeriveTypedBoundB(1e30, G("100")), std::nullopt);
}

TEST_F(PartitionRules, TheFileKeepsRulesBandsAndCounters) {
    TWLWeightPartitionRules rules(env.File("WPRules.xml"));
    TWLWeightPartitionRule* r = AddTestRule(rules, QStringLiteral("R1"));
    r->AddRangePair(G("100"), G("110"), G("109"), G("120"));
    r->AddRangePair(G("110"), G("120.04"), G("120"), G("130.05"));
    r->IncCount(1, true);
    r->IncCount(0, false);
    TWLWeightPartitionRule* r0 = AddTestRule(rules, QStringLiteral("r1 \"<&>\""));
    r0->WeightRatio = Currency();
    rules.SaveToFile();

    const QByteArray xml = ReadBytes(rules.FileName);
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    EXPECT_TRUE(
        xml.contains("<WEIGHT_PARTITION_RULES DESC=\"【朔禾纤材公司】维络产品重量分组规则\">"));
    EXPECT_TRUE(
        xml.contains("<RULE RULE_NAME=\"R1\" CLASS_A_CY_NO=\"L1\" CLASS_A_CY_DIR=\"S捻\" "
                     "CLASS_B_CY_NO=\"L2\" CLASS_B_CY_DIR=\"Z捻\" WEIGHT_RATIO=\"1.0900\">"));
    EXPECT_TRUE(xml.contains("<WEIGHT_RANGE MIN_VALUE_A=\"100.0\" MAX_VALUE_A=\"110.0\" "
                             "COUNT_A=\"0\" MIN_VALUE_B=\"109.0\" MAX_VALUE_B=\"120.0\" "
                             "COUNT_B=\"1\"/>"));
    EXPECT_TRUE(xml.contains("MAX_VALUE_A=\"120.0\" COUNT_A=\"1\""));
    EXPECT_TRUE(xml.contains("MAX_VALUE_B=\"130.1\""));
    EXPECT_TRUE(xml.contains("WEIGHT_RATIO=\"0.0000\""));

    TWLWeightPartitionRules back(rules.FileName);
    back.LoadFromFile();
    ASSERT_EQ(back.Count(), 2);
    const TWLWeightPartitionRule* b = back.Items(0);
    EXPECT_EQ(b->RuleName, QStringLiteral("R1"));
    EXPECT_EQ(b->CyDirB, kDirZ);
    EXPECT_EQ(b->WeightRatio, G("1.09"));
    ASSERT_EQ(b->RangeCount, 2);
    EXPECT_EQ(b->GetRange(1, true).MaxW, G("120"));
    EXPECT_EQ(b->GetCount(1, true), 1);
    EXPECT_EQ(b->GetCount(0, false), 1);
    EXPECT_EQ(b->RangePairs[1].Rule, b);
    EXPECT_EQ(back.Items(1)->RuleName, QStringLiteral("r1 \"<&>\""));
    EXPECT_EQ(back.FindRule(QStringLiteral("r1"), false), nullptr);
    EXPECT_EQ(back.FindRule(QStringLiteral("R1"), false), b);
}

TEST_F(PartitionRules, LoadingTakesValuesAsStored) {
    const QString path = env.File("WPRules.xml");
    WriteBytes(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<WEIGHT_PARTITION_RULES>\n"
                     " <ANY RULE_NAME=\"X\" WEIGHT_RATIO=\"abc\">\n"
                     "  <WEIGHT_RANGES>\n"
                     "   <WEIGHT_RANGE MIN_VALUE_A=\"120\" MAX_VALUE_A=\"100\" COUNT_A=\"x\" "
                     "MIN_VALUE_B=\"1,5\" COUNT_B=\"7\"/>\n"
                     "  </WEIGHT_RANGES>\n"
                     " </ANY>\n"
                     " <RULE RULE_NAME=\"X\" WEIGHT_RATIO=\"1.23456\"/>\n"
                     "</WEIGHT_PARTITION_RULES>\n");
    TWLWeightPartitionRules rules(path);
    rules.LoadFromFile();
    ASSERT_EQ(rules.Count(), 2);
    const TWLWeightPartitionRule* r = rules.Items(0);
    EXPECT_EQ(r->WeightRatio, Currency());
    EXPECT_TRUE(r->CyNoA.isEmpty());
    ASSERT_EQ(r->RangeCount, 1);
    EXPECT_EQ(r->GetRange(0, true).MinW, G("120")); // not put in order
    EXPECT_EQ(r->GetRange(0, true).MaxW, G("100"));
    EXPECT_EQ(r->GetCount(0, true), 0);
    EXPECT_EQ(r->GetRange(0, false).MinW, Currency());
    EXPECT_EQ(r->GetCount(0, false), 7);
    EXPECT_EQ(rules.Items(1)->WeightRatio, G("1.2346"));
    EXPECT_EQ(rules.Items(1)->RangeCount, 0);

    QFile::remove(path);
    rules.LoadFromFile();
    EXPECT_EQ(rules.Count(), 0);
    EXPECT_TRUE(env.Responder.Boxes.empty());
}

TEST_F(PartitionRules, ADamagedFileIsReportedByNameAndNeverOverwritten) {
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    const QString path = TAppConfig::ProgramConfigDir() + QStringLiteral("WPRules.xml");
    const QByteArray damaged[] = {
        "<WEIGHT_PARTITION_RULES><RULE RULE_NAME=\"A\"/><!-- x --></WEIGHT_PARTITION_RULES>",
        "<WEIGHT_PARTITION_RULES><RULE RULE_NAME=\"A\"><WEIGHT_RANGES><!-- x -->"
        "</WEIGHT_RANGES></RULE></WEIGHT_PARTITION_RULES>",
        "<WEIGHT_PARTITION_RULES><RULE",
        // Another root: not an empty list of ours, which the end of the run would write over.
        "<WEIGHT_PARTITION_RULE><RULE RULE_NAME=\"X\"/></WEIGHT_PARTITION_RULE>",
    };
    for (const QByteArray& bytes : damaged) {
        SCOPED_TRACE(bytes.toStdString());
        WriteBytes(path, bytes);
        env.Responder.Boxes.clear();
        TWLWeightPartitionRules& rules = WeightPartitionRules();
        EXPECT_EQ(rules.Count(), 0);
        EXPECT_TRUE(rules.LoadFailed());
        const QString report = rules.TakeLoadErrorReport();
        EXPECT_TRUE(report.startsWith(QStringLiteral("读入分组规则失败：")))
            << report.toStdString();
        EXPECT_TRUE(report.contains(path)) << report.toStdString();
        EXPECT_EQ(rules.TakeLoadErrorReport(), QString()) << "reported once";
        EXPECT_TRUE(env.Responder.Boxes.empty()) << "the screen that lists the rules shows it";
        rules.CreateRule(QStringLiteral("new"));
        EXPECT_THROW(rules.SaveToFile(), EWeightPartition);
        FinalizeWeightPartitionRules();
        EXPECT_EQ(ReadBytes(path), bytes);
    }
}

// A kill after any counter change keeps it: the file as written last plus its side log.
TEST_F(PartitionRules, CountersSurviveAKillAndAFailedWriteChangesNothing) {
    const QString path = env.File("WPRules.xml");
    {
        TWLWeightPartitionRules rules(path);
        TWLWeightPartitionRule* r = AddTestRule(rules, QStringLiteral("R"));
        r->AddRangePair(G("100"), G("110"), G("100"), G("110"));
        r->AddRangePair(G("110"), G("120"), G("110"), G("120"));
        rules.SaveToFile();
        EXPECT_EQ(rules.CountBobbin(r, 0, true), 1);
        EXPECT_EQ(rules.CountBobbin(r, 1, true), 1);
        EXPECT_EQ(rules.CountBobbin(r, 1, false), 1);
        rules.ResetCounts(r, true);
        EXPECT_EQ(rules.CountBobbin(r, 1, true), 1);
        EXPECT_EQ(rules.CountBobbin(r, 1, true), 2);
        // A write that fails leaves the counter as it was and says which file.
        THookGuard fault(platform::SetWriteFaultHook([](const QString& p, platform::TWriteStep) {
                             return p.endsWith(QStringLiteral("WPRules.xml.log")) ? ENOSPC : 0;
                         }),
                         &platform::SetWriteFaultHook);
        try {
            rules.CountBobbin(r, 0, false);
            ADD_FAILURE() << "no error";
        } catch (const EWeightPartition& e) {
            EXPECT_TRUE(e.Message().contains(path + QStringLiteral(".log")));
        }
        EXPECT_THROW(rules.ResetCounts(r, true), EWeightPartition);
        EXPECT_EQ(r->GetCount(0, false), 0);
        EXPECT_EQ(r->GetCount(1, true), 2);
    } // no save at the end: as after kill -9
    TWLWeightPartitionRules reread(path);
    reread.LoadFromFile();
    ASSERT_EQ(reread.Count(), 1);
    const TWLWeightPartitionRule* r = reread.Items(0);
    EXPECT_EQ(r->GetCount(0, true), 0);
    EXPECT_EQ(r->GetCount(1, true), 2);
    EXPECT_EQ(r->GetCount(0, false), 0);
    EXPECT_EQ(r->GetCount(1, false), 1);
    // Written whole, the file holds the counters and the side log starts afresh.
    reread.SaveToFile();
    reread.RemoveCountLog();
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".log")));
    TWLWeightPartitionRules again(path);
    again.LoadFromFile();
    EXPECT_EQ(again.Items(0)->GetCount(1, true), 2);
    EXPECT_EQ(again.Items(0)->GetCount(1, false), 1);
}

TEST_F(PartitionRules, SavingAndDeletingQueueTheStatementsInOrder) {
    TWLWeightPartitionRules rules(env.File("WPRules.xml"));
    TWLWeightPartitionRule* r = AddTestRule(rules, QStringLiteral("O'Neil\\1"));
    r->AddRangePair(G("100"), G("110.04"), G("109"), G("120"));
    SaveToDB(*r);
    r->WeightRatio = Currency();
    r->ClearRanges();
    SaveToDB(*r);
    rules.DeleteRule(r);
    EXPECT_EQ(rules.Count(), 0);
    const QString name = QStringLiteral("'O\\'Neil\\\\1'");
    const QString upsert =
        QStringLiteral("insert into wl_wp_rules(rule_name, cy_no_a, cy_dir_a, cy_no_b, cy_dir_b, "
                       "weight_ratio) values(%1, 'L1', 'S捻', 'L2', 'Z捻', %2) on duplicate key "
                       "update cy_no_a='L1', cy_dir_a='S捻',  cy_no_b='L2', cy_dir_b='Z捻', "
                       "weight_ratio=%2");
    EXPECT_EQ(QueuedStatements(),
              QStringList({upsert.arg(name, QStringLiteral("1.09")),
                           QStringLiteral("delete from wl_wp_ranges where rule_name=") + name,
                           QStringLiteral("insert into wl_wp_ranges(rule_name, A_minW, A_maxW, "
                                          "B_minW, B_maxW) values(%1, 100.0, 110.0, 109.0, 120.0)")
                               .arg(name),
                           upsert.arg(name, QStringLiteral("0.00")),
                           QStringLiteral("delete from wl_wp_ranges where rule_name=") + name,
                           QStringLiteral("delete from wl_wp_rules where rule_name=") + name}));
}

} // namespace
