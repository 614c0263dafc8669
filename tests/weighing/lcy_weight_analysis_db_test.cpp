// The quality analysis of lcy_weight_rec on the throwaway server, against figures computed
// here row by row from the rows the test wrote.
#include "weighing/lcy_weight_analysis.h"
#include "weighing/quality_drift.h"

#include "data/trans_query.h"

#include "db_test_support.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <map>
#include <random>

namespace {

struct TRow {
    QString CyNo, CyDir, Machine, Weighter;
    QDate Date;
    std::optional<int64_t> Gross, Tube; // tenths of a gram
    QDateTime RecTime;
};

// The figures of a set of nets (tenths of a gram), computed bobbin by bobbin as written in
// the weighing screen's rules: mean to four decimals, ties to even; the population standard
// deviation from squared deviations each rounded to four decimals of g².
struct TExpected {
    int64_t n = 0;
    QString mean, stddev, min, max, outside, cpk;
};

int64_t HalfEven(__int128 num, int64_t den) {
    __int128 q = num / den, r = num % den;
    if (r < 0) {
        r += den;
        --q;
    }
    if (2 * r > den || (2 * r == den && q % 2 != 0))
        ++q;
    return int64_t(q);
}

QString F4(int64_t raw) {
    return FormatCurrency(Currency::FromRaw(raw), 4);
}

TExpected Expect(const std::vector<int64_t>& nets, int64_t lo, int64_t hi) {
    TExpected e;
    e.n = int64_t(nets.size());
    if (nets.empty())
        return e;
    __int128 sum = 0;
    int64_t mn = nets[0], mx = nets[0], outside = 0;
    for (int64_t v : nets) {
        sum += v * 1000;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
        outside += v < lo || v >= hi;
    }
    const int64_t mean = HalfEven(sum, e.n);
    __int128 squares = 0;
    for (int64_t v : nets) {
        const __int128 d = __int128(v) * 1000 - mean;
        squares += HalfEven(d * d, 10000);
    }
    const double sd = std::sqrt(double(squares) / 10000.0 / double(e.n));
    const int64_t sdRaw = int64_t(std::llround(sd * 10000)); // no tie in these figures
    e.mean = F4(mean);
    e.stddev = F4(sdRaw);
    e.min = F4(mn * 1000);
    e.max = F4(mx * 1000);
    e.outside = QString::number(double(outside) / double(e.n), 'f', 4);
    if (sdRaw > 0) {
        const double m = double(mean) / 10000.0;
        const double cpk = std::min(hi / 10.0 - m, m - lo / 10.0) / (3.0 * double(sdRaw) / 10000.0);
        e.cpk = QString::number(cpk, 'f', 4);
    } else {
        e.cpk = QStringLiteral("-");
    }
    return e;
}

TExpected Actual(const TMachineQuality& q) {
    TExpected e;
    e.n = q.Count;
    if (q.Count == 0)
        return e;
    e.mean = F4(q.Stats.AvgNet.Raw());
    e.stddev = F4(q.Stats.StdDevNet.Raw());
    e.min = F4(q.Stats.MinNet.Raw());
    e.max = F4(q.Stats.MaxNet.Raw());
    e.outside = QString::number(q.OutsideShare(), 'f', 4);
    e.cpk = q.Cpk ? QString::number(*q.Cpk, 'f', 4) : QStringLiteral("-");
    return e;
}

void PrintTo(const TExpected& e, std::ostream* os) {
    *os << "n=" << e.n << " mean=" << e.mean.toStdString() << " sd=" << e.stddev.toStdString()
        << " min=" << e.min.toStdString() << " max=" << e.max.toStdString()
        << " out=" << e.outside.toStdString() << " cpk=" << e.cpk.toStdString();
}
bool operator==(const TExpected& a, const TExpected& b) {
    return a.n == b.n && a.mean == b.mean && a.stddev == b.stddev && a.min == b.min &&
           a.max == b.max && a.outside == b.outside && a.cpk == b.cpk;
}

class WeightAnalysisDb : public TAppSchemaTest {
protected:
    void Insert(const std::vector<TRow>& rows) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.prepare(QStringLiteral(
            "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, tube_w, "
            "weighter, rec_time) values(?, ?, ?, ?, ?, ?, ?, ?)")));
        for (const TRow& r : rows) {
            auto tenth = [](const std::optional<int64_t>& v) {
                return v ? QVariant(QString::number(double(*v) / 10.0, 'f', 1))
                         : QVariant(QMetaType(QMetaType::QString));
            };
            q.addBindValue(r.CyNo);
            q.addBindValue(r.CyDir);
            q.addBindValue(r.Date);
            q.addBindValue(r.Machine);
            q.addBindValue(tenth(r.Gross));
            q.addBindValue(tenth(r.Tube));
            q.addBindValue(r.Weighter);
            q.addBindValue(r.RecTime);
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        }
        rows_.insert(rows_.end(), rows.begin(), rows.end());
    }

    // What the filter selects, computed here: nets per machine and for all.
    std::map<QString, std::vector<int64_t>> Select(const TWeightAnalysisFilter& f,
                                                   std::vector<int64_t>* all = nullptr) const {
        std::map<QString, std::vector<int64_t>> m;
        for (const TRow& r : rows_) {
            if (!r.Gross || r.Date < f.From || r.Date > f.To)
                continue;
            if ((f.CyNo && r.CyNo != *f.CyNo) || (f.CyDir && r.CyDir != *f.CyDir) ||
                (f.Weighter && r.Weighter != *f.Weighter) ||
                (!f.Machines.isEmpty() && !f.Machines.contains(r.Machine)))
                continue;
            const int64_t net = *r.Gross - r.Tube.value_or(0);
            m[r.Machine].push_back(net);
            if (all)
                all->push_back(net);
        }
        return m;
    }

    TDBParams Params() const {
        TDBParams p;
        p.Server = Server.Host;
        p.Port = uint16_t(Server.Port);
        p.Database = DatabaseName;
        p.User = Server.User;
        p.Password = Server.Password;
        return p;
    }

    std::vector<TRow> rows_;
};

