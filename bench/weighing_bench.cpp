// Cost of recording one bobbin as a weight group grows (one entry appended to the group
// file's side log and synced, the record's row queued for the database), of one bobbin of the
// warp-yarn weighing flow (record, window moved, definition queued), of loading a large group
// with and without a side log, and of proposing the sorting window over a large group. The
// floor for AddRecord is an append and sync of one record, measured alongside; the atomic
// rewrite of a whole group file (what each record cost before) is measured too.
//
// The queue's database is unreachable here (as on a workstation whose server is down); the
// writer is restarted with an empty queue every few hundred records so that the queue file
// stays small, as it does while the database drains it.
#include "bench_support.h"
#include "config/app_cfg.h"
#include "config/append_log.h"
#include "config/currency.h"
#include "data/background_db.h"
#include "platform/atomic_file.h"
#include "weighing/lcy_weight_groups.h"

#include "plain_group_figures.h"

#include "bench_support.h"

#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace {

std::vector<Currency> RealisticNets(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(1500.0, 15.0);
    std::vector<Currency> nets;
    nets.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        nets.push_back(
            Currency::FromDouble(dist(rng), TRounding::HalfEven)->RoundTo(1, TRounding::HalfEven));
    return nets;
}

// Nets that almost all differ: the widest histogram.
std::vector<Currency> DistinctNets(int n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> dist(1000 * Currency::kScale, 2000 * Currency::kScale);
    std::vector<Currency> nets;
    for (int i = 0; i < n; ++i)
        nets.push_back(Currency::FromRaw(dist(rng)));
    return nets;
}

TLCYWeightRec Rec(Currency net) {
    TLCYWeightRec r;
    r.RecTime = QDateTime(QDate(2024, 5, 6), QTime(10, 11, 12));
    r.MachineNum = QStringLiteral("BF12");
    r.ProductDate = QDate(2024, 5, 5);
    r.Weighter = QStringLiteral("张三");
    r.TubeWeight = Currency::FromGrams(35);
    r.GrossWeight = r.TubeWeight + net;
    return r;
}

// A group of n records, loaded from a file written for it.
std::unique_ptr<TLCYWeightGroup> MakeGroup(const std::vector<Currency>& nets) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LCY_WEIGHT_GROUP DESC=\"\">"
                     "<GROUP GROUP_NAME=\"BENCH\" CREATE_TIME=\"2024-05-06 08:00:00\"/>"
                     "<PRODUCT CY_NO=\"AB12\" CY_DIR=\"S\"/><WEIGHTS>\n";
    for (Currency net : nets) {
        const TLCYWeightRec r = Rec(net);
        xml += QStringLiteral("<ITEM REC_TIME=\"2024-05-06 10:11:12\" MACHINE_NUM=\"BF12\" "
                              "PRODUCT_DATE=\"2024-05-05\" GROSS_WEIGHT=\"%1\" "
                              "TUBE_WEIGHT=\"35.00\" WEIGHTER=\"张三\"/>\n")
                   .arg(FormatCurrency(r.GrossWeight, 4))
                   .toUtf8();
    }
    xml += "</WEIGHTS></LCY_WEIGHT_GROUP>\n";
    const QString path = WeightDataFolder() + QStringLiteral("bench-source.xml");
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(xml);
    f.close();
    auto g = std::make_unique<TLCYWeightGroup>();
    if (!g->LoadFromFile(path))
        std::abort();
    return g;
}

// Bobbins recorded into a group of n records (each deleted again untimed); with `moveWindow`
// the proposed window moves with each, as on the weighing screen.
void RecordBobbins(benchmark::State& state, bool moveWindow) {
    const int n = int(state.range(0));
    auto group = MakeGroup(RealisticNets(n, 7));
    group->SaveToFile();
    RestartWriter();
    const TLCYWeightRec rec = Rec(Currency::FromGrams(1500));
    int sinceRestart = 0;
    int64_t step = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        const Currency lo = Currency::FromGrams(1490 + step++ % 7);
        const auto t0 = std::chrono::steady_clock::now();
        group->AddRecord(rec);
        if (moveWindow)
            group->SetFilterWindow(lo, lo + Currency::FromGrams(10));
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        state.PauseTiming();
        group->DeleteLast(); // back to n records
        if (++sinceRestart == 100) {
            RestartWriter();
            sinceRestart = 0;
        }
        state.ResumeTiming();
    }
    state.counters["file_bytes"] = double(QFile(WeightDataFolder() + group->FileName()).size());
    AddPercentiles(state, ms);
}

void BM_AddRecord(benchmark::State& state) {
    RecordBobbins(state, false);
}
BENCHMARK(BM_AddRecord)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: one record's element appended to a side log and synced.
void BM_SyncedAppendFloor(benchmark::State& state) {
    const QString path = WeightDataFolder() + QStringLiteral("bench-floor.log");
    QFile::remove(path);
    TAppendLog log(path);
    log.Open(TLogBase::Absent());
    const QByteArray entry =
        "        <ITEM REC_TIME=\"2024-05-06 10:11:12\" MACHINE_NUM=\"BF12\" "
        "PRODUCT_DATE=\"2024-05-05\" GROSS_WEIGHT=\"1535.00\" TUBE_WEIGHT=\"35.00\" "
        "WEIGHTER=\"\xe5\xbc\xa0\xe4\xb8\x89\"/>\n";
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        log.Append(entry);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    log.Remove();
    state.counters["entry_bytes"] = double(entry.size());
    AddPercentiles(state, ms);
}
BENCHMARK(BM_SyncedAppendFloor)->Unit(benchmark::kMillisecond);

