// shahengtong-tool rules, classify and journal, run as the field would run them.
#include "sorting/wl_weight_partitions.h"
#include "sorting/wl_weight_journal.h"

#include "config/app_cfg.h"
#include "platform/codepage.h"

#include "sorting_test_support.h"

#include <QDir>

namespace {

// Each test starts from a rules file saved by SetUp. The rule list that wrote it is local to
// SetUp, so the tool can learn of the rules through the file alone.
class SortingTools : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(TAppConfig::ProgramConfigDir());
        TWLWeightPartitionRules rules(RulesFile());
        TWLWeightPartitionRule* r = AddTestRule(rules, QStringLiteral("维络1"));
        // The bounds are A low, A high, B low, B high. The B bounds are the A bounds times the
        // ratio 1.09, rounded to whole numbers: 110 gives 119.9 and so 120.
        r->AddRangePair(G("100"), G("110"), G("109"), G("120"));
        r->AddRangePair(G("110"), G("120"), G("120"), G("131"));
        // The band index counts from zero and true means class A, so this shows up in the listing
        // as count_a=1 of band=2.
        r->IncCount(1, true);
        // A rule without bands, to show that it is still listed, with bands=0.
        AddTestRule(rules, QStringLiteral("空"));
        rules.SaveToFile();
    }
    QString RulesFile() const { return env.File("WPRules.xml"); }

    TToolRun Tool(const QStringList& args) {
        return RunTool(QStringLiteral(SHW_TOOL_PATH), env.Home.Path(), args);
    }

    TSortingEnv env;
};

TEST_F(SortingTools, RulesListsRulesBandsAndCounters) {
    // Taken before the run, to prove that listing the rules leaves the file byte for byte as it
    // was.
    const QByteArray before = ReadBytes(RulesFile());
    TToolRun r = Tool({QStringLiteral("rules"), RulesFile()});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, QStringLiteral("rules=2\n"
                                    "rule=维络1 A=L1/S捻 B=L2/Z捻 ratio=1.0900 bands=2\n"
                                    "  band=1 A=[100.0,110.0) count_a=0 B=[109.0,120.0) count_b=0\n"
                                    "  band=2 A=[110.0,120.0) count_a=1 B=[120.0,131.0) count_b=0\n"
                                    "rule=空 A=L1/S捻 B=L2/Z捻 ratio=1.0900 bands=0\n"));
    EXPECT_EQ(ReadBytes(RulesFile()), before);
}

TEST_F(SortingTools, ClassifyPrintsTheBandOfEachWeight) {
    TToolRun r =
        Tool({QStringLiteral("classify"), RulesFile(), QStringLiteral("维络1"), QStringLiteral("A"),
              QStringLiteral("99.99"), QStringLiteral("110"), QStringLiteral("120")});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    // A band includes its lower bound and excludes its upper one, so 110 belongs to the second
    // band. Below the first band the index is -1; at or above the last upper bound it equals the
    // number of bands, here 2. Both print band=none.
    EXPECT_EQ(r.Out, QStringLiteral("weight=99.9900 index=-1 band=none\n"
                                    "weight=110.0000 index=1 band=2\n"
                                    "weight=120.0000 index=2 band=none\n"));
    r = Tool({QStringLiteral("classify"), RulesFile(), QStringLiteral("维络1"), QStringLiteral("B"),
              QStringLiteral("109")});
    // 109 is exactly the lower bound of class B's first band, which includes it.
    EXPECT_EQ(r.Out, QStringLiteral("weight=109.0000 index=0 band=1\n"));
}

