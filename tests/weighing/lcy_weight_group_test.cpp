#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_group_file.h"
#include "weighing/lcy_weight_groups.h"

#include "config/app_cfg.h"
#include "config/append_log.h"
#include "data/background_db.h"
#include "data/record_storage.h"
#include "data/recording_step.h"
#include "data/row_mark.h"
#include "platform/boot_id.h"
#include "platform/write_faults.h"
#include "scale/scale_frame.h"

#include "power_cut.h"
#include "recording_screen.h"
#include "weighing_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <iconv.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace {

class WeightGroupTest : public ::testing::Test {
protected:
    TWeighingEnv env;

    // A group loaded from a file of the given nets.
    std::unique_ptr<TLCYWeightGroup> GroupOf(const std::vector<Currency>& nets) {
        auto g = std::make_unique<TLCYWeightGroup>();
        const QString path = env.Home.Path() + QStringLiteral("/nets.xml");
        WriteGroupFile(path, nets);
        EXPECT_TRUE(g->LoadFromFile(path));
        return g;
    }
    std::unique_ptr<TLCYWeightGroup> GroupOf(std::initializer_list<const char*> nets) {
        std::vector<Currency> values;
        for (const char* n : nets)
            values.push_back(G(n));
        return GroupOf(values);
    }
    std::unique_ptr<TLCYWeightGroup> NewGroup(const QString& cyNo, const QString& cyDir,
                                              const QDateTime& created = {}) {
        auto g = std::make_unique<TLCYWeightGroup>();
        if (created.isValid())
            g->SetCreateTime(created);
        g->SetCyNo(cyNo);
        g->SetCyDir(cyDir);
        return g;
    }
    // A new group handed to the program's set of groups, which owns it from then on.
    TLCYWeightGroup* AddedGroup(const QString& cyNo, const QString& cyDir) {
        auto g = NewGroup(cyNo, cyDir);
        TLCYWeightGroup* group = g.get();
        WeightGroups().Add(std::move(g));
        return group;
    }
    static void AddNets(TLCYWeightGroup& group, std::initializer_list<const char*> nets) {
        for (const char* net : nets)
            group.AddRecord(NetRec(G(net)));
    }
    QStringList Pending() { return BackgroundDB().Pending(); }
};

// ---------------------------------------------------------------------------------------
// Names

TEST_F(WeightGroupTest, NamesAndFileNamesFollowCreationLotAndDirection) {
    // The group name keeps the lot as it was entered; only the file name replaces characters that
    // are not allowed. The six characters of the fourth lot become six underscores, which together
    // with the two separators make a run of eight.
    struct Case {
        const char* cyNo;
        const char* cyDir;
        const char* name;
        const char* file;
    } cases[] = {
        {"AB12", "S", "W20190601T081500_AB12_S捻", "W20190601T081500_AB12_S捻.xml"},
        {"AB12", "无", "W20190601T081500_AB12_无捻", "W20190601T081500_AB12_无捻.xml"},
        {"A:B?C", "Z", "W20190601T081500_A:B?C_Z捻", "W20190601T081500_A_B_C_Z捻.xml"},
        {"\"*<>\\|", "Z", "W20190601T081500_\"*<>\\|_Z捻", "W20190601T081500________Z捻.xml"},
        // A separator must not lead out of the group folder.
        {"../x", "S", "W20190601T081500_../x_S捻", "W20190601T081500_.._x_S捻.xml"},
    };
    for (const Case& c : cases) {
        auto g = NewGroup(QString::fromUtf8(c.cyNo), QString::fromUtf8(c.cyDir));
        EXPECT_EQ(g->GroupName(), QString::fromUtf8(c.name));
        EXPECT_EQ(g->FileName(), QString::fromUtf8(c.file));
        QString csv = QString::fromUtf8(c.file);
        csv.replace(QStringLiteral(".xml"), QStringLiteral(".csv"));
        EXPECT_EQ(g->CsvFileName(), csv);
    }

    // Each setter rebuilds the name; a name set by hand is kept until the next rebuild.
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->SetGroupName(QStringLiteral("X_1"));
    EXPECT_EQ(g->GroupName(), QStringLiteral("X_1"));
    g->SetCreateTime(QDateTime(QDate(2020, 12, 31), QTime(23, 59, 58)));
    EXPECT_EQ(g->GroupName(), QStringLiteral("W20201231T235958_AB12_S捻"));
}

// ---------------------------------------------------------------------------------------
// Statistics and the proposed window

TEST_F(WeightGroupTest, StatisticsUseThePopulationStandardDeviation) {
    // For 100, 102 and 104 the squares add up to 8, and 8 / 3 has the root 1.633; dividing by n -
    // 1 would give 2. The last two cases lie at the ends of Currency's range, where a plain 64-bit
    // sum overflows. With the two opposite extremes the exact deviation is half a unit above the
    // largest Currency, and the largest Currency is what must come out.
    struct Case {
        std::vector<const char*> nets;
        const char *min, *max, *avg, *stddev;
    } cases[] = {
        {{"100", "102", "104"}, "100", "104", "102", "1.633"},
        {{"1", "2", "2"}, "1", "2", "1.6667", "0.4714"},
        {{"-1", "1"}, "-1", "1", "0", "1"},
        {{"50.5"}, "50.5", "50.5", "50.5", "0"},
        {{}, "0", "0", "0", "0"},
        // One absurd weight: the squares once overflowed 64 bits and the program ended.
        {{"957", "958", "40000000"}, "957", "40000000", "13333971.6667", "18855729.4618"},
        {{"-922337203685477.5808", "922337203685477.5807"},
         "-922337203685477.5808",
         "922337203685477.5807",
         "0",
         "922337203685477.5807"},
        {{"922337203685477.5807", "922337203685477.5807", "922337203685477.5806"},
         "922337203685477.5806",
         "922337203685477.5807",
         "922337203685477.5807",
         "0"},
    };
    for (const Case& c : cases) {
        std::vector<Currency> nets;
        for (const char* n : c.nets)
            nets.push_back(G(n));
        // The group is loaded from a file, so the extreme nets reach the calculation unrounded.
        // The empty list gives a group without records, for which the four figures must be 0.
        auto g = GroupOf(nets);
        TWeightStatistics s;
        g->Statistics(s);
        SCOPED_TRACE(c.avg);
        EXPECT_EQ(s.MinNet, G(c.min));
        EXPECT_EQ(s.MaxNet, G(c.max));
        EXPECT_EQ(s.AvgNet, G(c.avg));
        EXPECT_EQ(s.StdDevNet, G(c.stddev));
    }
}

TEST_F(WeightGroupTest, StatisticsTakeTheLargestWeightTheScaleCanSend) {
    // The largest pound reading with the stable flag: 999 999 × 10 lb.
    const uint8_t frame[] = {0xFF, 0x40, 0x99, 0x99, 0x99, 0x01};
    TScaleReading reading;
    DecodeScaleFrame(frame, reading);
    // The reading arrives in grams: 9 999 990 lb at 453.5924 g each make 4535919464.076 g.
    ASSERT_EQ(reading.Weight, G("4535919464.076"));
    ASSERT_TRUE(IsReadingStable(reading));

    // Two ordinary bobbins beside the huge one make the squared differences as large as a scale
    // can cause. The average is 4535921379.076 / 3 = 1511973793.0253.
    auto g = GroupOf({G("957"), G("958"), reading.Weight});
    TWeightStatistics s;
    g->Statistics(s);
    EXPECT_EQ(s.MaxNet, reading.Weight);
    EXPECT_EQ(s.AvgNet, G("1511973793.0253"));
    EXPECT_EQ(s.StdDevNet, G("2138252489.9396"));
}