// Rows of three machines over ten days, two lots, the three warp directions and a rule's
// text, tubes missing on one machine, a few rows without a gross weight and some outside the
// dates of every filter below.
std::vector<TRow> GeneratedRows() {
    std::mt19937 rng(32);
    std::vector<TRow> rows;
    const QString machines[] = {QStringLiteral("BF10"), QStringLiteral("BF2"),
                                QStringLiteral("BF101")};
    const QString dirs[] = {QStringLiteral("S"), QStringLiteral("Z"), QStringLiteral("无"),
                            QStringLiteral("A-S")};
    const QDate first(2026, 3, 1);
    for (int i = 0; i < 600; ++i) {
        TRow r;
        r.Machine = machines[i % 3];
        r.CyNo = i % 5 == 0 ? QStringLiteral("L-77") : QStringLiteral("L-12");
        r.CyDir = dirs[rng() % 4];
        r.Weighter = rng() % 2 ? QStringLiteral("张三") : QStringLiteral("李四");
        r.Date = first.addDays(int(rng() % 12) - 1); // a day before and after the ten
        r.RecTime = QDateTime(r.Date, QTime(int(rng() % 24), int(rng() % 60)));
        const int64_t drift = r.Machine == QStringLiteral("BF2") ? r.Date.day() * 50 : 0;
        r.Gross = 17600 + int64_t(rng() % 400) + drift;
        if (r.Machine == QStringLiteral("BF10") && i % 2 == 0)
            r.Tube.reset();
        else
            r.Tube = 380 + int64_t(rng() % 10);
        if (i % 97 == 0)
            r.Gross.reset();
        rows.push_back(r);
    }
    return rows;
}

// The ten days of GeneratedRows and a window that leaves bobbins on both sides of it.
TWeightAnalysisFilter GeneratedRowsFilter() {
    TWeightAnalysisFilter f;
    f.From = QDate(2026, 3, 1);
    f.To = QDate(2026, 3, 10);
    f.WindowMin = Currency::FromGrams(1730);
    f.WindowMax = Currency::FromGrams(1780);
    return f;
}

