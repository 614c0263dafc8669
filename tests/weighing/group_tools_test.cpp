// shahengtong-tool group-stats and group-csv, run as the field would run them.
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group.h"
#include "weighing/lcy_weight_groups.h"

#include "weighing_test_support.h"

namespace {

// Runs the command-line tool as a separate process on group files in a scratch home and compares
// its exit status and output with literal text or with what the program's own code gives for the
// same group. WriteGroupFile turns a list of net weights into a file, Tool hands that file to the
// process, and the finished run comes back as a TToolRun. The export tests take CsvData and
// ExportCsv as their reference, so tool and program have to agree byte for byte.
class GroupTools : public ::testing::Test {
protected:
    TToolRun Tool(const QStringList& args) {
        return RunTool(QStringLiteral(SHW_TOOL_PATH), env.Home.Path(), args);
    }
    QString File(const char* name) { return env.Home.Path() + u'/' + QString::fromUtf8(name); }

    TWeighingEnv env;
};

TEST_F(GroupTools, GroupStatsPrintsStatisticsAndTheProposedWindow) {
    // The nets sum to 642, so the mean is 107; the squared deviations sum to 166, and √(166/6) =
    // 5.2599. The window [105,115) holds 105, 111, 112 and 113, which exceed its lower end by
    // 0+6+7+8 = 21 g, or 4.7619 % of their 441 g. Cpk takes the nearer end: (107−105)/(3×5.2599) =
    // 0.1267.
    const QString file = WriteGroupFile(File("g.xml"), {"100", "101", "105", "111", "112", "113"});
    TToolRun r = Tool(
        {QStringLiteral("group-stats"), file, QStringLiteral("--width"), QStringLiteral("10")});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, QStringLiteral("count=6\nmin=100.0000\nmax=113.0000\navg=107.0000\n"
                                    "stddev=5.2599\n"
                                    "window=[105.0000,115.0000) count=4 waste=21.0000 "
                                    "percent=4.7619\ncpk=0.1267\n"));

    // Without --width: the weighing screen's 10 g.
    const QString withWidth = r.Out;
    r = Tool({QStringLiteral("group-stats"), file});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, withWidth);

    // An empty group is a valid input: the figures print as zero, and Cpk as "-" because there is
    // no spread to divide by.
    r = Tool({QStringLiteral("group-stats"), WriteGroupFile(File("e.xml"), {})});
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Out, QStringLiteral("count=0\nmin=0.0000\nmax=0.0000\navg=0.0000\n"
                                    "stddev=0.0000\n"
                                    "window=[0.0000,0.0000) count=0 waste=0.0000 "
                                    "percent=0.0000\ncpk=-\n"));
}

TEST_F(GroupTools, ToolsReadTheSideLogOfAGroupInUseAndLeaveItAlone) {
    TLCYWeightGroup g;
    g.SetGroupName(QStringLiteral("IN_USE"));
    g.SaveToFile();
    for (const char* net : {"100", "101", "105", "111", "112", "113"})
        g.AddRecord(NetRec(G(net)));
    const QString file = WeightDataFolder() + g.FileName();
    // The added records are in the side log while g is still in use, so the tool has to combine
    // both files to reach count=6. Both are captured here to show afterwards that reading neither
    // merged nor rewrote them.
    const QByteArray xml = ReadBytes(file), log = ReadBytes(g.SideLogFile());
    ASSERT_FALSE(log.isEmpty());

    TToolRun r = Tool({QStringLiteral("group-stats"), file});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.startsWith(QStringLiteral("count=6\nmin=100.0000\nmax=113.0000\n")))
        << r.Out.toStdString();
    r = Tool({QStringLiteral("group-csv"), file, QStringLiteral("-")});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.RawOut, CsvData(g));
    EXPECT_EQ(ReadBytes(file), xml);
    EXPECT_EQ(ReadBytes(g.SideLogFile()), log);
}

TEST_F(GroupTools, GroupStatsSurvivesAnAbsurdWeight) {
    // The squared deviations sum to about 1.07e15 g². Counted in ten-thousandths, as Currency's
    // raw values are, that is about 1.07e19, more than a signed 64-bit integer holds.
    const QString file = WriteGroupFile(File("g.xml"), {"957", "958", "40000000"});
    const TToolRun r = Tool({QStringLiteral("group-stats"), file});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.startsWith(QStringLiteral(
        "count=3\nmin=957.0000\nmax=40000000.0000\navg=13333971.6667\nstddev=18855729.4618\n")))
        << r.Out.toStdString();
}

TEST_F(GroupTools, FilesThatDoNotLoadEndWithStatusTwo) {
    WriteBytes(File("bad.xml"), "<OTHER/>");
    struct Case {
        QStringList args;
        QString message;
    } cases[] = {
        {{QStringLiteral("group-stats"), File("bad.xml")},
         QStringLiteral("读入称重记录失败：指定的称重记录文件不正确：") + File("bad.xml")},
        {{QStringLiteral("group-csv"), File("none.xml"), File("out.csv")},
         QStringLiteral("读入称重记录失败：指定的称重记录文件不存在：") + File("none.xml")},
    };
    for (const Case& c : cases) {
        TToolRun r = Tool(c.args);
        EXPECT_EQ(r.Exit, 2);
        EXPECT_TRUE(r.Err.contains(c.message)) << r.Err.toStdString();
        EXPECT_TRUE(r.Out.isEmpty());
    }
    // A group that fails to load must not leave an output file behind.
    EXPECT_FALSE(QFile::exists(File("out.csv")));
}

TEST_F(GroupTools, GroupCsvWritesTheProgramsExport) {
    const QString file = WriteGroupFile(File("g.xml"), {"100", "102", "104"});
    TToolRun r = Tool({QStringLiteral("group-csv"), file, File("tool.csv")});
    ASSERT_EQ(r.Exit, 0) << r.Err.toStdString();

    TLCYWeightGroup g;
    ASSERT_TRUE(g.LoadFromFile(file));
    ExportCsv(g, File("lib.csv"));
    EXPECT_EQ(ReadBytes(File("tool.csv")), ReadBytes(File("lib.csv")));
    // These are the GBK bytes of the name, so the export is checked not to be UTF-8.
    EXPECT_TRUE(ReadBytes(File("tool.csv")).contains(QByteArray::fromHex("d5c5c8fd"))); // 张三

    // "-": the same bytes on standard output, and no file of that name.
    r = Tool({QStringLiteral("group-csv"), file, QStringLiteral("-")});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.RawOut, ReadBytes(File("lib.csv")));
    EXPECT_FALSE(QFile::exists(File("-")));
}

} // namespace