TEST_F(WeightGroupTest, PreFilterProposesTheFullestWindowHeavierOnATie) {
    // The window includes its lower end and excludes its upper one. In the first case 105 to 115
    // holds 105, 111, 112 and 113, while 100 to 110 holds only three. The waste is what each
    // bobbin has above the lightest one in the window, 0 + 6 + 7 + 8 = 21, and the percentage
    // relates it to their total of 441.
    struct Case {
        const char* what;
        std::vector<const char*> nets;
        const char* width;
        const char *min, *max;
        int count;
        const char* waste;
        double percent;
    } cases[] = {
        {"six bobbins, width 10",
         {"100", "101", "105", "111", "112", "113"},
         "10",
         "105",
         "115",
         4,
         "21",
         21.0 / 441.0 * 100.0},
        {"tie of single bobbins", {"200", "100"}, "10", "200", "210", 1, "0", 0},
        {"tie of pairs", {"100", "101", "110", "111"}, "5", "110", "115", 2, "1", 1.0 / 221 * 100},
        {"tie on fractions",
         {"100", "100.05", "100.1"},
         "0.1",
         "100.05",
         "100.15",
         2,
         "0.05",
         0.05 / 200.15 * 100},
        {"one weight", {"100", "100", "100"}, "1", "100", "101", 3, "0", 0},
        {"width 0", {"100", "101"}, "0", "0", "0", 0, "0", 0},
        {"negative width", {"100", "101"}, "-5", "0", "0", 0, "0", 0},
        {"empty group", {}, "10", "0", "0", 0, "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Currency> nets;
        for (const char* n : c.nets)
            nets.push_back(G(n));
        auto g = GroupOf(nets);
        TPreFilterResult r;
        // Starts from a wrong count, so the cases that expect 0 prove that the result is
        // overwritten even when there is no window to propose.
        r.Count = 99;
        g->EvaluatePreFilter(r, G(c.width));
        EXPECT_EQ(r.RangeMin, G(c.min));
        EXPECT_EQ(r.RangeMax, G(c.max));
        EXPECT_EQ(r.Count, c.count);
        EXPECT_EQ(r.WastedWeight, G(c.waste));
        EXPECT_NEAR(r.WastedPercent, c.percent, 1e-9);
    }
}

TEST_F(WeightGroupTest, PreFilterAgreesWithCountingEveryWindow) {
    // The fixed seed repeats the same nets in each run. Rounding them to one decimal makes equal
    // weights and ties frequent, which is where a fast search and a full count would most likely
    // differ.
    std::mt19937 rng(20190601);
    std::normal_distribution<double> dist(1500.0, 12.0);
    std::vector<Currency> nets;
    for (int i = 0; i < 400; ++i)
        nets.push_back(
            Currency::FromDouble(dist(rng), TRounding::HalfEven)->RoundTo(1, TRounding::HalfEven));
    auto g = GroupOf(nets);
    // The widths run from a single step of the rounded nets up to 200 g, more than sixteen
    // standard deviations, where one window takes in practically everything.
    for (const char* w : {"0.1", "2", "7.5", "20", "200"}) {
        SCOPED_TRACE(w);
        const Currency width = G(w);
        // Every distinct net as a window start; the later start wins a tie.
        Currency bestMin;
        int best = 0;
        std::vector<Currency> starts = nets;
        std::sort(starts.begin(), starts.end());
        // The starts are in ascending order and >= lets a later one replace an equal count, so the
        // heavier window wins a tie, as EvaluatePreFilter promises. A start between two nets need
        // not be tried, because moving it up to the next net loses no bobbin.
        for (Currency lo : starts) {
            const int n = g->CountInRange(lo, lo + width);
            if (n >= best) {
                best = n;
                bestMin = lo;
            }
        }
        // The lightest bobbin must be known before the excess can be added up, hence two passes.
        // Starting from the largest Currency lets the first bobbin in the window take its place.
        Currency lightest = Currency::Max(), waste, total;
        for (Currency n : nets)
            if (bestMin <= n && n < bestMin + width)
                lightest = std::min(lightest, n);
        for (Currency n : nets)
            if (bestMin <= n && n < bestMin + width) {
                waste += n - lightest;
                total += n;
            }

        TPreFilterResult r;
        g->EvaluatePreFilter(r, width);
        EXPECT_EQ(r.RangeMin, bestMin);
        EXPECT_EQ(r.RangeMax, bestMin + width);
        EXPECT_EQ(r.Count, best);
        EXPECT_EQ(r.WastedWeight, waste);
        EXPECT_NEAR(r.WastedPercent, waste.ToDouble() / total.ToDouble() * 100, 1e-9);
    }
}

TEST_F(WeightGroupTest, WasteIsTheExcessOverTheLightestBobbinInAnyOrder) {
    // The lightest bobbin inside the window, 100, comes after 105, so an excess measured against
    // the lightest seen so far would be wrong. 99.9 lies below the window and 110 on its excluded
    // end; 105, 100 and 108 remain, with 5 + 0 + 8 = 13 to waste out of 313.
    auto g = GroupOf({"105", "99.9", "100", "110", "108"});
    TPreFilterResult r;
    // ComputeWaste takes its window from the result structure and fills in the other fields, so
    // the two limits must be set before the call.
    r.RangeMin = G("100");
    r.RangeMax = G("110");
    g->ComputeWaste(r);
    EXPECT_EQ(r.Count, 3);
    EXPECT_EQ(r.WastedWeight, G("13"));
    EXPECT_NEAR(r.WastedPercent, 13.0 / 313.0 * 100, 1e-9);
    EXPECT_EQ(g->CountInRange(G("100"), G("110")), 3);

    // A window that catches nothing has a total of 0, which must not be divided by. The structure
    // still holds the figures of the first call, so the zeros also show that they are replaced.
    r.RangeMin = G("200");
    r.RangeMax = G("300");
    g->ComputeWaste(r);
    EXPECT_EQ(r.Count, 0);
    EXPECT_EQ(r.WastedWeight, Currency());
    EXPECT_EQ(r.WastedPercent, 0);
}

// ---------------------------------------------------------------------------------------
// The group file

TEST_F(WeightGroupTest, FileRoundTripKeepsTheStoredDecimals) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->SetNetWeightLowLimit(G("50.05"));
    g->SetFilterMinWeight(G("100.25"));
    g->SetFilterMaxWeight(G("110.04"));
    // Comes after the window is set, because a change of the window puts the count of picked
    // bobbins back to 0.
    EXPECT_EQ(g->SetNbOfFiltered(7), 7);
    TLCYWeightRec rec = NetRec(G("100"), QStringLiteral("张<&\"'>"));
    // Weights of records are stored with two decimals, 1234.5678 as 1234.57 and 20.005 as 20.01,
    // whereas limits and window get one: 50.05 becomes 50.1 and 110.04 becomes 110.0.
    rec.GrossWeight = G("1234.5678");
    rec.TubeWeight = G("20.005");
    rec.MachineNum = QStringLiteral("BF12");
    EXPECT_EQ(g->AddRecord(rec), 0);
    // AddRecord returns the position of the new record, here 1. The net of 99.999 makes a gross of
    // 119.999, stored as 120.00, so 100 is read back. The literal is split after \x01 because the
    // d would otherwise be taken as part of the hex number.
    EXPECT_EQ(g->AddRecord(NetRec(G("99.999"), QStringLiteral("a\tb\r\nc\x01"
                                                              "d"))),
              1);

    const QString path = WeightDataFolder() + g->FileName();
    // Weights and names are the factory's own: the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(WeightDataFolder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The first group is still open, so this load has to put together the file and the entries
    // that so far stand only in the side log.
    TLCYWeightGroup back;
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.GroupName(), g->GroupName());
    EXPECT_EQ(back.CreateTime(), QDateTime(QDate(2019, 6, 1), QTime(8, 15)));
    EXPECT_EQ(back.CyNo(), QStringLiteral("AB12"));
    EXPECT_EQ(back.CyDir(), QStringLiteral("S"));
    EXPECT_EQ(back.NetWeightLowLimit(), G("50.1"));
    EXPECT_EQ(back.FilterMinWeight(), G("100.3"));
    EXPECT_EQ(back.FilterMaxWeight(), G("110"));
    EXPECT_EQ(back.NbOfFiltered(), 7);
    ASSERT_EQ(back.Count(), 2);
    const TLCYWeightRec r0 = back.GetRecord(0);
    // Each record points to the group that holds it. After a load that must be the new group and
    // not the one that wrote the file.
    EXPECT_EQ(r0.Group, &back);
    EXPECT_EQ(r0.RecTime, rec.RecTime);
    EXPECT_EQ(r0.MachineNum, QStringLiteral("BF12"));
    EXPECT_EQ(r0.ProductDate, QDate(2019, 5, 31));
    EXPECT_EQ(r0.Weighter, QStringLiteral("张<&\"'>"));
    EXPECT_EQ(r0.GrossWeight, G("1234.57"));
    EXPECT_EQ(r0.TubeWeight, G("20.01"));
    EXPECT_EQ(back.GetRecord(1).NetWeight(), G("100"));
    // Line breaks and tabs survive; what XML cannot carry at all is left out.
    EXPECT_EQ(back.GetRecord(1).Weighter, QStringLiteral("a\tb\r\ncd"));

    // The names and forms other programs read, from the file alone once the group is closed.
    g->CloseFiles();
    // With the side log gone, whatever the document below contains must come from the XML file
    // alone.
    EXPECT_FALSE(QFile::exists(g->SideLogFile()));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(ReadBytes(path)));
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("LCY_WEIGHT_GROUP"));
    EXPECT_EQ(root.attribute(QStringLiteral("DESC")),
              QStringLiteral("【朔禾纤材公司】经纱称重记录"));
    const QDomElement grp = root.firstChildElement(QStringLiteral("GROUP"));
    EXPECT_EQ(grp.attribute(QStringLiteral("CREATE_TIME")), QStringLiteral("2019-06-01 08:15:00"));
    const QDomElement product = root.firstChildElement(QStringLiteral("PRODUCT"));
    EXPECT_EQ(product.attribute(QStringLiteral("NET_WEIGHT_LOW_LIMIT")), QStringLiteral("50.1"));
    EXPECT_EQ(product.attribute(QStringLiteral("FILTER_MIN_WEIGHT")), QStringLiteral("100.3"));
    EXPECT_EQ(product.attribute(QStringLiteral("FILTER_MAX_WEIGHT")), QStringLiteral("110.0"));
    EXPECT_EQ(product.attribute(QStringLiteral("NB_OF_FILTERED")), QStringLiteral("7"));
    const QDomElement item =
        root.firstChildElement(QStringLiteral("WEIGHTS")).firstChildElement(QStringLiteral("ITEM"));
    EXPECT_EQ(item.attribute(QStringLiteral("REC_TIME")), QStringLiteral("2019-06-01 09:30:05"));
    EXPECT_EQ(item.attribute(QStringLiteral("PRODUCT_DATE")), QStringLiteral("2019-05-31"));
    EXPECT_EQ(item.attribute(QStringLiteral("GROSS_WEIGHT")), QStringLiteral("1234.57"));
    EXPECT_EQ(item.attribute(QStringLiteral("TUBE_WEIGHT")), QStringLiteral("20.01"));
}

TEST_F(WeightGroupTest, EveryTextAGroupCanHoldReadsBack) {
    // Texts may come from the shared database or a card reader: whatever XML cannot carry is
    // left out when writing, everything else comes back as it was.
    const struct {
        std::u16string text, back;
    } cases[] = {
        {u"a\uFFFE"
         u"b\uFFFF"
         u"c",
         u"abc"},
        {u"a\xD800"
         u"b\xDC00"
         u"c",
         u"abc"},               // lone surrogates
        {u"\xDC00\xD800", u""}, // a pair in the wrong order
        {u"end\xD83D", u"end"}, // cut off after the first half
        {u"\U0001F600\U0010FFFD", u"\U0001F600\U0010FFFD"},
        {u"\uFFFD\uFDD0\x7F\x85", u"\uFFFD\uFDD0\x7F\x85"},
        {u"\x01\x1F\t\r\n\x0B", u"\t\r\n"},
        {u"  ]]><!--&amp;\"'  ", u"  ]]><!--&amp;\"'  "},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromStdU16String(c.text);
        const QString back = QString::fromStdU16String(c.back);
        SCOPED_TRACE(QString::fromStdU16String(c.back).toStdString());
        auto g = NewGroup(text, text);
        // Set last, since the setters used in NewGroup build a name of their own. For the wrongly
        // ordered pair nothing is left of the text, and the group must still load, with an empty
        // name.
        g->SetGroupName(text);
        TLCYWeightRec rec = NetRec(G("100"), text);
        rec.MachineNum = text;
        g->AddRecord(rec);

        TLCYWeightGroup loaded;
        QString error;
        ASSERT_TRUE(loaded.LoadFromFile(WeightDataFolder() + g->FileName(), &error))
            << error.toStdString();
        EXPECT_EQ(loaded.GroupName(), back);
        EXPECT_EQ(loaded.CyNo(), back);
        EXPECT_EQ(loaded.CyDir(), back);
        ASSERT_EQ(loaded.Count(), 1);
        EXPECT_EQ(loaded.GetRecord(0).Weighter, back);
        EXPECT_EQ(loaded.GetRecord(0).MachineNum, back);
    }
}

TEST_F(WeightGroupTest, RecordChangesRewriteTheFileAndQueueTheirStatements) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString path = WeightDataFolder() + g->FileName();
    auto fileCount = [&] {
        TLCYWeightGroup f;
        return f.LoadFromFile(path) ? f.Count() : -1;
    };
    g->AddRecord(NetRec(G("100")));
    g->AddRecord(NetRec(G("101")));
    EXPECT_EQ(fileCount(), 2);
    ASSERT_EQ(Pending().size(), 2);
    EXPECT_FALSE(RowMarkOf(Pending()[1]).isEmpty()) << Pending()[1].toStdString();
    EXPECT_TRUE(Pending()[1].contains(QStringLiteral("*/insert into lcy_weight_rec(")));
    EXPECT_TRUE(Pending()[1].contains(
        QStringLiteral("values('AB12', 'S', '2019-05-31', 'BF3', 121.0, 20.0, '张三', "
                       "'2019-06-01 09:30:05')")))
        << Pending()[1].toStdString();

    // The correction of the last net stays in memory until the next save.
    g->UpdateLastNetWeight(g->Count(), G("500"));
    EXPECT_EQ(g->GetRecord(1).NetWeight(), G("101"));
    g->UpdateLastNetWeight(0, G("90"));
    EXPECT_EQ(g->GetRecord(1).NetWeight(), G("90"));
    EXPECT_EQ(g->GetRecord(1).TubeWeight, G("20"));
    TLCYWeightGroup f;
    ASSERT_TRUE(f.LoadFromFile(path));
    EXPECT_EQ(f.GetRecord(1).NetWeight(), G("101"));

    // A window change resets the count of picked bobbins and queues the definition.
    g->SetNbOfFiltered(3);
    ASSERT_TRUE(f.LoadFromFile(path));
    EXPECT_EQ(f.GetRecord(1).NetWeight(), G("90")); // the correction went with this save
    EXPECT_EQ(g->IncNbOfFiltered(), 4);
    g->SetFilterMinWeight(G("95"));
    EXPECT_EQ(g->NbOfFiltered(), 0);
    ASSERT_EQ(Pending().size(), 3);
    EXPECT_TRUE(Pending()[2].startsWith(QStringLiteral("insert into lcy_weight_group(")));
    g->SetFilterMinWeight(G("95"));
    g->SetFilterMaxWeight(G("105"));
    EXPECT_EQ(Pending().size(), 4);
    EXPECT_EQ(g->CountInFilter(), 1); // 100 in, the corrected 90 out

    g->DeleteLast();
    EXPECT_EQ(fileCount(), 1);
    g->ClearRecords();
    EXPECT_EQ(fileCount(), 0);
    g->DeleteLast();
    EXPECT_EQ(g->Count(), 0);
    EXPECT_EQ(Pending().size(), 4); // deletions send nothing
    EXPECT_TRUE(env.Responder.Boxes.empty());
}