TEST_F(SortingTools, UnreadableInputEndsWithStatusTwoAndNamesTheValue) {
    // Well-formed XML, yet refused both as a rules file and as a journal: a comment stands where
    // an element is expected.
    WriteBytes(env.File("bad.xml"), "<WEIGHT_PARTITION_RULES><!-- x --></WEIGHT_PARTITION_RULES>");
    const auto cls = QStringLiteral("classify");
    const auto rule = QStringLiteral("维络1");
    // Each case pairs the arguments with a fragment that the error output must contain: the file's
    // path, the offending value or the word usage.
    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {{cls, env.File("none.xml"), rule, QStringLiteral("A"), QStringLiteral("1")},
         env.File("none.xml")},
        {{cls, env.File("bad.xml"), rule, QStringLiteral("A"), QStringLiteral("1")},
         env.File("bad.xml")},
        {{cls, RulesFile(), QStringLiteral("维络2"), QStringLiteral("A"), QStringLiteral("1")},
         QStringLiteral("no such rule: 维络2")},
        {{cls, RulesFile(), rule, QStringLiteral("C"), QStringLiteral("1")}, QStringLiteral(": C")},
        {{cls, RulesFile(), rule, QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("1,5")},
         QStringLiteral("not a weight: 1,5")},
        {{cls, RulesFile(), rule, QStringLiteral("A")}, QStringLiteral("usage")},
        {{QStringLiteral("rules"), env.File("bad.xml")}, env.File("bad.xml")},
        {{QStringLiteral("journal"), env.File("none.xml")}, env.File("none.xml")},
        {{QStringLiteral("journal"), env.File("bad.xml")}, env.File("bad.xml")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        TToolRun r = Tool(c.args);
        EXPECT_EQ(r.Exit, 2);
        EXPECT_TRUE(r.Err.contains(c.message)) << r.Err.toStdString();
        // In the case with 1 followed by 1,5 the first weight is valid, so empty output shows that
        // no result is printed before all the weights have been read.
        EXPECT_TRUE(r.Out.isEmpty());
    }
}

TEST_F(SortingTools, EverySubcommandAnswersHelp) {
    for (const char* name : {"rules", "classify", "journal"}) {
        SCOPED_TRACE(name);
        TToolRun r = Tool({QString::fromLatin1(name), QStringLiteral("--help")});
        EXPECT_EQ(r.Exit, 0);
        // Help that was asked for goes to standard output with status 0, while wrong usage goes to
        // the error output with status 2.
        EXPECT_TRUE(r.Out.startsWith(QStringLiteral("usage: shahengtong-tool ") +
                                     QString::fromLatin1(name)));
        EXPECT_TRUE(r.Err.isEmpty());
    }
}

TEST_F(SortingTools, JournalReadsTheSideLogWithoutTouchingTheFiles) {
    const QString path = env.File("weights_rec.xml");
    // Stays open while the tool runs, so the side log still holds the second record when the tool
    // reads the pair of files.
    TWeightRecSet journal(path);
    TWeightRec rec;
    rec.RuleName = QStringLiteral("维络1");
    rec.CyClass = QStringLiteral("B");
    rec.ProductMachine = QStringLiteral("7");
    rec.ProductDate = QDate(2019, 5, 31);
    rec.TareW = G("20");
    rec.WeighingTime = QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5));
    rec.GrossW = G("105.04");
    journal.AddAndInsert(rec);
    journal.SaveToFile();
    rec.GrossW = G("111");
    journal.AddAndInsert(rec); // only in the side log
    const QByteArray xml = ReadBytes(path), log = ReadBytes(path + QStringLiteral(".log"));

    TToolRun r = Tool({QStringLiteral("journal"), path});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    // The value printed as net is GrossW to one decimal, with no tube weight taken off: 105.04
    // appears as 105.0 beside tube=20.0.
    const QString line = QStringLiteral(
        "rule=维络1 class=B machine=7 date=2019-05-31 net=%1 tube=20.0 time=2019-06-01 09:30:05\n");
    EXPECT_EQ(r.Out, QStringLiteral("records=2\n") + line.arg(QStringLiteral("105.0")) +
                         line.arg(QStringLiteral("111.0")));

    r = Tool({QStringLiteral("journal"), path, QStringLiteral("--csv"), env.File("j.csv")});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    // The export is compared as GBK bytes with CRLF line ends. Text, dates and times are quoted;
    // weights are bare numbers.
    EXPECT_EQ(ReadBytes(env.File("j.csv")),
              platform::EncodeText(
                  QStringLiteral("#朔禾纤材公司\r\n#维络产品称重记录\r\n#记录数=2\r\n"
                                 "#规则名称,类别,机台号,生产日期,净重,管重,称重时间\r\n"
                                 "\"维络1\",\"B\",\"7\",\"2019-05-31\",105.0,20.0,\"2019-06-01 "
                                 "09:30:05\"\r\n"
                                 "\"维络1\",\"B\",\"7\",\"2019-05-31\",111.0,20.0,\"2019-06-01 "
                                 "09:30:05\"\r\n"),
                  QStringLiteral("GBK")));
    // The log held a record that the file lacked, so unchanged bytes in both show that the tool
    // merged them in its output without folding the log.
    EXPECT_EQ(ReadBytes(path), xml);
    EXPECT_EQ(ReadBytes(path + QStringLiteral(".log")), log);
}

} // namespace
