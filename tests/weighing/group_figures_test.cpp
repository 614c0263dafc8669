// The group's figures (statistics, proposed window, waste, counts in ranges and histogram
// bars) follow the records as they are added, corrected, deleted and loaded, and are always
// those of the plain passes over every record (plain_group_figures): same values to the last
// raw unit, same bits of every double.
#include "plain_group_figures.h"
#include "weighing_test_support.h"

#include "weighing/lcy_weight_group.h"
#include "weighing/lcy_weight_group_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---- checks

std::vector<Currency> NetsOf(const TLCYWeightGroupModel& g) {
    std::vector<Currency> nets;
    for (const TLCYWeightRec& r : g.Records())
        nets.push_back(r.NetWeight());
    return nets;
}

// Every figure of the group against the plain passes over its records, the window for each
// width (in the order given: the group keeps one width at a time).
void ExpectPlainFigures(const TLCYWeightGroupModel& g, const std::vector<Currency>& widths) {
    const std::vector<Currency> nets = NetsOf(g);
    TWeightStatistics got;
    g.Statistics(got);
    const TWeightStatistics want = PlainStatistics(nets);
    EXPECT_EQ(got.MinNet.Raw(), want.MinNet.Raw());
    EXPECT_EQ(got.MaxNet.Raw(), want.MaxNet.Raw());
    EXPECT_EQ(got.AvgNet.Raw(), want.AvgNet.Raw());
    EXPECT_EQ(got.StdDevNet.Raw(), want.StdDevNet.Raw());
    for (Currency width : widths) {
        SCOPED_TRACE(FormatCurrency(width, 4).toStdString());
        TPreFilterResult r;
        g.EvaluatePreFilter(r, width);
        const TPreFilterResult p = PlainPreFilter(nets, width);
        EXPECT_EQ(r.RangeMin.Raw(), p.RangeMin.Raw());
        EXPECT_EQ(r.RangeMax.Raw(), p.RangeMax.Raw());
        EXPECT_EQ(r.Count, p.Count);
        EXPECT_EQ(r.WastedWeight.Raw(), p.WastedWeight.Raw());
        EXPECT_TRUE(SameBits(r.WastedPercent, p.WastedPercent))
            << r.WastedPercent << " vs " << p.WastedPercent;
    }
    if (nets.empty())
        return;
    // A window of its own (the sorting screen's), one around the mean and the histogram's
    // bars over the whole spread.
    const Currency lo = want.MinNet, hi = want.MaxNet;
    const Currency mid = want.AvgNet;
    for (const auto& [from, to] : std::vector<std::pair<Currency, Currency>>{
             {lo, hi}, {mid, mid + Currency::FromGrams(5)}, {hi, lo}, {mid, mid}}) {
        EXPECT_EQ(g.CountInRange(from, to), PlainCountInRange(nets, from, to));
        TPreFilterResult r, p;
        r.RangeMin = p.RangeMin = from;
        r.RangeMax = p.RangeMax = to;
        g.ComputeWaste(r);
        PlainWaste(nets, p);
        EXPECT_EQ(r.Count, p.Count);
        EXPECT_EQ(r.WastedWeight.Raw(), p.WastedWeight.Raw());
        EXPECT_TRUE(SameBits(r.WastedPercent, p.WastedPercent));
    }
    if ((hi - lo).Raw() < (int64_t(1) << 50)) {
        const Currency width = Currency::FromRaw(std::max<int64_t>(1, (hi - lo).Raw() / 37));
        const size_t bins = size_t((hi - lo).Raw() / width.Raw() + 1);
        EXPECT_EQ(g.CountInBins(lo, width, bins), PlainBins(nets, lo, width, bins));
    }
}

// The model with its owner's changes, as the durable group makes them.
class TFigureGroup : public TLCYWeightGroupModel {
public:
    using TLCYWeightGroupModel::AssignRecords;
    using TLCYWeightGroupModel::PopRecord;
    using TLCYWeightGroupModel::PushRecord;
    using TLCYWeightGroupModel::SetLastNet;
    using TLCYWeightGroupModel::SwapRecords;
};