TEST_F(WeightGroupTest, ARecordThatCannotBeWrittenIsNotAdded) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString path = WeightDataFolder() + g->FileName();
    // A folder in the file's place: a new group is written whole first, and that fails.
    ASSERT_TRUE(QDir().mkpath(path));
    // File first, memory second: when the write fails, the exception reaches the caller and the
    // group has no record that the disk lacks.
    EXPECT_THROW(g->AddRecord(NetRec(G("99"))), EWeightGroup);
    EXPECT_EQ(g->Count(), 0);
    ASSERT_TRUE(QDir(path).removeRecursively());
    g->AddRecord(NetRec(G("100")));

    // After a compaction the side log is written afresh with the next change: a folder in
    // its place makes that change fail.
    g->SaveToFile();
    QFile::remove(g->SideLogFile()); // the old one, which no longer applies
    ASSERT_TRUE(QDir().mkpath(g->SideLogFile()));
    EXPECT_THROW(g->AddRecord(NetRec(G("101"))), EWeightGroup);
    // The window follows the same rule as a record. After the failure the upper limit is still the
    // 0 of a new group.
    EXPECT_THROW(g->SetFilterWindow(G("90"), G("110")), EWeightGroup);
    EXPECT_EQ(g->Count(), 1);
    EXPECT_EQ(g->FilterMaxWeight(), Currency());
    // Only the record of 100 was queued. The failed ones must not reach the server, since the
    // group does not hold them.
    EXPECT_EQ(Pending().size(), 1);

    // Once it can be written again file and log hold exactly the records kept.
    ASSERT_TRUE(QDir(g->SideLogFile()).removeRecursively());
    g->AddRecord(NetRec(G("102")));
    TLCYWeightGroup f;
    ASSERT_TRUE(f.LoadFromFile(path));
    // The file holds 100 and 102. The refused 101 turns up neither here nor in the queue, which
    // has grown by one row only.
    ASSERT_EQ(f.Count(), 2);
    EXPECT_EQ(f.GetRecord(1).NetWeight(), G("102"));
    EXPECT_EQ(Pending().size(), 2);
}

TEST_F(WeightGroupTest, LoadFailuresAreReportedAndKeepTheGroup) {
    const QString path = env.Home.Path() + QStringLiteral("/g.xml");
    const QByteArray good = [&] {
        WriteGroupFile(path, {"100"});
        return ReadBytes(path);
    }();
    // Works on a copy, so each case starts from the same valid document and differs in a single
    // place. The replacement applies to every match, which covers the opening and the closing tag
    // of the root.
    auto with = [&](const char* from, const char* to) {
        QByteArray b = good;
        return b.replace(from, to);
    };
    struct Case {
        const char* what;
        std::optional<QByteArray> content; // nullopt: no file
        // An empty text means that only the common prefix is checked. The date 2019-02-30 in the
        // last case has the right form but is no day of the calendar.
        QString message;                   // the start of the text after the common prefix
    } cases[] = {
        {"missing file", std::nullopt, QStringLiteral("指定的称重记录文件不存在：") + path},
        {"other root", with("LCY_WEIGHT_GROUP", "OTHER_GROUP"),
         QStringLiteral("指定的称重记录文件不正确：") + path},
        {"not XML", QByteArray("no xml at all"), QString()},
        {"no GROUP", with("<GROUP ", "<GRUPPE "), QString()},
        {"bad create time", with("CREATE_TIME=\"2019-06-01 08:15:00\"", "CREATE_TIME=\"gestern\""),
         QString()},
        {"bad product date", with("PRODUCT_DATE=\"2019-05-31\"", "PRODUCT_DATE=\"2019-02-30\""),
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path);
        if (c.content)
            WriteBytes(path, *c.content);
        TLCYWeightGroup g;
        g.SetGroupName(QStringLiteral("KEEP"));
        // The group has a name and a record before the load, so a load that cleared it first and
        // failed afterwards would be noticed.
        g.AddRecord(NetRec(G("1")));
        env.Responder.Boxes.clear();
        QString error;
        EXPECT_FALSE(g.LoadFromFile(path, &error));
        // Reported to the caller, which shows it; the group itself shows nothing.
        EXPECT_TRUE(env.Responder.Boxes.empty());
        EXPECT_TRUE(error.startsWith(QStringLiteral("读入称重记录失败：") + c.message))
            << error.toStdString();
        EXPECT_EQ(g.GroupName(), QStringLiteral("KEEP"));
        EXPECT_EQ(g.Count(), 1);
    }

    // Weights and counts that are not numbers read as 0.
    WriteBytes(path, with("GROSS_WEIGHT=\"100.0000\"", "GROSS_WEIGHT=\"abc\"")
                         .replace("NB_OF_FILTERED=\"0\"", "NB_OF_FILTERED=\"x\"")
                         .replace("NET_WEIGHT_LOW_LIMIT=\"50.0\"", "NET_WEIGHT_LOW_LIMIT=\"\""));
    TLCYWeightGroup g;
    env.Responder.Boxes.clear();
    ASSERT_TRUE(g.LoadFromFile(path));
    // A wrong date makes the whole load fail, but a weight or count that is no number only reads
    // as 0 and the record stays.
    EXPECT_EQ(g.GetRecord(0).GrossWeight, Currency());
    EXPECT_EQ(g.NetWeightLowLimit(), Currency());
    EXPECT_EQ(g.NbOfFiltered(), 0);
    EXPECT_TRUE(env.Responder.Boxes.empty());
}

// A group file edited by hand or written elsewhere: dates in any year-month-day form load and
// are written back in the file's own forms.
TEST_F(WeightGroupTest, DatesInEveryYearMonthDayFormLoadAndAreWrittenInTheFilesForms) {
    const QString path = env.Home.Path() + QStringLiteral("/forms.xml");
    const struct {
        const char* created;
        const char* weighed;
        const char* produced;
        QDateTime createTime, recTime;
        QDate productDate;
    } cases[] = {
        {"2019-6-1 8:15:00", "2019-6-1 9:30:05", "2019-5-31",
         QDateTime(QDate(2019, 6, 1), QTime(8, 15)), QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5)),
         QDate(2019, 5, 31)},
        {"2019-06-01 08:15", "2019-06-01 09:30", "2019-05-1",
         QDateTime(QDate(2019, 6, 1), QTime(8, 15)), QDateTime(QDate(2019, 6, 1), QTime(9, 30)),
         QDate(2019, 5, 1)},
        {"2019-6-1", " 2019-06-02 ", " 2019-05-31 ", QDateTime(QDate(2019, 6, 1), QTime(0, 0)),
         QDateTime(QDate(2019, 6, 2), QTime(0, 0)), QDate(2019, 5, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created);
        WriteGroupFile(path, {"100"});
        QByteArray doc = ReadBytes(path);
        doc.replace("CREATE_TIME=\"2019-06-01 08:15:00\"",
                    QByteArray("CREATE_TIME=\"") + c.created + '"');
        doc.replace("REC_TIME=\"2019-06-01 09:30:05\"",
                    QByteArray("REC_TIME=\"") + c.weighed + '"');
        doc.replace("PRODUCT_DATE=\"2019-05-31\"",
                    QByteArray("PRODUCT_DATE=\"") + c.produced + '"');
        WriteBytes(path, doc);

        TLCYWeightGroup g;
        QString error;
        ASSERT_TRUE(g.LoadFromFile(path, &error)) << error.toStdString();
        EXPECT_EQ(g.CreateTime(), c.createTime);
        ASSERT_EQ(g.Count(), 1);
        EXPECT_EQ(g.GetRecord(0).RecTime, c.recTime);
        EXPECT_EQ(g.GetRecord(0).ProductDate, c.productDate);

        g.SaveToFile();
        QDomDocument saved;
        ASSERT_TRUE(saved.setContent(ReadBytes(WeightDataFolder() + g.FileName())));
        const QDomElement root = saved.documentElement();
        EXPECT_EQ(root.firstChildElement(QStringLiteral("GROUP"))
                      .attribute(QStringLiteral("CREATE_TIME")),
                  FormatDateTime(c.createTime));
        const QDomElement item = root.firstChildElement(QStringLiteral("WEIGHTS"))
                                     .firstChildElement(QStringLiteral("ITEM"));
        EXPECT_EQ(item.attribute(QStringLiteral("REC_TIME")), FormatDateTime(c.recTime));
        EXPECT_EQ(item.attribute(QStringLiteral("PRODUCT_DATE")), FormatDate(c.productDate));
    }
}