TEST_F(WeightAnalysisDb, TableAgreesWithRowByRowFigures) {
    Insert(GeneratedRows());
    const TWeightAnalysisFilter base = GeneratedRowsFilter();
    struct TCase {
        const char* name;
        std::function<void(TWeightAnalysisFilter&)> set;
    };
    const TCase cases[] = {
        {"everything",
         [](TWeightAnalysisFilter&) {
         }},
        {"lot and direction",
         [](TWeightAnalysisFilter& f) {
             f.CyNo = QStringLiteral("L-12");
             f.CyDir = QStringLiteral("Z");
         }},
        {"rule direction text",
         [](TWeightAnalysisFilter& f) {
             f.CyDir = QStringLiteral("A-S");
         }},
        {"two machines",
         [](TWeightAnalysisFilter& f) {
             f.Machines = {QStringLiteral("BF10"), QStringLiteral("BF101")};
         }},
        {"weigher, one day",
         [](TWeightAnalysisFilter& f) {
             f.Weighter = QStringLiteral("李四");
             f.To = f.From;
         }},
        {"hostile texts",
         [](TWeightAnalysisFilter& f) {
             f.CyNo = QStringLiteral("L-12' or '1'='1");
             f.Machines = {QStringLiteral("BF10\") or (\"1"), QStringLiteral("BF2\\")};
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TWeightAnalysisFilter f = base;
        c.set(f);
        std::vector<int64_t> all;
        const auto expected = Select(f, &all);
        const TWeightAnalysisTable t = QueryMachineTable(Db, f);
        ASSERT_EQ(t.Machines.size(), expected.size());
        QStringList order;
        for (const TMachineQuality& m : t.Machines) {
            order.append(m.Machine);
            ASSERT_TRUE(expected.count(m.Machine)) << m.Machine.toStdString();
            EXPECT_EQ(Actual(m), Expect(expected.at(m.Machine), 17300, 17800))
                << m.Machine.toStdString();
        }
        EXPECT_EQ(Actual(t.All), Expect(all, 17300, 17800));
        QStringList sorted = order;
        std::sort(sorted.begin(), sorted.end(), MachineLess);
        EXPECT_EQ(order, sorted);
    }
    // Machine numbers in counting order.
    const TWeightAnalysisTable t = QueryMachineTable(Db, base);
    ASSERT_EQ(t.Machines.size(), 3u);
    EXPECT_EQ(t.Machines[0].Machine, QStringLiteral("BF2"));
    EXPECT_EQ(t.Machines[1].Machine, QStringLiteral("BF10"));
    EXPECT_EQ(t.Machines[2].Machine, QStringLiteral("BF101"));
}

TEST_F(WeightAnalysisDb, SmallSelections) {
    const QDate d(2026, 5, 4);
    const QDateTime at(d, QTime(9, 0));
    Insert({
        {QStringLiteral("L1"), QStringLiteral("S"), QStringLiteral("BF1"), QStringLiteral("w"), d,
         17755, 400, at},
        {QStringLiteral("L2"), QStringLiteral("S"), QStringLiteral("BF2"), QStringLiteral("w"), d,
         18000, 400, at},
        {QStringLiteral("L2"), QStringLiteral("S"), QStringLiteral("BF2"), QStringLiteral("w"), d,
         17600, std::nullopt, at},
        {QStringLiteral("L2"), QStringLiteral("S"), QStringLiteral("BF2"), QStringLiteral("w"), d,
         17700, 100, at},
    });
    TWeightAnalysisFilter f;
    f.From = f.To = d;
    f.WindowMin = Currency::FromGrams(1750);
    f.WindowMax = Currency::FromGrams(1760);

    f.CyNo = QStringLiteral("L1"); // one bobbin: no spread, no Cpk
    TWeightAnalysisTable t = QueryMachineTable(Db, f);
    ASSERT_EQ(t.Machines.size(), 1u);
    EXPECT_EQ(Actual(t.Machines[0]), Expect({17355}, 17500, 17600));
    EXPECT_FALSE(t.Machines[0].Cpk);

    f.CyNo = QStringLiteral("L2"); // all three nets 1760.0, one without tube; 1760 is outside
    t = QueryMachineTable(Db, f);
    ASSERT_EQ(t.Machines.size(), 1u);
    EXPECT_EQ(Actual(t.Machines[0]), Expect({17600, 17600, 17600}, 17500, 17600));
    EXPECT_EQ(t.Machines[0].Outside, 3);
    ASSERT_EQ(t.Machines[0].Cells.size(), 1u);
    EXPECT_EQ(t.Machines[0].Cells[0].Count, 3);

    f.CyNo = QStringLiteral("none"); // no rows
    t = QueryMachineTable(Db, f);
    EXPECT_TRUE(t.Machines.empty());
    EXPECT_EQ(t.All.Count, 0);
    const TControlChart c = QueryControlChart(Db, f, QStringLiteral("BF2"), TChartPeriod::Day);
    EXPECT_TRUE(c.Points.empty());
    EXPECT_EQ(c.Whole.Count, 0);
}

TEST_F(WeightAnalysisDb, ChartPointsPerDayAndShift) {
    Insert(GeneratedRows());
    TWeightAnalysisFilter f = GeneratedRowsFilter();
    for (const QString& machine : {QStringLiteral("BF2"), QStringLiteral("BF10")})
        for (TChartPeriod period : {TChartPeriod::Day, TChartPeriod::Shift}) {
            SCOPED_TRACE(machine.toStdString() + (period == TChartPeriod::Day ? " day" : " shift"));
            std::map<std::pair<QDate, int>, std::vector<int64_t>> expected;
            std::vector<int64_t> whole;
            for (const TRow& r : rows_) {
                if (r.Machine != machine || !r.Gross || r.Date < f.From || r.Date > f.To)
                    continue;
                const int64_t net = *r.Gross - r.Tube.value_or(0);
                whole.push_back(net);
                if (period == TChartPeriod::Day)
                    expected[{r.Date, -1}].push_back(net);
                else
                    expected[{r.RecTime.date(), r.RecTime.time().hour() / 8}].push_back(net);
            }
            const TControlChart c = QueryControlChart(Db, f, machine, period);
            EXPECT_EQ(Actual(c.Whole), Expect(whole, 17300, 17800));
            ASSERT_EQ(c.Points.size(), expected.size());
            size_t i = 0;
            const double sigma = c.Whole.Stats.StdDevNet.ToDouble();
            for (const auto& [key, nets] : expected) {
                const TChartPoint& p = c.Points[i++];
                EXPECT_EQ(p.Day, key.first);
                EXPECT_EQ(p.Shift, key.second);
                EXPECT_EQ(p.Count, int64_t(nets.size()));
                EXPECT_EQ(F4(p.Mean.Raw()), Expect(nets, 0, 1).mean);
                const double half = 3 * sigma / std::sqrt(double(nets.size()));
                EXPECT_DOUBLE_EQ(p.Upper, c.Whole.Stats.AvgNet.ToDouble() + half);
                EXPECT_EQ(p.Beyond,
                          std::abs(p.Mean.ToDouble() - c.Whole.Stats.AvgNet.ToDouble()) > half);
            }
        }
    // The drifting machine's late days lie above its limits, its early days below.
    const TControlChart c = QueryControlChart(Db, f, QStringLiteral("BF2"), TChartPeriod::Day);
    EXPECT_TRUE(c.Points.front().Beyond);
    EXPECT_TRUE(c.Points.back().Beyond);
}

TEST(WeightAnalysisChart, RunsOfEightAndLimits) {
    TControlChart c;
    c.Whole.Stats.AvgNet = Currency::FromGrams(100);
    c.Whole.Stats.StdDevNet = Currency::FromGrams(3);
    // Above ×8 (a run), below ×7 (none), on the line, above ×3, one far below.
    const int means[] = {101, 101, 102, 101, 101, 101, 101, 101, 99,  99,
                         99,  99,  99,  99,  99,  100, 101, 101, 101, 90};
    for (int m : means)
        c.Points.push_back(TChartPoint{QDate(2026, 1, 1), -1, 9, Currency::FromGrams(m)});
    MarkControlChart(c);
    for (size_t i = 0; i < c.Points.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.Points[i].InRun, i < 8);
        EXPECT_DOUBLE_EQ(c.Points[i].Upper, 103.0); // 3 × 3 / √9
        EXPECT_DOUBLE_EQ(c.Points[i].Lower, 97.0);
        EXPECT_EQ(c.Points[i].Beyond, i == 19);
    }
}

// The partition journal's rows ("202", "Z捻") and the warp-yarn rows ("BF202", "Z") of one
// machine and direction count together, in the table, the filters, the chart and the
// choices; the rows stay as they were written.
TEST_F(WeightAnalysisDb, JournalFormsCountWithTheirMachineAndDirection) {
    const QDate d(2026, 6, 2);
    const QDateTime at(d, QTime(10, 0));
    auto row = [&](const char* machine, const char* dir, int64_t gross) {
        return TRow{QStringLiteral("L5"),
                    QString::fromUtf8(dir),
                    QString::fromUtf8(machine),
                    QStringLiteral("w"),
                    d,
                    gross,
                    std::nullopt,
                    at};
    };
    Insert({row("BF202", "Z", 17000), row("202", "Z捻", 17100), row("202", "Z捻", 17200),
            row("BF202", "无", 17300), row("202", "无捻", 17400), row("BF7", "S捻", 17500),
            row("BF7", "S", 17600), row("bf7", "S", 17700)});
    TWeightAnalysisFilter f;
    f.From = f.To = d;
    f.WindowMin = Currency::FromGrams(1000);
    f.WindowMax = Currency::FromGrams(2000);
    const struct {
        const char* name;
        std::optional<QString> dir;
        QStringList machines;
        std::map<QString, std::vector<int64_t>> expected;
    } cases[] = {
        {"everything",
         std::nullopt,
         {},
         {{QStringLiteral("BF7"), {17500, 17600, 17700}},
          {QStringLiteral("BF202"), {17000, 17100, 17200, 17300, 17400}}}},
        {"direction Z",
         QStringLiteral("Z"),
         {},
         {{QStringLiteral("BF202"), {17000, 17100, 17200}}}},
        {"direction 无捻 as stored by a rule",
         QStringLiteral("无捻"),
         {},
         {{QStringLiteral("BF202"), {17300, 17400}}}},
        {"machine chosen with its number only",
         std::nullopt,
         {QStringLiteral("202")},
         {{QStringLiteral("BF202"), {17000, 17100, 17200, 17300, 17400}}}},
        {"machine and direction",
         QStringLiteral("S"),
         {QStringLiteral("BF7")},
         {{QStringLiteral("BF7"), {17500, 17600, 17700}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.CyDir = c.dir;
        f.Machines = c.machines;
        const TWeightAnalysisTable t = QueryMachineTable(Db, f);
        ASSERT_EQ(t.Machines.size(), c.expected.size());
        for (const TMachineQuality& m : t.Machines) {
            ASSERT_TRUE(c.expected.count(m.Machine)) << m.Machine.toStdString();
            EXPECT_EQ(Actual(m), Expect(c.expected.at(m.Machine), 10000, 20000));
            const TControlChart chart = QueryControlChart(Db, f, m.Machine, TChartPeriod::Day);
            EXPECT_EQ(chart.Whole.Count, int64_t(c.expected.at(m.Machine).size()));
        }
    }
    const TWeightAnalysisChoices choices = QueryChoices(Db, d, d);
    EXPECT_EQ(choices.Machines, QStringList({QStringLiteral("BF7"), QStringLiteral("BF202")}));
    EXPECT_EQ(choices.Directions,
              QStringList({QStringLiteral("S"), QStringLiteral("Z"), QStringLiteral("无")}));
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from lcy_weight_rec where "
                                             "machine_num = '202' and cy_dir = 'Z捻'"))
                  .toInt(),
              2);
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from lcy_weight_rec where "
                                             "cy_dir like '%捻'"))
                  .toInt(),
              4);
}