TLCYWeightRec Rec(Currency net) {
    TLCYWeightRec r;
    r.TubeWeight = Currency::FromGrams(20);
    r.GrossWeight = r.TubeWeight + net;
    return r;
}

using TDraw = Currency (*)(std::mt19937_64&);

Currency ScaleReading(std::mt19937_64& rng) { // 0.1 g around 1775 g
    std::normal_distribution<double> d(17750.0, 90.0);
    return Currency::FromRaw(int64_t(std::llround(d(rng))) * 1000);
}
Currency FewValues(std::mt19937_64& rng) { // most bobbins weigh the same as others
    static const int64_t grams[] = {1770, 1771, 1775, 1780, 1791};
    return Currency::FromGrams(grams[rng() % 5]);
}
Currency FourDecimals(std::mt19937_64& rng) { // nearly all differ
    return Currency::FromRaw(int64_t(10'000'000 + rng() % 10'000'000));
}
Currency AroundZero(std::mt19937_64& rng) { // nets below the tube's weight too
    return Currency::FromRaw((int64_t(rng() % 20001) - 10000) * 37);
}
Currency HugeSpread(std::mt19937_64& rng) { // squares past what a long double sums exactly
    return Currency::FromRaw(int64_t(rng() % (uint64_t(1) << 40)) - (int64_t(1) << 39));
}
Currency Wide(std::mt19937_64& rng) { // beyond any bobbin: the plain passes themselves
    return Currency::FromRaw(int64_t(rng() % (uint64_t(1) << 56)) - (int64_t(1) << 55));
}

struct TFigureCase {
    const char* name;
    TDraw draw;
    int records;
    int changes; // added, corrected and deleted afterwards, each checked
};

const TFigureCase kFigureCases[] = {
    {"one record", ScaleReading, 1, 40},
    {"scale readings", ScaleReading, 600, 120},
    {"scale readings, large", ScaleReading, 200000, 12},
    {"equal weights", FewValues, 300, 120},
    {"equal weights, large", FewValues, 150000, 12},
    {"four decimals", FourDecimals, 500, 120},
    {"four decimals, large", FourDecimals, 200000, 12},
    {"around zero", AroundZero, 400, 120},
    {"huge spread", HugeSpread, 300, 60},
    {"wide", Wide, 200, 60},
};

void PrintTo(const TFigureCase& c, std::ostream* os) {
    *os << c.name << ", " << c.records << " records";
}

class GroupFiguresTest : public ::testing::TestWithParam<TFigureCase> {};