// A date that reads in no form is never taken as another: the group does not load, and the
// operator is told the value, the record and the file.
TEST_F(WeightGroupTest, ADateThatDoesNotReadIsReportedWithItsRecordAndFile) {
    const QString path = env.Home.Path() + QStringLiteral("/bad.xml");
    const struct {
        const char* from;
        const char* to;
        int occurrence; // which of the file's matches is changed (0: the first)
        QStringList told;
    } cases[] = {
        {"CREATE_TIME=\"2019-06-01 08:15:00\"",
         "CREATE_TIME=\"01.06.2019 08:15\"",
         0,
         {QStringLiteral("“01.06.2019 08:15”"), QStringLiteral("CREATE_TIME")}},
        {"REC_TIME=\"2019-06-01 09:30:05\"",
         "REC_TIME=\"2019-06-01 9h30\"",
         1,
         {QStringLiteral("第2条记录（第7行）"), QStringLiteral("“2019-06-01 9h30”"),
          QStringLiteral("REC_TIME")}},
        {"PRODUCT_DATE=\"2019-05-31\"",
         "PRODUCT_DATE=\"19-5-31\"",
         2,
         {QStringLiteral("第3条记录（第8行）"), QStringLiteral("“19-5-31”"),
          QStringLiteral("PRODUCT_DATE")}},
        {"PRODUCT_DATE=\"2019-05-31\"",
         "PRODUCT_DATE=\"2019-02-30\"",
         0,
         {QStringLiteral("第1条记录（第6行）"), QStringLiteral("“2019-02-30”")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        WriteGroupFile(path, {"100", "101", "102"});
        QByteArray doc = ReadBytes(path);
        qsizetype at = -1;
        for (int i = 0; i <= c.occurrence; ++i)
            at = doc.indexOf(c.from, at + 1);
        ASSERT_GE(at, 0);
        doc.replace(at, qsizetype(strlen(c.from)), c.to);
        WriteBytes(path, doc);

        TLCYWeightGroup g;
        QString error;
        EXPECT_FALSE(g.LoadFromFile(path, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("读入称重记录失败："))) << error.toStdString();
        for (const QString& part : c.told + QStringList{path})
            EXPECT_TRUE(error.contains(part))
                << error.toStdString() << " lacks " << part.toStdString();
        EXPECT_EQ(ReadBytes(path), doc); // the file is left as it is
    }
}

TEST_F(WeightGroupTest, TimesOfWeighingReadBackAcrossClockChanges) {
    // A zone with summer time, restored afterwards.
    struct TZone {
        QByteArray old = qgetenv("TZ");
        // Whether the variable was set is kept separately, because qgetenv gives the same empty
        // value for an unset variable and an empty one.
        bool had = qEnvironmentVariableIsSet("TZ");
        TZone() {
            qputenv("TZ", "Europe/Berlin");
            // The C library keeps the zone it has read; tzset makes it look at the variable again.
            // The destructor does the same, and it also runs when a failed assertion leaves the
            // test early.
            tzset();
        }
        ~TZone() {
            had ? qputenv("TZ", old) : qunsetenv("TZ");
            tzset();
        }
    } zone;
    const QString path = env.Home.Path() + QStringLiteral("/times.xml");
    // Times on both sides of the two changes of 2019: on 31 March the clock goes from 02:00 to
    // 03:00, on 27 October from 03:00 back to 02:00. 02:30 in October happens twice, and the
    // stored text does not say which one is meant.
    const char* times[] = {"2019-03-31 01:59:59", "2019-03-31 03:00:00", "2019-03-31 03:59:59",
                           "2019-10-27 01:59:59", "2019-10-27 02:30:00", "2019-10-27 03:00:00",
                           "2019-06-01 12:34:56", "2019-06-01 12:35:00"};
    WriteGroupFile(path, std::vector<Currency>(std::size(times), G("100")));
    QByteArray doc = ReadBytes(path);
    const QByteArray written = "2019-06-01 09:30:05";
    // Each pass replaces the first time still unchanged. None of the new times equals the searched
    // one, so the records receive them in the order of the array.
    for (const char* t : times)
        doc.replace(doc.indexOf(written), written.size(), t);
    WriteBytes(path, doc);
    TLCYWeightGroup g;
    ASSERT_TRUE(g.LoadFromFile(path));
    ASSERT_EQ(g.Count(), int(std::size(times)));
    for (int i = 0; i < g.Count(); ++i) {
        SCOPED_TRACE(times[i]);
        const QDateTime expected = ParseDateTime(QString::fromLatin1(times[i])).value();
        // Compares the instant as well as the text: an offset that is wrong by an hour could still
        // print the same local time.
        EXPECT_EQ(g.GetRecord(i).RecTime.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
        EXPECT_EQ(FormatDateTime(g.GetRecord(i).RecTime), QString::fromLatin1(times[i]));
    }
    // An hour the clock skips: the time as written, at the offset before the jump.
    WriteBytes(path, doc.replace("2019-06-01 12:35:00", "2019-03-31 02:30:00"));
    QString error;
    ASSERT_TRUE(g.LoadFromFile(path, &error)) << error.toStdString();
    const QDateTime skipped = g.GetRecord(g.Count() - 1).RecTime;
    EXPECT_EQ(FormatDateTime(skipped), QStringLiteral("2019-03-31 02:30:00"));
    // 02:30 with the winter offset of one hour is 01:30 UTC.
    EXPECT_EQ(skipped.toSecsSinceEpoch(),
              QDateTime(QDate(2019, 3, 31), QTime(1, 30), Qt::UTC).toSecsSinceEpoch());
}

// ---------------------------------------------------------------------------------------
// The side log

// What a group holds, to compare two readings of it.
struct TGroupState {
    // Only the last net is kept besides the count, because records are added, corrected and
    // removed at the end of the list.
    int Count = 0;
    Currency LastNet, FilterMin, FilterMax;
    int32_t Filtered = 0;
    bool operator==(const TGroupState&) const = default;
};
TGroupState StateOf(const TLCYWeightGroup& g) {
    // The count is checked first, as an empty group has no last record to ask for its net.
    return {g.Count(), g.Count() ? g.GetRecord(g.Count() - 1).NetWeight() : Currency(),
            g.FilterMinWeight(), g.FilterMaxWeight(), g.NbOfFiltered()};
}
// Lets the test framework print both states when a comparison fails. It shows one decimal although
// the comparison itself is exact.
std::ostream& operator<<(std::ostream& os, const TGroupState& s) {
    return os << s.Count << " records, last " << FormatCurrency(s.LastNet, 1).toStdString()
              << ", window " << FormatCurrency(s.FilterMin, 1).toStdString() << ".."
              << FormatCurrency(s.FilterMax, 1).toStdString() << ", picked " << s.Filtered;
}

TEST_F(WeightGroupTest, ATornLastEntryIsDroppedAndARecordWithoutItsMarkIsQueuedAgain) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString path = WeightDataFolder() + g->FileName();
    AddNets(*g, {"100", "101", "102"});
    g->UpdateLastNetWeight(2, G("102.5")); // rides along with the window
    g->SetFilterWindow(G("95"), G("105"));
    g->IncNbOfFiltered();
    const TGroupState before = StateOf(*g);
    const QByteArray logBefore = ReadBytes(g->SideLogFile());
    g->AddRecord(NetRec(G("103"))); // the record's entry, then the mark that its row was queued
    const TGroupState after = StateOf(*g);
    const QByteArray file = ReadBytes(path), log = ReadBytes(g->SideLogFile());
    {
        TLCYWeightGroup reader; // sees what the owner sees, without touching its files
        ASSERT_TRUE(reader.LoadFromFile(path));
        EXPECT_EQ(StateOf(reader), after);
        EXPECT_EQ(ReadBytes(g->SideLogFile()), log);
    }
    g.reset();
    ASSERT_EQ(Pending().size(), 5);

    // Cut the log at every byte from the start of the record's entry to the end.
    auto cutAt = [&](qsizetype cut) {
        WriteBytes(path, file);
        WriteBytes(TAppendLog::SideLogOf(path), log.left(cut));
    };
    qsizetype markStart = -1; // where the record's entry ends and the mark's begins
    for (qsizetype cut = logBefore.size(); cut <= log.size(); ++cut) {
        SCOPED_TRACE(cut);
        cutAt(cut);
        TLCYWeightGroup h;
        ASSERT_TRUE(h.LoadFromFile(path));
        const TGroupState state = StateOf(h);
        EXPECT_TRUE(state == before || state == after) << state;
        if (state == after && markStart < 0)
            markStart = cut;
        EXPECT_EQ(state == after, markStart >= 0); // no going back once the record is whole
        EXPECT_EQ(ReadBytes(TAppendLog::SideLogOf(path)), log.left(cut)); // read only
    }
    ASSERT_GT(markStart, logBefore.size());
    ASSERT_LT(markStart, log.size());

    // The owner of the group goes on where the log was cut. A record whole but without its
    // mark may not have had its row queued, so it is queued again.
    struct Case {
        qsizetype cut;
        int count, requeued;
    } cases[] = {
        {logBefore.size() + 5, before.Count, 0},
        {markStart - 1, before.Count, 0},
        {markStart, after.Count, 1},
        {log.size() - 1, after.Count, 1},
        {log.size(), after.Count, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        cutAt(c.cut);
        const int pending = int(Pending().size());
        {
            TLCYWeightGroup h;
            ASSERT_TRUE(h.LoadFromFile(path));
            EXPECT_EQ(h.OpenForAppending(), c.requeued);
            EXPECT_EQ(int(Pending().size()), pending + c.requeued);
            if (c.requeued) {
                EXPECT_TRUE(Pending().last().contains(QStringLiteral(", 123.0, 20.0, ")));
            }
            h.AddRecord(NetRec(G("104")));
            TLCYWeightGroup reader;
            ASSERT_TRUE(reader.LoadFromFile(path));
            EXPECT_EQ(reader.Count(), c.count + 1);
            EXPECT_EQ(reader.GetRecord(c.count).NetWeight(), G("104"));
        }
        // Each row is queued once only: after the restart nothing more is owed.
        TLCYWeightGroup again;
        ASSERT_TRUE(again.LoadFromFile(path));
        EXPECT_EQ(again.OpenForAppending(), 0);
    }
}

// A load replays the side log's records and marks: a record whose mark is missing, or names
// an earlier boot, has its row queued again as it was appended (a later correction or removal
// of the record does not take the row back), and every other row is left alone.
TEST_F(WeightGroupTest, ALoadQueuesAgainTheRowsOfRecordsWithoutAMarkOfThisBoot) {
    QString path;
    {
        auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
        // This record is in the file itself, so it has no number in the logs built below: mark 0
        // belongs to the first record of the log, the one of 100.
        g->AddRecord(NetRec(G("90")));
        path = WeightDataFolder() + g->FileName();
    }
    const QByteArray file = ReadBytes(path);
    const QByteArray item100 = GroupItemXml(NetRec(G("100")));
    const QByteArray item101 = GroupItemXml(NetRec(G("101")));
    const QByteArray deleteLast = GroupDeleteLastXml();
    // Each case is a log written by hand: its entries, then the number of records and the last net
    // after the load, and the gross weights of the rows to be queued again. In the case of the
    // correction the net becomes 105, yet the row goes out with the 120.0 it was appended with.
    struct Case {
        const char* name;
        std::vector<QByteArray> entries;
        int count;
        const char* lastNet;
        std::vector<const char*> requeuedGross; // of the rows queued again, in order
    } cases[] = {
        {"every record marked",
         {item100, QueuedMarkXml(0), item101, QueuedMarkXml(1)},
         3,
         "101",
         {}},
        {"the last one unmarked", {item100, QueuedMarkXml(0), item101}, 3, "101", {"121.0"}},
        {"the first one unmarked", {item100, item101, QueuedMarkXml(1)}, 3, "101", {"120.0"}},
        {"none marked", {item100, item101}, 3, "101", {"120.0", "121.0"}},
        {"a mark of this boot",
         {item100, QueuedInBootMarkXml(0, platform::BootId())},
         2,
         "100",
         {}},
        {"a mark of an earlier boot",
         {item100, QueuedInBootMarkXml(0, "an-earlier-boot")},
         2,
         "100",
         {"120.0"}},
        {"corrected after", {item100, GroupLastXml(NetRec(G("105")))}, 2, "105", {"120.0"}},
        {"deleted after",
         {item100, item101, QueuedMarkXml(1), deleteLast, deleteLast},
         1,
         "90",
         {"120.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header ties the log to the exact bytes of the file. A log made for other bytes would
        // not be replayed, and the entries would not be tested at all.
        QByteArray log = TAppendLog::Header(TLogBase::Of(file));
        for (const QByteArray& e : c.entries)
            log += TAppendLog::Frame(e);
        WriteBytes(path, file);
        WriteBytes(TAppendLog::SideLogOf(path), log);
        TLCYWeightGroup g;
        ASSERT_TRUE(g.LoadFromFile(path));
        EXPECT_EQ(g.Count(), c.count);
        EXPECT_EQ(g.GetRecord(g.Count() - 1).NetWeight(), G(c.lastNet));
        const qsizetype before = Pending().size();
        EXPECT_EQ(g.OpenForAppending(), int(c.requeuedGross.size()));
        // Looks only at what this case added, since the queue keeps the statements of the cases
        // before it.
        const QStringList rows = Pending().mid(before);
        // Stops the test when the number is wrong, so that the indexes in the loop below stay
        // within the list.
        ASSERT_EQ(rows.size(), qsizetype(c.requeuedGross.size()));
        for (size_t i = 0; i < c.requeuedGross.size(); ++i)
            EXPECT_TRUE(rows[qsizetype(i)].contains(
                QStringLiteral(", %1, 20.0, ").arg(QLatin1String(c.requeuedGross[i]))))
                << rows[qsizetype(i)].toStdString();
    }
}

// After a power cut a record's row is queued again from the side log: it must be the
// statement first queued, row mark and all, so that the writer can leave out the copy of a
// row that had arrived. The first copy is made from the record as its entry reads back: a
// weight with more decimals than the file keeps, a time with milliseconds, a weigher with a
// character the file cannot carry.
TEST_F(WeightGroupTest, ARowQueuedAgainAfterAPowerCutIsTheStatementFirstQueued) {
    auto g = NewGroup(QStringLiteral("AB'12"), QStringLiteral("S"));
    g->AddRecord(NetRec(G("100"))); // the file and its log; this row synced in the queue
    const QString path = WeightDataFolder() + g->FileName();
    const QString queue = TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql");
    TPowerCut power({path, TAppendLog::SideLogOf(path), queue, TAppendLog::SideLogOf(queue),
                     TAppConfig::ProgramConfigDir() + QStringLiteral("pending.progress")});
    TLCYWeightRec odd = NetRec(G("101.249"), QStringLiteral("O'Hara\x01"));
    odd.RecTime = odd.RecTime.addMSecs(678);
    odd.MachineNum = QStringLiteral("BF\t3");
    g->StoreRecord(odd);
    g->StoreRecord(NetRec(G("102")));
    const QStringList first = Pending().mid(1);
    ASSERT_EQ(first.size(), 2);

    power.Cut(); // the two rows were queued unsynced
    g.reset();
    FinalizeBackgroundDB();
    power.Restore();
    TLCYWeightGroup back;
    ASSERT_TRUE(back.LoadFromFile(path));
    EXPECT_EQ(back.OwedRows(), 2);
    back.OpenForAppending();
    EXPECT_EQ(Pending().mid(1), first);
    for (const QString& row : first)
        EXPECT_FALSE(RowMarkOf(row).isEmpty()) << row.toStdString();
    EXPECT_NE(RowMarkOf(first[0]), RowMarkOf(first[1]));
}

// The weighing screen's way: one sync for the record, none for its row or the window. The
// row's statement waits unsynced in the queue, so until the queue vouches for it the log only
// says it is queued in this boot: a program killed now finds the statement still queued, but
// after a power cut (a new boot) the row is queued again (a duplicate at worst, never a loss).
TEST_F(WeightGroupTest, AStoredRecordCostsOneSyncAndItsMarkWaitsForTheQueue) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->AddRecord(NetRec(G("100"))); // the file and its log
    const QString path = WeightDataFolder() + g->FileName();
    auto entries = [&] {
        return TAppendLog::Read(g->SideLogFile(), TLogBase::Of(ReadBytes(path))).Entries;
    };
    // Looks for the final mark only. A mark that merely names the boot is a different entry and
    // does not count here.
    auto durablyMarked = [&](int seq) {
        for (const QByteArray& e : entries())
            if (e == QueuedMarkXml(seq))
                return true;
        return false;
    };
    // The group as a later boot finds it: the same files, with the marks of this boot
    // written in another one.
    auto loadAfterReboot = [&](TLCYWeightGroup& reader) {
        // The copy goes into a folder of its own under the same file name, so the files of the
        // open group stay untouched. Its entries are framed anew because replacing the boot
        // changes their bytes.
        const QString dir = QDir(WeightDataFolder()).filePath(QStringLiteral("rebooted"));
        QDir().mkpath(dir);
        const QString copy = QDir(dir).filePath(g->FileName());
        const QByteArray data = ReadBytes(path);
        WriteBytes(copy, data);
        QByteArray log = TAppendLog::Header(TLogBase::Of(data));
        for (QByteArray e : entries())
            log += TAppendLog::Frame(e.replace(platform::BootId(), "an-earlier-boot"));
        WriteBytes(TAppendLog::SideLogOf(copy), log);
        return reader.LoadFromFile(copy);
    };
    ASSERT_TRUE(durablyMarked(0)) << "a record added the old way is marked at once";
    // Atomic because the hook may be called from whichever thread is writing at the moment.
    std::atomic<int> syncs = 0;
    // Returns 0 for each step, so nothing fails; the hook is here only to count the syncs.
    THookGuard count(platform::SetWriteFaultHook([&](const QString&, platform::TWriteStep step) {
                         syncs += step == platform::TWriteStep::Sync;
                         return 0;
                     }),
                     &platform::SetWriteFaultHook);
    const int queued = int(Pending().size());
    g->StoreRecord(NetRec(G("101")));
    g->SetFilterWindow(G("95"), G("105"));
    // The one sync is the record's. Its row, the window and the definition are written without
    // waiting for the disk.
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(int(Pending().size()), queued + 2); // the row and the definition
    EXPECT_FALSE(durablyMarked(1));
    {
        TLCYWeightGroup reader;
        ASSERT_TRUE(reader.LoadFromFile(path));
        EXPECT_EQ(reader.Count(), 2);
        EXPECT_EQ(reader.OwedRows(), 0) << "killed in this boot: the statement is still queued";
    }
    {
        TLCYWeightGroup reader;
        ASSERT_TRUE(loadAfterReboot(reader));
        EXPECT_EQ(reader.Count(), 2);
        EXPECT_EQ(reader.OwedRows(), 1) << "after a power cut the row is queued again";
    }

    BackgroundDB().SyncQueue();
    // The sync of the queue alone writes nothing to the group's log. The mark goes along with the
    // next change, so the window has to differ from the previous one.
    g->SetFilterWindow(G("96"), G("106")); // the next change writes the mark
    EXPECT_TRUE(durablyMarked(1));
    TLCYWeightGroup reader;
    ASSERT_TRUE(loadAfterReboot(reader));
    EXPECT_EQ(reader.OwedRows(), 0);
}

// Off the GUI thread: the record joins the group when the storage thread has it on record,
// and a record that cannot be written never joins; either way the caller hears of it.
TEST_F(WeightGroupTest, ARecordStoredLaterJoinsOnlyOnceOnRecord) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->AddRecord(NetRec(G("100")));
    const QString path = WeightDataFolder() + g->FileName();
    QObject context;
    // The failure comes first and the success second, on the same group: a record that was refused
    // must not keep the next one from being stored.
    for (const int err : {ENOSPC, 0}) {
        SCOPED_TRACE(err);
        // Only the side log fails. The queue and the XML file can still be written, so the error
        // must come from storing the record.
        THookGuard fault(platform::SetWriteFaultHook([&](const QString& p, platform::TWriteStep) {
                             return p.endsWith(QStringLiteral(".xml.log")) ? err : 0;
                         }),
                         &platform::SetWriteFaultHook);
        const int before = g->Count();
        // Empty until the callback has run, which keeps a callback that never came apart from one
        // that reported a failure.
        std::optional<std::pair<int, QString>> outcome;
        g->StoreRecordLater(NetRec(G("101")), &context, [&](int index, const QString& error) {
            outcome.emplace(index, error);
        });
        // The order matters: Flush waits until the storage thread has finished, and only then is
        // the outcome waiting in this thread's event loop to be delivered.
        RecordStorage().Flush();
        QCoreApplication::processEvents(); // the outcome, queued to the context
        ASSERT_TRUE(outcome.has_value());
        // A refused record has no position and reports -1. A stored one gets the next free
        // position, which equals the count before it.
        EXPECT_EQ(outcome->first, err ? -1 : before);
        EXPECT_EQ(outcome->second.isEmpty(), err == 0) << outcome->second.toStdString();
        EXPECT_EQ(g->Count(), err ? before : before + 1);
        TLCYWeightGroup reader;
        ASSERT_TRUE(reader.LoadFromFile(path));
        EXPECT_EQ(reader.Count(), g->Count());
    }
}

// The group and a reader of its file `path` hold these nets, in order.
void ExpectNetsHereAndOnDisk(const TLCYWeightGroup& group, const QString& path,
                             const std::vector<Currency>& expected) {
    TLCYWeightGroup reader;
    ASSERT_TRUE(reader.LoadFromFile(path));
    const TLCYWeightGroup& readBack = reader;
    for (const TLCYWeightGroup* one : {&group, &readBack}) {
        ASSERT_EQ(one->Count(), int(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(one->GetRecord(int(i)).NetWeight(), expected[i]) << i;
    }
}

// A bobbin that settles again while its record is on its way: the correction waits for that
// record and rides along with the next one; a record that could not be written is corrected
// nowhere, least of all in the record before it.
TEST_F(WeightGroupTest, TheRecordOnItsWayTakesItsCorrection) {
    for (const int err : {0, ENOSPC}) {
        SCOPED_TRACE(err);
        auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"),
                          QDateTime(QDate(2019, 5, 30), QTime(10, 0, err ? 1 : 0)));
        g->AddRecord(NetRec(G("100")));
        const QString path = WeightDataFolder() + g->FileName();
        QObject context;
        int stored = 0;
        auto done = [&](int, const QString&) {
            ++stored;
        };
        {
            THookGuard fault(
                platform::SetWriteFaultHook([&](const QString& p, platform::TWriteStep) {
                    return p.endsWith(QStringLiteral(".xml.log")) ? err : 0;
                }),
                &platform::SetWriteFaultHook);
            g->StoreRecordLater(NetRec(G("101")), &context, done);
            g->UpdateLastStoredNetWeight(G("101.5"));
        }
        g->StoreRecordLater(NetRec(G("102")), &context, done);
        RecordStorage().Flush();
        ASSERT_TRUE(RunEventsUntil([&] { return stored == 2; }, 5000));
        const std::vector<Currency> expected =
            err ? std::vector<Currency>{G("100"), G("102")}
                : std::vector<Currency>{G("100"), G("101.5"), G("102")};
        ExpectNetsHereAndOnDisk(*g, path, expected);
    }
}

// The recording step's jobs: a record corrected on its way follows to its last weight, and a
// side log grown past its size is folded into the group file on the storage thread, never on
// the GUI thread; the records after the fold land in the new log, in order.
TEST_F(WeightGroupTest, RecordJobsFollowACorrectionAndFoldTheLogOnTheStorageThread) {
    TNotingScreen screen;
    QObject context;
    TRecordingStep step(screen, &context, {QStringLiteral("没有记录："), {}, {}});
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->AddRecord(NetRec(G("100")));
    const QString path = WeightDataFolder() + g->FileName();
    TFileWriteWatch watch(path);
    // Records of 300 KB (a long weigher's name): the log passes its size within 14.
    const QString weigher(100 * 1024, u'张');
    const int bobbins = int(TLCYWeightGroup::kCompactLogBytes / (200 * 1024)) + 8;
    std::vector<Currency> expected{G("100")};
    for (int i = 0; i < bobbins; ++i) {
        const Currency net = G("1000") + Currency::FromGrams(i);
        step.NewLoad();
        step.Record([&] { return g->RecordJob(NetRec(net, weigher)); });
        step.Resettled(net + G("0.5")); // on its way, or stored by now: followed either way
        expected.push_back(net + G("0.5"));
        if (i % 2 == 0) { // every other one is still on its way when the next comes
            ASSERT_TRUE(RunEventsUntil([&] { return RecordStorage().Settled(); }, 10000));
        }
    }
    ASSERT_TRUE(RunEventsUntil([&] { return RecordStorage().Settled(); }, 10000));
    EXPECT_EQ(screen.heard, bobbins);
    EXPECT_TRUE(screen.told.isEmpty()) << screen.told.join(u'\n').toStdString();
    EXPECT_GE(watch.Writes(), 1) << "the log was never folded";
    EXPECT_EQ(watch.OnMakingThread(), 0);
    // The last correction is in memory; it reaches the disk with the group's next change.
    g->Compact();
    ExpectNetsHereAndOnDisk(*g, path, expected);
}

TEST_F(WeightGroupTest, AfterACleanEndTheFilesAloneHoldEverything) {
    TLCYWeightGroup* group = AddedGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    AddNets(*group, {"100", "101", "102"});
    group->DeleteLast();
    group->SetFilterWindow(G("95"), G("105"));
    group->UpdateLastNetWeight(1, G("99.5")); // waits in memory until the end
    const QString name = group->GroupName();
    const QString file = group->FileName();
    EXPECT_GT(group->SideLogEntries(), 0);
    FinalizeWeightGroups();

    EXPECT_EQ(QDir(WeightDataFolder()).entryList(QDir::Files),
              (QStringList{QStringLiteral("group_list.txt"), file}));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(ReadBytes(WeightDataFolder() + file)));
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.firstChildElement(QStringLiteral("PRODUCT"))
                  .attribute(QStringLiteral("FILTER_MAX_WEIGHT")),
              QStringLiteral("105.0"));
    const QDomElement weights = root.firstChildElement(QStringLiteral("WEIGHTS"));
    EXPECT_EQ(weights.childNodes().size(), 2);
    EXPECT_EQ(weights.lastChildElement().attribute(QStringLiteral("GROSS_WEIGHT")),
              QStringLiteral("119.50"));

    // Loaded again and closed without a change, nothing is written.
    const QByteArray bytes = ReadBytes(WeightDataFolder() + file);
    ASSERT_NE(WeightGroups().Find(name), nullptr);
    FinalizeWeightGroups();
    EXPECT_EQ(ReadBytes(WeightDataFolder() + file), bytes);
    EXPECT_FALSE(QFile::exists(WeightDataFolder() + file + QStringLiteral(".log")));
}

// ---------------------------------------------------------------------------------------
// The index of groups

TEST_F(WeightGroupTest, IndexKeepsTheNewestFirstAndIgnoresLetterCase) {
    TLCYWeightGroups& groups = WeightGroups();
    const QDateTime times[] = {QDateTime(QDate(2019, 6, 1), QTime(8, 15)),
                               QDateTime(QDate(2020, 1, 1), QTime(0, 0)),
                               QDateTime(QDate(2019, 12, 31), QTime(23, 0))};
    std::vector<int> positions;
    for (const QDateTime& t : times) {
        auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"), t);
        g->SaveToFile();
        positions.push_back(groups.Add(std::move(g)));
    }
    // The group of 2020 goes in front of the first one, and the one of December 2019 fits between
    // the two. Add returns the place where the line went.
    EXPECT_EQ(positions, (std::vector<int>{0, 0, 1}));
    const QStringList expected = {
        QStringLiteral("W20200101T000000_AB12_S捻=W20200101T000000_AB12_S捻.xml"),
        QStringLiteral("W20191231T230000_AB12_S捻=W20191231T230000_AB12_S捻.xml"),
        QStringLiteral("W20190601T081500_AB12_S捻=W20190601T081500_AB12_S捻.xml")};
    EXPECT_EQ(groups.IndexLines(), expected);
    EXPECT_EQ(QString::fromUtf8(ReadBytes(groups.IndexFile())),
              expected.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));

    EXPECT_TRUE(groups.Exists(QStringLiteral("w20200101t000000_ab12_s捻")));
    EXPECT_FALSE(groups.Exists(QStringLiteral("W20200101T000000_AB12")));

    // Adding a name again replaces its line.
    auto again = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"), times[1]);
    // A group of the same name and time again: the list must still have three lines in the same
    // order.
    groups.Add(std::move(again));
    EXPECT_EQ(groups.IndexLines(), expected);
}

TEST_F(WeightGroupTest, UniqueNameCountsUpFromOne) {
    TLCYWeightGroups& groups = WeightGroups();
    // A name that is free comes back as it is, without a number.
    EXPECT_EQ(groups.UniqueName(QStringLiteral("X")), QStringLiteral("X"));
    for (const char* name : {"X", "X_1"}) {
        auto g = std::make_unique<TLCYWeightGroup>();
        g->SetGroupName(QString::fromLatin1(name));
        groups.Add(std::move(g));
    }
    EXPECT_EQ(groups.UniqueName(QStringLiteral("X")), QStringLiteral("X_2"));
    // Letter case does not make a name free, so x_1 counts as taken by X_1. The number is appended
    // to the whole name and not counted up from the 1 already there.
    EXPECT_EQ(groups.UniqueName(QStringLiteral("x_1")), QStringLiteral("x_1_1"));
}

TEST_F(WeightGroupTest, RemovingGroupsDeletesTheirFilesAndFinallyTheIndexFile) {
    TLCYWeightGroups& groups = WeightGroups();
    QStringList names;
    for (const char* lot : {"A1", "B2"}) {
        auto g = NewGroup(QString::fromLatin1(lot), QStringLiteral("Z"));
        g->AddRecord(NetRec(G("100")));
        names.append(g->GroupName());
        groups.Add(std::move(g));
    }
    const QString fileA = WeightDataFolder() + QStringLiteral("W20190601T081500_A1_Z捻.xml");
    ASSERT_TRUE(QFile::exists(fileA));
    groups.Remove(names[0]);
    EXPECT_FALSE(QFile::exists(fileA));
    EXPECT_EQ(groups.IndexLines().size(), 1);
    // The group is gone from the loaded list too, so Find cannot return an object whose file has
    // been deleted.
    EXPECT_EQ(groups.LoadedCount(), 1);
    EXPECT_EQ(groups.Find(names[0]), nullptr);
    groups.SaveIndex();
    EXPECT_EQ(QString::fromUtf8(ReadBytes(groups.IndexFile())).count(QStringLiteral("\r\n")), 1);

    groups.Remove(names[1].toLower()); // the index ignores case, the loaded list does not
    // The group removed under the lower-case name is still loaded, although its line and its files
    // are gone.
    EXPECT_EQ(groups.LoadedCount(), 1);
    EXPECT_TRUE(groups.IndexLines().isEmpty());
    // The index is written with each removal, so it never names a deleted file.
    EXPECT_FALSE(QFile::exists(groups.IndexFile()));
    const QString fileB = WeightDataFolder() + QStringLiteral("W20190601T081500_B2_Z捻.xml");
    EXPECT_FALSE(QFile::exists(fileB));
    EXPECT_FALSE(QFile::exists(fileB + QStringLiteral(".log")));
    FinalizeWeightGroups(); // the group still loaded does not write the deleted file again
    EXPECT_FALSE(QFile::exists(fileB));
}

// A damaged index loses no group from the list: it is kept aside, the lines that read stay,
// and the group files of the folder no line names come back under the names they hold.
TEST_F(WeightGroupTest, ADamagedIndexIsKeptAsideAndTheListRebuiltFromTheFolder) {
    struct TMade {
        QString Name, File;
        int Records;
    };
    std::vector<TMade> made;
    int lot = 0;
    for (int records : {3, 2, 0}) {
        ++lot;
        auto g = NewGroup(QStringLiteral("L%1").arg(lot), QStringLiteral("S"),
                          QDateTime(QDate(2019, 6, lot), QTime(8, 0)));
        for (int i = 0; i < records; ++i)
            g->AddRecord(NetRec(G("100")));
        g->SaveToFile();
        made.push_back({g->GroupName(), g->FileName(), records});
        WeightGroups().Add(std::move(g));
    }
    FinalizeWeightGroups();
    const QString folder = WeightDataFolder();
    // Beside them a file that is no group, and a copy of the first under another file name.
    WriteBytes(folder + QStringLiteral("notes.xml"), "<NOTES/>");
    WriteBytes(folder + QStringLiteral("copy.xml"), ReadBytes(folder + made[0].File));
    const QByteArray first = (made[0].Name + u'=' + made[0].File + QStringLiteral("\r\n")).toUtf8();

    const struct {
        const char* what;
        QByteArray damage;
    } cases[] = {
        {"bytes that are not UTF-8", "W2019\xff\xfe\x80=x.xml\r\n"},
        {"a line without a file", "garbage without an equals sign\r\n"},
        {"a name listed twice", first},
        {"a file outside the folder", "evil=../x.xml\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString index = folder + QStringLiteral("group_list.txt");
        const QByteArray damaged = first + c.damage;
        WriteBytes(index, damaged);
        QFile::remove(index + QStringLiteral(".damaged"));

        TLCYWeightGroups& groups = WeightGroups();
        QStringList names;
        groups.FillNames(names);
        EXPECT_EQ(names, (QStringList{made[2].Name, made[1].Name, made[0].Name}));
        EXPECT_EQ(ReadBytes(index + QStringLiteral(".damaged")), damaged);
        // Written again at once, so the next start finds it whole.
        EXPECT_EQ(
            QString::fromUtf8(ReadBytes(index)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts),
            groups.IndexLines());
        EXPECT_TRUE(groups.IndexLines().contains(made[0].Name + u'=' + made[0].File));
        std::vector<TGroupNotice> notices = groups.TakeNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].Kind, TGroupNotice::TKind::IndexRebuilt);
        EXPECT_EQ(notices[0].File, index);
        EXPECT_EQ(notices[0].Aside, index + QStringLiteral(".damaged"));
        EXPECT_EQ(notices[0].Count, 2);
        EXPECT_TRUE(groups.TakeNotices().empty());
        for (const TMade& m : made) {
            const TLCYWeightGroup* g = groups.Find(m.Name);
            ASSERT_NE(g, nullptr) << m.Name.toStdString();
            EXPECT_EQ(g->Count(), m.Records);
        }
        // A group created again under a name the list regained keeps its file.
        EXPECT_TRUE(groups.Exists(made[2].Name));
        FinalizeWeightGroups();
        EXPECT_TRUE(WeightGroups().TakeNotices().empty());
        FinalizeWeightGroups();

        // The power went before the rebuilt index was in place: found again, kept once.
        WriteBytes(index, damaged);
        notices = WeightGroups().TakeNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].Aside, index + QStringLiteral(".damaged"));
        EXPECT_FALSE(QFile::exists(index + QStringLiteral(".damaged.2")));
        FinalizeWeightGroups();
    }

    // An index that reads but lacks a group file is taken as it is: that file belongs to a
    // group being created or deleted when the program stopped.
    const QString index = folder + QStringLiteral("group_list.txt");
    WriteBytes(index, first);
    QFile::remove(index + QStringLiteral(".damaged"));
    QStringList names;
    WeightGroups().FillNames(names);
    EXPECT_EQ(names, QStringList{made[0].Name});
    EXPECT_TRUE(WeightGroups().TakeNotices().empty());
    EXPECT_FALSE(QFile::exists(index + QStringLiteral(".damaged")));
}