// A machine that drifts from a known day on: the reference limits and the change point the
// cumulative sum finds, against the same figures computed here from the rows written.
struct TDriftCase {
    const char* name;
    int driftDay;  // index of the first drifted day; past the range: none
    int64_t shift; // tenths of a gram
    bool balanced; // every shift's nets average exactly the base before the drift
    TChartPeriod period;
    int refFirst, refLast; // the reference span as day indexes
};

class DriftDb : public WeightAnalysisDb, public ::testing::WithParamInterface<TDriftCase> {};

TEST_P(DriftDb, ReferenceLimitsAndChangePointAgreeWithAComputationFromTheRows) {
    const TDriftCase& c = GetParam();
    const QDate first(2026, 5, 1);
    constexpr int kDays = 30;
    constexpr int64_t kBase = 15000;
    // Per shift eight bobbins; the balanced offsets sum to zero.
    const int64_t balanced[] = {-28, -20, -12, -4, 4, 12, 20, 28};
    std::mt19937 rng(7);
    std::vector<TRow> rows;
    for (int day = 0; day < kDays; ++day)
        for (int shift = 0; shift < 3; ++shift)
            for (int i = 0; i < 8; ++i) {
                const int64_t noise =
                    c.balanced ? balanced[(i + day) % 8] : int64_t(rng() % 41) - 20;
                TRow r;
                // Half of the machine's rows as the partition journal writes them.
                r.Machine = i % 2 ? QStringLiteral("BF5") : QStringLiteral("5");
                r.CyNo = QStringLiteral("L9");
                r.CyDir = QStringLiteral("S");
                r.Weighter = QStringLiteral("w");
                r.Date = first.addDays(day);
                r.RecTime = QDateTime(r.Date, QTime(shift * 8 + i, 30));
                r.Gross = kBase + noise + (day >= c.driftDay ? c.shift : 0);
                rows.push_back(r);
            }
    // Another machine's rows must not leak into this one's figures.
    for (int day = 0; day < kDays; ++day)
        rows.push_back({QStringLiteral("L9"), QStringLiteral("S"), QStringLiteral("BF6"),
                        QStringLiteral("w"), first.addDays(day), 20000, std::nullopt,
                        QDateTime(first.addDays(day), QTime(9, 0))});
    Insert(rows);

    TWeightAnalysisFilter f;
    f.From = first;
    f.To = first.addDays(kDays - 1);
    f.WindowMin = Currency::FromGrams(1490);
    f.WindowMax = Currency::FromGrams(1510);
    const TReferenceSpan span{first.addDays(c.refFirst), first.addDays(c.refLast)};
    const TQualityChart q = QueryQualityChart(Db, f, QStringLiteral("BF5"), c.period, span);

    // Here: the reference's centre and σ from its rows, the points' means, the sums.
    std::vector<int64_t> refNets;
    std::map<std::pair<QDate, int>, std::vector<int64_t>> byPoint;
    for (const TRow& r : rows) {
        if (r.Machine == QStringLiteral("BF6"))
            continue;
        if (r.Date >= span.From && r.Date <= span.To)
            refNets.push_back(*r.Gross);
        const int shift = c.period == TChartPeriod::Day ? -1 : r.RecTime.time().hour() / 8;
        byPoint[{r.Date, shift}].push_back(*r.Gross);
    }
    const TExpected ref = Expect(refNets, 0, 1);
    EXPECT_EQ(Actual(q.Chart.Whole).mean, ref.mean);
    EXPECT_EQ(Actual(q.Chart.Whole).stddev, ref.stddev);
    ASSERT_TRUE(q.Reference);
    EXPECT_EQ(q.Reference->From, span.From);
    EXPECT_EQ(q.Reference->To, span.To);
    EXPECT_EQ(q.Selection.Count, kDays * 24);
    const double centre = ref.mean.toDouble(), sigma = ref.stddev.toDouble();

    ASSERT_EQ(q.Chart.Points.size(), byPoint.size());
    std::vector<double> means, hi, lo;
    std::vector<int64_t> counts;
    size_t i = 0;
    for (const auto& [key, nets] : byPoint) {
        SCOPED_TRACE(i);
        const TChartPoint& p = q.Chart.Points[i++];
        EXPECT_EQ(p.Day, key.first);
        EXPECT_EQ(p.Shift, key.second);
        double sum = 0;
        for (int64_t v : nets)
            sum += double(v) / 10.0;
        const double mean = sum / double(nets.size());
        const double half = 3 * sigma / std::sqrt(double(nets.size()));
        EXPECT_NEAR(p.Lower, centre - half, 1e-9);
        EXPECT_NEAR(p.Upper, centre + half, 1e-9);
        EXPECT_EQ(p.Beyond, std::abs(mean - centre) > half);
        means.push_back(mean);
        counts.push_back(int64_t(nets.size()));
    }
    // The two sums point by point; the change starts right after the signalling sum last
    // stood at zero, found walking back from the signal.
    std::optional<size_t> signal;
    bool up = false;
    for (size_t k = 0; k < means.size() && !signal; ++k) {
        const double z = (means[k] - centre) / (sigma / std::sqrt(double(counts[k])));
        hi.push_back(std::max(0.0, (k ? hi[k - 1] : 0.0) + z - 0.5));
        lo.push_back(std::max(0.0, (k ? lo[k - 1] : 0.0) - z - 0.5));
        if (hi[k] > 5 || lo[k] > 5) {
            signal = k;
            up = hi[k] > 5;
        }
    }
    ASSERT_EQ(q.Change.has_value(), signal.has_value());
    if (!signal)
        return;
    const std::vector<double>& sums = up ? hi : lo;
    size_t start = *signal;
    while (start > 0 && sums[start - 1] > 0)
        --start;
    EXPECT_EQ(q.Change->Up, up);
    EXPECT_EQ(q.Change->Signal, *signal);
    EXPECT_EQ(q.Change->Start, start);
    double after = 0;
    int64_t n = 0;
    for (size_t k = start; k < means.size(); ++k) {
        after += means[k] * double(counts[k]);
        n += counts[k];
    }
    EXPECT_NEAR(q.Change->Shift, after / double(n) - centre, 1e-3);

    // And the drift as made: balanced rows show its very day and its size.
    const TChartPoint& begins = q.Chart.Points[start];
    if (c.balanced) {
        EXPECT_EQ(begins.Day, first.addDays(c.driftDay));
        EXPECT_LE(begins.Shift, 0);
        EXPECT_NEAR(q.Change->Shift, double(c.shift) / 10.0, 1e-3);
    } else {
        EXPECT_LE(std::abs(begins.Day.daysTo(first.addDays(c.driftDay))), 2);
        EXPECT_NEAR(q.Change->Shift, double(c.shift) / 10.0, 0.5);
    }
    EXPECT_EQ(up, c.shift > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriftDb,
    ::testing::Values(TDriftCase{"heavier_by_day", 18, 20, true, TChartPeriod::Day, 0, 13},
                      TDriftCase{"lighter_by_shift", 9, -24, true, TChartPeriod::Shift, 0, 6},
                      TDriftCase{"noisy_chosen_span", 20, 30, false, TChartPeriod::Day, 2, 11},
                      TDriftCase{"noisy_lighter_by_shift", 15, -30, false, TChartPeriod::Shift, 0,
                                 9},
                      TDriftCase{"steady", 99, 0, true, TChartPeriod::Day, 0, 13}),
    [](const auto& info) { return std::string(info.param.name); });

// A reference span in which the machine weighed nothing (it started later) leaves the limits
// to the whole range and says so; a span reaching past the range is cut to it.
TEST_F(WeightAnalysisDb, ReferenceSpanWithoutBobbinsOrPastTheRange) {
    Insert(GeneratedRows());
    TWeightAnalysisFilter f = GeneratedRowsFilter();
    const QString m = QStringLiteral("BF2");
    TQualityChart q = QueryQualityChart(Db, f, m, TChartPeriod::Day,
                                        TReferenceSpan{QDate(2025, 1, 1), QDate(2025, 1, 31)});
    EXPECT_TRUE(q.ReferenceEmpty);
    EXPECT_FALSE(q.Reference);
    EXPECT_EQ(Actual(q.Chart.Whole), Actual(q.Selection));
    EXPECT_EQ(Actual(q.Chart.Whole), Actual(QueryControlChart(Db, f, m, TChartPeriod::Day).Whole));

    q = QueryQualityChart(Db, f, m, TChartPeriod::Day,
                          TReferenceSpan{QDate(2026, 2, 1), QDate(2026, 3, 2)});
    EXPECT_FALSE(q.ReferenceEmpty);
    ASSERT_TRUE(q.Reference);
    EXPECT_EQ(q.Reference->From, f.From);
    EXPECT_EQ(q.Reference->To, QDate(2026, 3, 2));
    TWeightAnalysisFilter firstTwo = f;
    firstTwo.To = QDate(2026, 3, 2);
    EXPECT_EQ(Actual(q.Chart.Whole),
              Actual(QueryControlChart(Db, firstTwo, m, TChartPeriod::Day).Whole));
    // BF2 climbs 5 g a day: against its first two days it has moved up.
    ASSERT_TRUE(q.Change);
    EXPECT_TRUE(q.Change->Up);
}

TEST(WeightAnalysisChart, ChangePointOfAStepAndOfNone) {
    const struct {
        const char* name;
        std::vector<int> means; // grams, n = 4, centre 100, σ 2: z = mean − 100
        std::optional<size_t> start, signal;
        double shift;
    } cases[] = {
        // The sum climbs 2.5 a point from index 3: past 5 at index 5.
        {"step up", {100, 100, 100, 103, 103, 103, 103}, 3, 5, 3.0},
        // A single blip resets before the step; the step's start is after the last zero.
        {"blip then step down", {101, 100, 100, 97, 96, 96}, 3, 4, -11.0 / 3.0},
        // One σ/√n up at each point climbs by 0.5 only: not past h in eight points.
        {"within the reference value", {101, 101, 101, 101, 101, 101, 101, 101}, {}, {}, 0},
        {"empty", {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TChartPoint> points;
        for (int m : c.means)
            points.push_back(TChartPoint{QDate(2026, 1, 1), -1, 4, Currency::FromGrams(m)});
        const auto change = FindChangePoint(points, 100, 2);
        ASSERT_EQ(change.has_value(), c.start.has_value());
        if (!change)
            continue;
        EXPECT_EQ(change->Start, *c.start);
        EXPECT_EQ(change->Signal, *c.signal);
        EXPECT_NEAR(change->Shift, c.shift, 1e-9);
    }
    // No spread: nothing to standardise by.
    EXPECT_FALSE(
        FindChangePoint({TChartPoint{QDate(2026, 1, 1), -1, 4, Currency::FromGrams(200)}}, 100, 0));
}

TEST(WeightAnalysisKeys, StoredFormsReadByMeaning) {
    const struct {
        const char* stored;
        const char* machine;
    } machines[] = {{"BF202", "BF202"}, {"202", "BF202"}, {" 202", " 202"}, {"bf7", "BF7"},
                    {"B-3", "B-3"},     {"BFX", "BFX"},   {"", ""}};
    for (const auto& m : machines)
        EXPECT_EQ(MachineByMeaning(QString::fromUtf8(m.stored)), QString::fromUtf8(m.machine))
            << m.stored;
    const struct {
        const char* stored;
        const char* direction;
    } dirs[] = {{"Z捻", "Z"}, {"S捻", "S"},   {"无捻", "无"}, {"Z", "Z"}, {"s", "S"},
                {"无", "无"}, {"A-S", "A-S"}, {"捻", "捻"},   {"", ""}};
    for (const auto& d : dirs)
        EXPECT_EQ(DirectionByMeaning(QString::fromUtf8(d.stored)), QString::fromUtf8(d.direction))
            << d.stored;
    EXPECT_EQ(StoredMachineForms(QStringLiteral("202")),
              QStringList({QStringLiteral("BF202"), QStringLiteral("202")}));
    EXPECT_EQ(StoredMachineForms(QStringLiteral("B-3")), QStringList({QStringLiteral("B-3")}));
    EXPECT_EQ(StoredDirectionForms(QStringLiteral("Z捻")),
              QStringList({QStringLiteral("Z"), QStringLiteral("Z捻")}));
    EXPECT_EQ(MachinesByMeaning({QStringLiteral("BF10"), QStringLiteral("202"),
                                 QStringLiteral("BF202"), QStringLiteral("10")}),
              QStringList({QStringLiteral("BF10"), QStringLiteral("BF202")}));
}

// The runner's connection waits for a table lock the test holds, so the statement is
// certainly running on the server when it is cancelled or its connection killed.
class WeightAnalysisRunnerDb : public WeightAnalysisDb {
protected:
    void SetUpDatabase() override {
        Insert(GeneratedRows());
        filter = GeneratedRowsFilter();
    }

    TWeightAnalysisRunner::Job TableJob(std::shared_ptr<TWeightAnalysisTable> out) {
        return [f = filter, out](QSqlDatabase& db) {
            *out = QueryMachineTable(db, f);
        };
    }

    // Starts a table job while the table is locked, and waits until its statement waits.
    void StartBlocked(TWeightAnalysisRunner& runner, std::shared_ptr<TWeightAnalysisTable> out) {
        QSqlQuery lock(Db);
        ASSERT_TRUE(lock.exec(QStringLiteral("lock tables lcy_weight_rec write")));
        ASSERT_TRUE(runner.Start(TableJob(out)));
        EXPECT_FALSE(runner.Start(TableJob(out))); // one at a time
        ASSERT_TRUE(WaitFor(
            [&] {
                const qint64 id = runner.ConnectionId();
                return id > 0 &&
                       ScalarQuery(Db, QStringLiteral("select count(*) from "
                                                      "information_schema.processlist where "
                                                      "id = %1 and info like '%lcy_weight_rec%'")
                                           .arg(id))
                               .toInt() == 1;
            },
            10000));
    }

    void Unlock() {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(QStringLiteral("unlock tables")));
    }

    TWeightAnalysisFilter filter;
};

TEST_F(WeightAnalysisRunnerDb, CancelStopsTheStatementAndTheNextJobRuns) {
    TWeightAnalysisRunner runner(Params());
    QSignalSpy finished(&runner, &TWeightAnalysisRunner::Finished);
    auto out = std::make_shared<TWeightAnalysisTable>();
    StartBlocked(runner, out);
    const qint64 id = runner.ConnectionId();
    runner.Cancel();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished[0][0].toString(), QStringLiteral("查询已取消"));
    EXPECT_TRUE(finished[0][1].toBool());
    EXPECT_TRUE(out->Machines.empty());
    EXPECT_FALSE(runner.Busy());
    Unlock();

    ASSERT_TRUE(runner.Start(TableJob(out)));
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished[1][0].toString(), QString());
    EXPECT_EQ(out->Machines.size(), 3u);
    EXPECT_EQ(runner.ConnectionId(), id); // the connection survived the cancel
}