// Records added one by one, then a random mix of additions, corrections of the last record
// and deletions (down to an empty group and up again), the group loaded again and cleared:
// after each the figures of the plain passes, for the screen's width, a width changed in
// between and edge widths (one raw unit, wider than the group).
TEST_P(GroupFiguresTest, FollowTheRecordsAsThePlainPassesComputeThem) {
    const TFigureCase& c = GetParam();
    std::mt19937_64 rng(uint64_t(c.records) * 7919 + uint64_t(c.changes));
    const std::vector<Currency> widths = {kDefaultPreFilterWidth, Currency::FromRaw(1),
                                          Currency::FromRaw(int64_t(1 + rng() % 300000)),
                                          Currency::FromGrams(100000), kDefaultPreFilterWidth};
    const bool large = c.records > 10000;
    TFigureGroup g;
    ExpectPlainFigures(g, widths);
    for (int i = 0; i < c.records; ++i) {
        g.PushRecord(Rec(c.draw(rng)));
        if (!large || i % 50000 == 0) {
            // the screen's width kept while the group grows
            if (i % 97 == 0)
                ExpectPlainFigures(g, widths);
            else
                ExpectPlainFigures(g, {kDefaultPreFilterWidth});
        }
    }
    ExpectPlainFigures(g, widths);
    for (int i = 0; i < c.changes; ++i) {
        SCOPED_TRACE(i);
        const unsigned what = unsigned(rng() % 4);
        if (what == 0 && g.Count() > 0) {
            g.PopRecord();
        } else if (what == 1 && g.Count() > 0) {
            // the bobbin settled again, at the same weight as another one now and then
            g.SetLastNet(rng() % 3 == 0 ? g.Records().front().NetWeight() : c.draw(rng));
        } else if (what == 2 && g.Count() > 0) {
            g.PushRecord(g.Records()[size_t(rng() % size_t(g.Count()))]); // an equal weight
        } else {
            g.PushRecord(Rec(c.draw(rng)));
        }
        ExpectPlainFigures(g, large ? std::vector<Currency>{kDefaultPreFilterWidth} : widths);
    }
    // Loaded again (the records as a file gives them), then cleared and put back.
    std::vector<TLCYWeightRec> records = g.Records();
    g.AssignRecords(records);
    ExpectPlainFigures(g, widths);
    std::vector<TLCYWeightRec> none;
    g.SwapRecords(none);
    ExpectPlainFigures(g, widths);
    g.SwapRecords(none);
    EXPECT_EQ(g.Count(), int(records.size()));
    ExpectPlainFigures(g, widths);
    while (g.Count() > 0)
        g.PopRecord();
    ExpectPlainFigures(g, widths);
}

INSTANTIATE_TEST_SUITE_P(Nets, GroupFiguresTest, ::testing::ValuesIn(kFigureCases),
                         [](const ::testing::TestParamInfo<TFigureCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// The durable group changes its records in every way it can (a record added, stored later,
// corrected, the last deleted, all cleared, the file loaded again); its figures stay those of
// the plain passes over its records.
TEST(GroupFiguresDurableTest, EveryChangeOfTheRecordsReachesTheFigures) {
    TWeighingEnv env;
    const std::vector<Currency> widths = {kDefaultPreFilterWidth, G("3")};
    TLCYWeightGroup g;
    g.SetCyNo(QStringLiteral("AB12"));
    g.SetCyDir(QStringLiteral("S"));
    for (const char* net : {"1775.1", "1775.1", "1770", "1781.2", "1776"})
        g.AddRecord(NetRec(G(net)));
    ExpectPlainFigures(g, widths);
    g.UpdateLastNetWeight(g.Count() - 1, G("1790"));
    ExpectPlainFigures(g, widths);
    g.DeleteLast();
    ExpectPlainFigures(g, widths);

    QObject context;
    int stored = 0;
    g.StoreRecordLater(NetRec(G("1769.9")), &context, [&](int, const QString&) { ++stored; });
    g.UpdateLastStoredNetWeight(G("1770"));
    ASSERT_TRUE(RunEventsUntil([&] { return stored == 1; }, 5000));
    ExpectPlainFigures(g, widths);
    TPreFilterResult r;
    g.EvaluatePreFilter(r, kDefaultPreFilterWidth);
    EXPECT_EQ(r.Count, 4); // 1770 twice, 1775.1 twice
    EXPECT_EQ(r.RangeMin, G("1770"));

    const QString path = WeightDataFolder() + g.FileName();
    g.SaveToFile();
    TLCYWeightGroup reader;
    ASSERT_TRUE(reader.LoadFromFile(path));
    ExpectPlainFigures(reader, widths);
    reader.EvaluatePreFilter(r, kDefaultPreFilterWidth);
    EXPECT_EQ(r.Count, 4);

    g.ClearRecords();
    ExpectPlainFigures(g, widths);
    g.EvaluatePreFilter(r, kDefaultPreFilterWidth);
    EXPECT_EQ(r.Count, 0);
    g.AddRecord(NetRec(G("1800")));
    ExpectPlainFigures(g, widths);
}

} // namespace