// Writes cut short leave temporary files beside the index, group files and side logs; the
// list removes them when it starts, and nothing else of the folder.
TEST_F(WeightGroupTest, TheListRemovesTheTemporaryFilesOfWritesCutShort) {
    FinalizeWeightGroups();
    const QString folder = WeightDataFolder();
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"group_list.txt.Ab3dE9", true},
        {"group_list.txt.damaged.Ab3dE9", true},
        {"W20190601T081500_AB12_S捻.xml.x1Y2z3", true},
        {"W20190601T081500_AB12_S捻.xml.log.QQQQQQ", true},
        {"group_list.txt.damaged", false},
        {"W20190601T081500_AB12_S捻.xml.log.damaged", false},
        {"W20190601T081500_AB12_S捻.csv.x1Y2z3", false},
        {"notes.txt.abcdef", false},
        {"W20190601T081500_AB12_S捻.xml", false},
    };
    for (const auto& c : cases)
        WriteBytes(folder + QString::fromUtf8(c.name), "<half");
    WeightGroups();
    for (const auto& c : cases)
        EXPECT_EQ(QFile::exists(folder + QString::fromUtf8(c.name)), !c.removed) << c.name;
}

// A line of the index names a file by its own text; only a file of the group folder is
// ever read, loaded or deleted through it.
TEST_F(WeightGroupTest, IndexLinesLeadingOutOfTheGroupFolderAreRefusedAndLeftAlone) {
    const QString outside = env.Home.Path() + QStringLiteral("/outside/");
    QDir().mkpath(outside);
    const QString victim = WriteGroupFile(outside + QStringLiteral("x.xml"), {"100", "101"});
    WriteBytes(victim + QStringLiteral(".log"), "not ours");
    const QByteArray victimBytes = ReadBytes(victim);
    const QString folder = WeightDataFolder();
    // Three ways out of the folder: a relative path, an absolute one, and the parent folder
    // itself.
    const QString files[] = {QDir(folder).relativeFilePath(victim), victim, QStringLiteral("..")};
    QByteArray index;
    for (int i = 0; i < int(std::size(files)); ++i)
        index += QStringLiteral("evil%1=%2\r\n").arg(i).arg(files[i]).toUtf8();
    auto own = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString ownName = own->GroupName();
    own->SaveToFile();
    index += (ownName + u'=' + own->FileName() + QStringLiteral("\r\n")).toUtf8();
    own.reset();
    // Ends the groups before the index is written by hand, so the list in memory cannot overwrite
    // it and the next access reads these lines.
    FinalizeWeightGroups();
    WriteBytes(folder + QStringLiteral("group_list.txt"), index);

    TLCYWeightGroups& groups = WeightGroups();
    QStringList names;
    groups.FillNames(names);
    EXPECT_EQ(names, QStringList{ownName});
    for (int i = 0; i < int(std::size(files)); ++i) {
        const QString name = QStringLiteral("evil%1").arg(i);
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(groups.Exists(name));
        EXPECT_EQ(groups.Find(name), nullptr);
        // Remove is the dangerous call, because it deletes files. The victim and the log beside it
        // are compared at the end.
        groups.Remove(name);
        // A refusal must be traceable, so the program's log has to contain the file text of the
        // refused line.
        EXPECT_TRUE(QString::fromUtf8(ReadBytes(env.Home.Path() + QStringLiteral("/test.log")))
                        .contains(files[i]));
    }
    // One valid line stands after the refused ones and has to go on working.
    EXPECT_NE(groups.Find(ownName), nullptr);
    EXPECT_EQ(ReadBytes(victim), victimBytes);
    EXPECT_EQ(ReadBytes(victim + QStringLiteral(".log")), "not ours");
}