TEST_F(WeightAnalysisRunnerDb, KilledConnectionIsReportedAndTheNextJobReconnects) {
    TWeightAnalysisRunner runner(Params());
    QSignalSpy finished(&runner, &TWeightAnalysisRunner::Finished);
    auto out = std::make_shared<TWeightAnalysisTable>();
    StartBlocked(runner, out);
    const qint64 id = runner.ConnectionId();
    KillConnection(Db, id);
    ASSERT_TRUE(finished.wait(10000));
    const QString error = finished[0][0].toString();
    EXPECT_TRUE(error.startsWith(QStringLiteral("与应用数据库的连接已断开，下次查询时重新连接")))
        << error.toStdString();
    EXPECT_FALSE(finished[0][1].toBool());
    Unlock();

    ASSERT_TRUE(runner.Start(TableJob(out)));
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(finished[1][0].toString(), QString());
    EXPECT_EQ(out->Machines.size(), 3u);
    EXPECT_NE(runner.ConnectionId(), id);
}

TEST_F(WeightAnalysisRunnerDb, UnreachableServerInTheProgramsWords) {
    TDBParams p = Params();
    p.Server = QStringLiteral("127.0.0.1");
    p.Port = uint16_t(UnusedLocalPort());
    TWeightAnalysisRunner runner(p);
    QSignalSpy finished(&runner, &TWeightAnalysisRunner::Finished);
    ASSERT_TRUE(runner.Start([](QSqlDatabase&) { ADD_FAILURE() << "job ran"; }));
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(finished[0][0].toString().startsWith(QStringLiteral("连接应用数据库失败\r\n")));
}