// One bobbin of the warp-yarn weighing screen: the record, then the proposed window moves
// (written and its definition upsert queued).
void BM_WarpYarnBobbin(benchmark::State& state) {
    RecordBobbins(state, true);
}
BENCHMARK(BM_WarpYarnBobbin)->Arg(100000)->Unit(benchmark::kMillisecond);

// The figures the weighing screen shows with each bobbin (statistics, the proposed window of
// 10 g with its waste, the histogram's bars) as a group of n records grows by one bobbin:
// kept up to date by the group (1), or by one pass over every record per figure as the group
// computed them before (0), in the same run.
class TFiguresGroup : public TLCYWeightGroupModel {
public:
    using TLCYWeightGroupModel::AssignRecords;
    using TLCYWeightGroupModel::PopRecord;
    using TLCYWeightGroupModel::PushRecord;
};

void BM_GroupFigures(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool kept = state.range(1) != 0;
    const std::vector<Currency> start = RealisticNets(n, 7);
    const std::vector<Currency> next = RealisticNets(1000, 8);
    TFiguresGroup group;
    std::vector<Currency> nets = start;
    if (kept) {
        std::vector<TLCYWeightRec> records;
        for (Currency net : start)
            records.push_back(Rec(net));
        group.AssignRecords(std::move(records));
    }
    const Currency bar = Currency::FromRaw(Currency::kScale / 2);
    size_t i = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        const Currency net = next[i++ % next.size()];
        const auto t0 = std::chrono::steady_clock::now();
        TWeightStatistics stats;
        TPreFilterResult window;
        std::vector<int> bins;
        if (kept) {
            group.PushRecord(Rec(net));
            group.Statistics(stats);
            group.EvaluatePreFilter(window, kDefaultPreFilterWidth);
            bins = group.CountInBins(stats.MinNet, bar,
                                     size_t((stats.MaxNet - stats.MinNet).Raw() / bar.Raw() + 1));
        } else {
            nets.push_back(net);
            stats = PlainStatistics(nets);
            window = PlainPreFilter(nets, kDefaultPreFilterWidth);
            bins = PlainBins(nets, stats.MinNet, bar,
                             size_t((stats.MaxNet - stats.MinNet).Raw() / bar.Raw() + 1));
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        benchmark::DoNotOptimize(window);
        benchmark::DoNotOptimize(bins);
        if (kept)
            group.PopRecord();
        else
            nets.pop_back();
    }
    state.SetLabel(kept ? "kept up to date" : "plain passes");
    AddPercentiles(state, ms);
}
BENCHMARK(BM_GroupFigures)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

// Loading a group of 100 000 records: the compacted file alone (0), or a file of 95 000 with
// a side log of 10 000 entries (5 000 records and their queued marks) on top (1).
void BM_LoadGroup(benchmark::State& state) {
    const bool withLog = state.range(0) != 0;
    const int total = 100000, logged = 5000;
    auto group = MakeGroup(RealisticNets(withLog ? total - logged : total, 7));
    group->SaveToFile();
    if (withLog) {
        RestartWriter();
        const std::vector<Currency> nets = RealisticNets(logged, 8);
        for (int i = 0; i < logged; ++i) {
            group->AddRecord(Rec(nets[size_t(i)]));
            if (i % 200 == 199)
                RestartWriter();
        }
    }
    const QString path = WeightDataFolder() + group->FileName();
    state.counters["log_entries"] = group->SideLogEntries();
    state.counters["file_bytes"] = double(QFile(path).size());
    std::vector<double> ms;
    for (auto _ : state) {
        TLCYWeightGroup g;
        const auto t0 = std::chrono::steady_clock::now();
        if (!g.LoadFromFile(path) || g.Count() != total)
            std::abort();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    state.SetLabel(withLog ? "file + side log" : "compacted file");
    AddPercentiles(state, ms);
}
BENCHMARK(BM_LoadGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor: an atomic, synced rewrite of a file as large as the group file.
void BM_AtomicRewriteOfGroupFileSize(benchmark::State& state) {
    const int n = int(state.range(0));
    auto group = MakeGroup(RealisticNets(n, 7));
    group->SaveToFile();
    QFile f(WeightDataFolder() + group->FileName());
    f.open(QIODevice::ReadOnly);
    const QByteArray data = f.readAll();
    const QString target = WeightDataFolder() + QStringLiteral("bench-rewrite.xml");
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(platform::WriteFileAtomically(target, data));
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    state.counters["file_bytes"] = double(data.size());
    AddPercentiles(state, ms);
}
BENCHMARK(BM_AtomicRewriteOfGroupFileSize)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);

void BM_EvaluatePreFilter(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool distinct = state.range(1) != 0;
    auto group = MakeGroup(distinct ? DistinctNets(n, 11) : RealisticNets(n, 11));
    TPreFilterResult r;
    for (auto _ : state) {
        group->EvaluatePreFilter(r, Currency::FromGrams(10));
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(distinct ? "distinct nets" : "nets to 0.1 g");
}
BENCHMARK(BM_EvaluatePreFilter)->Args({50000, 0})->Args({50000, 1})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {}, &FinalizeWeightGroups);
}