// Links planted where a group's files belong: the group is not read through them, nothing
// is written through them, and the error names the file.
TEST_F(WeightGroupTest, LinksAtAGroupsFilesAreNeverFollowed) {
    TLCYWeightGroup* group = AddedGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString name = group->GroupName();
    group->AddRecord(NetRec(G("100")));
    const QString file = WeightDataFolder() + group->FileName();
    const QString log = TAppendLog::SideLogOf(file);
    group->AddRecord(NetRec(G("101"))); // the log now holds an entry for the file
    const QByteArray fileBytes = ReadBytes(file), logBytes = ReadBytes(log);
    ASSERT_FALSE(logBytes.isEmpty());
    group->DropFiles();
    FinalizeWeightGroups();

    const QString outside = env.Home.Path() + QStringLiteral("/outside/");
    QDir().mkpath(outside);
    for (const QString& at : {file, log}) {
        SCOPED_TRACE(at.toStdString());
        // The link leads to a copy of what belongs there, so following it would work.
        const QString target = outside + QFileInfo(at).fileName();
        WriteBytes(file, fileBytes);
        WriteBytes(log, logBytes);
        WriteBytes(target, ReadBytes(at));
        QFile::remove(at);
        ASSERT_TRUE(QFile::link(target, at));
        const QByteArray targetBytes = ReadBytes(target);
        QString error;
        TLCYWeightGroup* found = WeightGroups().Find(name, &error);
        if (found)
            found->AddRecord(NetRec(G("102")));
        EXPECT_EQ(found, nullptr);
        EXPECT_TRUE(error.contains(at)) << error.toStdString();
        EXPECT_EQ(ReadBytes(target), targetBytes);
        FinalizeWeightGroups();
        EXPECT_EQ(ReadBytes(target), targetBytes);
        QFile::remove(at);
    }

    // The index: not read through a link, and replaced (never written through) when saved.
    const QString index = WeightDataFolder() + QStringLiteral("group_list.txt");
    const QString target = outside + QStringLiteral("list.txt");
    WriteBytes(target, (name + QStringLiteral("=elsewhere.xml\r\n")).toUtf8());
    QFile::remove(index);
    ASSERT_TRUE(QFile::link(target, index));
    WriteBytes(file, fileBytes);
    EXPECT_FALSE(WeightGroups().Exists(name));
    WeightGroups().Add(NewGroup(QStringLiteral("CD34"), QStringLiteral("Z")));
    EXPECT_EQ(ReadBytes(target), (name + QStringLiteral("=elsewhere.xml\r\n")).toUtf8());
    EXPECT_FALSE(QFileInfo(index).isSymLink());
}