#ifdef SHW_TOOL_PATH
struct TToolRun {
    int Exit = -1;
    QString Out, Err;
};

TToolRun Tool(const QStringList& args, const QString& password = QString()) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SHW_DB_PASSWORD"), password);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SHW_TOOL_PATH), QStringList{QStringLiteral("report")} + args);
    p.closeWriteChannel();
    TToolRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = QString::fromUtf8(p.readAllStandardOutput());
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString ExpectedLine(const TExpected& e) {
    if (e.n == 0)
        return QStringLiteral("n=0 mean=- stddev=- min=- max=- outside=- cpk=-");
    return QStringLiteral("n=%1 mean=%2 stddev=%3 min=%4 max=%5 outside=%6 cpk=%7")
        .arg(e.n)
        .arg(e.mean, e.stddev, e.min, e.max, e.outside, e.cpk);
}

TEST_F(WeightAnalysisDb, ReportToolPrintsOneLinePerMachineThenAll) {
    Insert(GeneratedRows());
    const QString url = QStringLiteral("mysql://%1@%2:%3/%4")
                            .arg(Server.User, Server.Host)
                            .arg(Server.Port)
                            .arg(DatabaseName);
    TWeightAnalysisFilter f;
    f.From = QDate(2026, 3, 2);
    f.To = QDate(2026, 3, 9);
    f.CyNo = QStringLiteral("L-12");
    f.CyDir = QStringLiteral("无");
    f.Machines = {QStringLiteral("BF101"), QStringLiteral("BF10")};
    std::vector<int64_t> all;
    const auto selected = Select(f, &all);
    QString expected;
    for (const QString& m : {QStringLiteral("BF10"), QStringLiteral("BF101")})
        expected += QStringLiteral("machine=%1 %2\n")
                        .arg(m, ExpectedLine(Expect(selected.at(m), 17300, 17805)));
    expected += QStringLiteral("all %1\n").arg(ExpectedLine(Expect(all, 17300, 17805)));
    const QStringList args = {
        QStringLiteral("--from"),     QStringLiteral("2026-03-02"), QStringLiteral("--to"),
        QStringLiteral("2026-03-09"), QStringLiteral("--lot"),      QStringLiteral("L-12"),
        QStringLiteral("--dir"),      QStringLiteral("无"),         QStringLiteral("--machine"),
        QStringLiteral("BF101"),      QStringLiteral("--machine"),  QStringLiteral("BF10"),
        QStringLiteral("--window"),   QStringLiteral("1730"),       QStringLiteral("1780.5")};
    TToolRun r = Tool(QStringList{QStringLiteral("--db"), url} + args, Server.Password);
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, expected);

    // The workstation's own configuration without --db.
    TScratchHome home;
    WriteTestGlobalCfg(Server, DatabaseName);
    r = Tool(args);
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, expected);

    // Nothing selected.
    r = Tool({QStringLiteral("--from"), QStringLiteral("2020-01-01"), QStringLiteral("--to"),
              QStringLiteral("2020-01-01"), QStringLiteral("--window"), QStringLiteral("1"),
              QStringLiteral("2")});
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, QStringLiteral("all n=0 mean=- stddev=- min=- max=- outside=- cpk=-\n"));
}