// A side log whose file changed under it (restored, edited) still holds records: it is kept
// aside under its own name and said so, never overwritten by the next record.
TEST_F(WeightGroupTest, ASideLogThatNoLongerFitsItsFileIsSetAside) {
    TLCYWeightGroup* group = AddedGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString name = group->GroupName();
    AddNets(*group, {"100", "101", "102"});
    group->SaveToFile();
    AddNets(*group, {"103", "104", "105", "106"});
    const QString file = WeightDataFolder() + group->FileName();
    const QString log = TAppendLog::SideLogOf(file);
    const QByteArray logBytes = ReadBytes(log);
    group->DropFiles();
    FinalizeWeightGroups();
    ASSERT_GT(TAppendLog::Read(log, TLogBase::Of(ReadBytes(file))).Entries.size(), 3u);
    WriteBytes(file, ReadBytes(file) + "\n"); // the same group, but no longer the same bytes

    TLCYWeightGroup* again = WeightGroups().Find(name);
    ASSERT_NE(again, nullptr);
    // The screen that shows the group next tells the operator, once.
    const std::vector<TGroupNotice> notices = WeightGroups().TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Kind, TGroupNotice::TKind::SideLogSetAside);
    EXPECT_EQ(notices[0].File, file);
    EXPECT_EQ(notices[0].Aside, log + QStringLiteral(".damaged"));
    EXPECT_EQ(notices[0].Group, name);
    EXPECT_EQ(notices[0].Count, 3);
    EXPECT_TRUE(WeightGroups().TakeNotices().empty());
    again->AddRecord(NetRec(G("107")));
    EXPECT_TRUE(WeightGroups().TakeNotices().empty());
    EXPECT_EQ(ReadBytes(log + QStringLiteral(".damaged")), logBytes);
    EXPECT_TRUE(QString::fromUtf8(ReadBytes(env.Home.Path() + QStringLiteral("/test.log")))
                    .contains(log + QStringLiteral(".damaged")));
}

// The power goes after a compaction wrote the file but before the side log started again:
// the log holds nothing the file lacks and is not taken for damaged.
TEST_F(WeightGroupTest, ASideLogAlreadyFoldedIntoItsFileIsStartedAgain) {
    TLCYWeightGroup* group = AddedGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    const QString name = group->GroupName();
    AddNets(*group, {"100", "101", "102"});
    group->SaveToFile();
    const QString file = WeightDataFolder() + group->FileName();
    const QString log = TAppendLog::SideLogOf(file);
    // What the disk holds at that moment: the new file and the log of the one before.
    const QByteArray fileBytes = ReadBytes(file), logBytes = ReadBytes(log);
    ASSERT_FALSE(logBytes.isEmpty());
    FinalizeWeightGroups();
    WriteBytes(file, fileBytes);
    WriteBytes(log, logBytes);

    TLCYWeightGroup* again = WeightGroups().Find(name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Count(), 3);
    again->AddRecord(NetRec(G("103")));
    EXPECT_FALSE(QFile::exists(log + QStringLiteral(".damaged")));
    EXPECT_TRUE(WeightGroups().TakeNotices().empty());
    FinalizeWeightGroups();
    EXPECT_EQ(WeightGroups().Find(name)->Count(), 4);
}

TEST_F(WeightGroupTest, AnyGroupNameSurvivesARestartAndOldIndexLinesReadAsBefore) {
    // An index line has the form name=file and ends with a line break, so equals signs and line
    // breaks in a name have to be written differently. The names with backslashes check that such
    // a written form is not confused with text that merely looks like it.
    const QString names[] = {
        QStringLiteral("A=B"),        QStringLiteral("two\r\nlines"), QStringLiteral("=x="),
        QStringLiteral("x\\y\nz\\r"), QStringLiteral("a\\nb"),        QStringLiteral("a\\b=c"),
        QStringLiteral("end\r"),      QStringLiteral("W1_AB12_S捻"),
    };
    for (const QString& name : names) {
        auto g = std::make_unique<TLCYWeightGroup>();
        g->SetGroupName(name);
        g->AddRecord(NetRec(G("100")));
        WeightGroups().Add(std::move(g));
    }
    // Lines as older versions wrote them, among them one whose file follows no rule.
    FinalizeWeightGroups();
    QFile index(WeightDataFolder() + QStringLiteral("group_list.txt"));
    ASSERT_TRUE(index.open(QIODevice::Append));
    // The first line holds a backslash and an n, and must be read as these two characters and not
    // as a line break. The second one names a file that could not be derived from the group's
    // name.
    index.write("old\\n=old_n.xml\r\nhand=made.xml\r\n");
    index.close();
    WriteGroupFile(WeightDataFolder() + QStringLiteral("old_n.xml"), {"1"});
    WriteGroupFile(WeightDataFolder() + QStringLiteral("made.xml"), {"2"});

    QStringList listed;
    WeightGroups().FillNames(listed);
    QStringList expected(std::begin(names), std::end(names));
    expected << QStringLiteral("old\\n") << QStringLiteral("hand");
    // Sorted on both sides because only the set of names matters here, not their order in the
    // index.
    listed.sort();
    expected.sort();
    EXPECT_EQ(listed, expected);
    for (const QString& name : names) {
        const TLCYWeightGroup* g = WeightGroups().Find(name);
        ASSERT_NE(g, nullptr) << name.toStdString();
        EXPECT_EQ(g->GroupName(), name);
    }
    ASSERT_NE(WeightGroups().Find(QStringLiteral("hand")), nullptr);
}

TEST_F(WeightGroupTest, FindLoadsGroupsFromTheirFilesAfterARestart) {
    QString name;
    {
        auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
        g->AddRecord(NetRec(G("100")));
        g->AddRecord(NetRec(G("102")));
        name = g->GroupName();
        WeightGroups().Add(std::move(g));
        auto other = NewGroup(QStringLiteral("GONE"), QStringLiteral("S"));
        other->SaveToFile();
        WeightGroups().Add(std::move(other));
    }
    FinalizeWeightGroups(); // program end writes the index
    // Deleted behind the index's back: the line is still there, but its file no longer is.
    QFile::remove(WeightDataFolder() + QStringLiteral("W20190601T081500_GONE_S捻.xml"));

    TLCYWeightGroups& groups = WeightGroups();
    EXPECT_EQ(groups.LoadedCount(), 0);
    // An old entry in the list shows that FillNames replaces the contents and does not add to
    // them. The group without a file is left out.
    QStringList names = {QStringLiteral("stale")};
    groups.FillNames(names);
    EXPECT_EQ(names, QStringList{name});
    EXPECT_EQ(groups.Find(QStringLiteral("W20190601T081500_GONE_S捻")), nullptr);
    EXPECT_EQ(groups.Find(QStringLiteral("nothing")), nullptr);

    TLCYWeightGroup* g = groups.Find(name);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Count(), 2);
    EXPECT_EQ(g->GetRecord(1).NetWeight(), G("102"));
    // The second call returns the object already loaded. Two objects for one group would both
    // write the same files.
    EXPECT_EQ(groups.Find(name), g);
    EXPECT_EQ(groups.LoadedCount(), 1);
    EXPECT_TRUE(env.Responder.Boxes.empty());

    // A broken file: the caller learns why, nothing is loaded.
    FinalizeWeightGroups();
    // Well-formed XML with a foreign root, which must be refused by its content. The group was
    // loaded before, so the restart just above is needed for the file to be read again.
    WriteBytes(WeightDataFolder() + QStringLiteral("W20190601T081500_AB12_S捻.xml"), "<X/>");
    QString error;
    EXPECT_EQ(WeightGroups().Find(name, &error), nullptr);
    EXPECT_EQ(WeightGroups().LoadedCount(), 0);
    EXPECT_TRUE(env.Responder.Boxes.empty());
    EXPECT_TRUE(error.contains(QStringLiteral("指定的称重记录文件不正确：")));
}

// ---------------------------------------------------------------------------------------
// CSV

QString DecodeGbk(const QByteArray& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // A character of two bytes in GBK takes three in UTF-8 and one of a single byte takes one, so
    // three times the length is enough.
    QByteArray in = bytes, out(bytes.size() * 3 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t srcLeft = size_t(in.size()), dstLeft = size_t(out.size());
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == size_t(-1))
        return QStringLiteral("<not GBK>");
    // iconv has moved dst behind the last byte written; the rest of the buffer is cut off.
    out.resize(dst - out.data());
    return QString::fromUtf8(out);
}

TEST_F(WeightGroupTest, CsvExportIsWrittenInGbk) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->AddRecord(NetRec(G("100")));
    // The emoji has no place in GBK and is exported as a question mark, without making the export
    // fail.
    g->AddRecord(NetRec(G("102"), QStringLiteral("李四😀")));
    g->AddRecord(NetRec(G("104.05")));
    const QString path = env.Home.Path() + QStringLiteral("/") + g->CsvFileName();
    ExportCsv(*g, path);

    const QByteArray bytes = ReadBytes(path);
    // The statistics use the exact nets and are rounded only for output: 100, 102 and 104.05 give
    // an average of 102.0167, shown as 102.0, and a deviation of 1.6535, shown as 1.65. The
    // highest net of 104.05 appears as 104.1.
    const QString expected = QStringLiteral(
        "#朔禾纤材公司\r\n#经纱称重记录\r\n#包纱批号=AB12\r\n#包纱捻向=S\r\n#筒数=3\r\n"
        "#最小净重=100.0克\r\n#最大净重=104.1克\r\n#平均净重=102.0克\r\n#净重标准差=1.65克\r\n"
        "#称重时间,机台号,生产日期,毛重,管重,净重,称重人\r\n"
        "\"2019-06-01 09:30:05\",\"BF3\",\"2019-05-31\",120.0,20.0,100.0,\"张三\"\r\n"
        "\"2019-06-01 09:30:05\",\"BF3\",\"2019-05-31\",122.0,20.0,102.0,\"李四?\"\r\n"
        "\"2019-06-01 09:30:05\",\"BF3\",\"2019-05-31\",124.1,20.0,104.1,\"张三\"\r\n");
    EXPECT_EQ(DecodeGbk(bytes), expected);
    // Compares raw bytes too, so the encoding is checked without relying on the decoder above.
    EXPECT_TRUE(bytes.contains(QByteArray::fromHex("23b0fcc9b4c5fabac53d414231320d0a")));
    EXPECT_TRUE(bytes.contains(QByteArray::fromHex("d5c5c8fd"))); // 张三
    EXPECT_FALSE(bytes.contains(QStringLiteral("张").toUtf8()));
}

TEST_F(WeightGroupTest, CsvEncodingComesFromTheProgramConfiguration) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    g->AddRecord(NetRec(G("100")));
    const QString path = env.Home.Path() + QStringLiteral("/x.csv");

    // The blanks around the value have to be ignored. The file begins directly with the first
    // heading, with no byte order mark in front.
    AppConfig().WriteString(kCsvEncodingKey, QStringLiteral(" UTF-8 "));
    ExportCsv(*g, path);
    EXPECT_TRUE(ReadBytes(path).startsWith(QStringLiteral("#朔禾纤材公司\r\n").toUtf8()));

    AppConfig().WriteString(kCsvEncodingKey, QStringLiteral("NO-SUCH-CODEPAGE"));
    // The export above left a file here. It is removed so that the last check can prove that a
    // failed export writes nothing.
    QFile::remove(path);
    try {
        ExportCsv(*g, path);
        ADD_FAILURE() << "no error";
    } catch (const EWeightGroup& e) {
        // The message has to name the unusable value and the key it was read from, so that the
        // setting can be found and corrected.
        EXPECT_TRUE(e.Message().contains(QStringLiteral("NO-SUCH-CODEPAGE")));
        EXPECT_TRUE(e.Message().contains(kCsvEncodingKey));
    }
    EXPECT_FALSE(QFile::exists(path));
}

// ---------------------------------------------------------------------------------------
// Record lines

TEST_F(WeightGroupTest, RecordLinesRoundToOneDecimal) {
    TLCYWeightRec r = NetRec(G("0"));
    r.GrossWeight = G("120.05");
    r.TubeWeight = G("20.04");
    EXPECT_EQ(
        RecordToCsvLine(r),
        QStringLiteral("\"2019-06-01 09:30:05\",\"BF3\",\"2019-05-31\",120.1,20.0,100.0,\"张三\""));
}

TEST_F(WeightGroupTest, RecordLinesAreReadBackOnlyWhenWellFormed) {
    const QString head = QStringLiteral("\"2019-06-01 09:30:05\",\"BF3\",\"2019-05-31\",");
    struct Case {
        QString line;
        bool ok;
        QString weighter;
    } cases[] = {
        {head + QStringLiteral("120.0,20.0,100.0,\"张三\""), true, QStringLiteral("张三")},
        {head + QStringLiteral("120.0,20.0,100.0,\"a;b, c\""), true, QStringLiteral("a;b, c")},
        {QStringLiteral("2019-06-01 09:30:05,BF3,2019-05-31, 120.0 ,20,x,w"), true,
         QStringLiteral("w")},
        {head + QStringLiteral("120.0,20.0,100.0"), false, {}},
        {head + QStringLiteral("120.0,20.0,100.0,\"a\",\"b\""), false, {}},
        {head + QStringLiteral("120.0,20.0,100.0,\"Zh\"ang\""), false, {}},
        {head + QStringLiteral("120.0,20.0,100.0,\"open"), false, {}},
        {head + QStringLiteral("1.2.0,20.0,100.0,\"w\""), false, {}},
        {head + QStringLiteral("120.0,,100.0,\"w\""), false, {}},
        {QStringLiteral("\"2019-06-01T09:30:05\",\"BF3\",\"2019-05-31\",1,2,3,\"w\""), false, {}},
        {QStringLiteral("\"2019-06-01 09:30:05\",\"BF3\",\"31.05.2019\",1,2,3,\"w\""), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        TLCYWeightRec r;
        r.Weighter = QStringLiteral("untouched");
        EXPECT_EQ(CsvLineToRecord(c.line, r), c.ok);
        EXPECT_EQ(r.Weighter, c.ok ? c.weighter : QStringLiteral("untouched"));
        if (c.ok) {
            EXPECT_EQ(r.RecTime, QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5)));
            EXPECT_EQ(r.MachineNum, QStringLiteral("BF3"));
            EXPECT_EQ(r.ProductDate, QDate(2019, 5, 31));
            EXPECT_EQ(r.GrossWeight, G("120"));
        }
    }
}

TEST_F(WeightGroupTest, RecordLinesReadDatesInEveryYearMonthDayForm) {
    const struct {
        const char* weighed;
        const char* produced;
        QDateTime recTime;
        QDate productDate;
    } cases[] = {
        {"2019-6-1 9:30:05", "2019-5-31", QDateTime(QDate(2019, 6, 1), QTime(9, 30, 5)),
         QDate(2019, 5, 31)},
        {"2019-06-01 09:30", "2019-05-1", QDateTime(QDate(2019, 6, 1), QTime(9, 30)),
         QDate(2019, 5, 1)},
        {"2019-06-01", "2019-12-31", QDateTime(QDate(2019, 6, 1), QTime(0, 0)),
         QDate(2019, 12, 31)},
    };
    for (const auto& c : cases) {
        const QString line =
            QStringLiteral("\"%1\",\"BF3\",\"%2\",120.0,20.0,100.0,\"w\"")
                .arg(QString::fromLatin1(c.weighed), QString::fromLatin1(c.produced));
        SCOPED_TRACE(line.toStdString());
        TLCYWeightRec r;
        ASSERT_TRUE(CsvLineToRecord(line, r));
        EXPECT_EQ(r.RecTime, c.recTime);
        EXPECT_EQ(r.ProductDate, c.productDate);
        // Sent again in the written forms.
        EXPECT_TRUE(RecordToCsvLine(r).startsWith(
            QStringLiteral("\"%1\",\"BF3\",\"%2\",")
                .arg(FormatDateTime(c.recTime), FormatDate(c.productDate))));
    }
}

TEST_F(WeightGroupTest, PackedRecordsSurviveSeparatorsButNotQuotes) {
    auto g = NewGroup(QStringLiteral("AB12"), QStringLiteral("S"));
    // The semicolon and the line break within names are also the separators between records, so
    // the split has to respect quotes. The name containing a quote is the one record that gets
    // lost, and the two behind it must still be found.
    for (const char* w : {"a;b", "Zh\"ang", "c,d", "e\r\nf", "g"})
        g->AddRecord(NetRec(G("100"), QString::fromUtf8(w)));
    const QStringList lines = SplitRecordLines(EncodeRecords(*g));
    QStringList weighters;
    for (const QString& line : lines) {
        TLCYWeightRec r;
        if (CsvLineToRecord(line, r))
            weighters.append(r.Weighter);
    }
    EXPECT_EQ(weighters, (QStringList{QStringLiteral("a;b"), QStringLiteral("c,d"),
                                      QStringLiteral("e\r\nf"), QStringLiteral("g")}));

    // Separators in a row, at the start or at the end yield no empty lines.
    EXPECT_EQ(SplitRecordLines(QStringLiteral(";x;\r\n;y\n\n")),
              (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
}

} // namespace