TEST_F(WeightAnalysisDb, ReportToolRefusesBadArgumentsAndSaysWhenTheDatabaseIsAway) {
    const QString url = QStringLiteral("mysql://%1@%2:%3/%4")
                            .arg(Server.User, Server.Host)
                            .arg(Server.Port)
                            .arg(DatabaseName);
    const QStringList dates = {QStringLiteral("--from"), QStringLiteral("2026-03-01"),
                               QStringLiteral("--to"), QStringLiteral("2026-03-02")};
    const QStringList window = {QStringLiteral("--window"), QStringLiteral("1"),
                                QStringLiteral("2")};
    auto s = [](const char* t) {
        return QString::fromUtf8(t);
    };
    struct TCase {
        QStringList args;
        int exit;
        QString err;
    } cases[] = {
        {QStringList{s("--from"), s("2026-3-01"), s("--to"), s("2026-03-02")} + window, 2,
         s("--from 2026-3-01: expected a date YYYY-MM-DD")},
        {QStringList{s("--from"), s("2026-02-30"), s("--to"), s("2026-03-02")} + window, 2,
         s("--from 2026-02-30")},
        {QStringList{s("--from"), s("2026-03-02"), s("--to"), s("2026-03-01")} + window, 2,
         s("--to 2026-03-01: before --from")},
        {QStringList{s("--to"), s("2026-03-01")} + window, 2, s("--from: needed")},
        {dates, 2, s("--window: needed")},
        {dates + QStringList{s("--window"), s("2"), s("1")}, 2,
         s("--window 2 1: expected MIN below MAX")},
        {dates + QStringList{s("--window"), s("x"), s("1")}, 2, s("--window x: expected a weight")},
        {dates + QStringList{s("--window"), s("1")}, 2, s("needs a value")},
        {dates + window + QStringList{s("--db"), s("mysql://h:1/db")}, 2,
         s("--db mysql://h:1/db: expected")},
        {dates + window + QStringList{s("--db"), s("http://u@h:1/db")}, 2,
         s("--db http://u@h:1/db")},
        {dates + window + QStringList{s("--lot"), s("")}, 2, s("--lot : expected a text")},
        {dates + window + QStringList{s("--colour"), s("red")}, 2, s("unknown option --colour")},
        {dates + window +
             QStringList{s("--db"), s("mysql://u@127.0.0.1:%1/db").arg(UnusedLocalPort())},
         1, s("report: cannot reach the database")},
    };
    for (const TCase& c : cases) {
        const TToolRun r = Tool(c.args);
        EXPECT_EQ(r.Exit, c.exit) << c.args.join(u' ').toStdString() << "\n" << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(c.err)) << c.args.join(u' ').toStdString() << "\n"
                                           << r.Err.toStdString();
        EXPECT_TRUE(r.Out.isEmpty());
    }
    // The password is the environment's: a wrong one is refused by the server.
    const TToolRun r = Tool(QStringList{s("--db"), url} + dates + window,
                            Server.Password + QStringLiteral("-wrong"));
    EXPECT_EQ(r.Exit, 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(s("cannot reach the database"))) << r.Err.toStdString();
}
#endif

} // namespace
