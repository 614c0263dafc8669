// Cost of journaling one bobbin of the partitioned weighing as the journal grows (the
// record appended and synced in the side log, its row queued for the database), beside the
// floor of one plain synced append of the same size; and the cost of loading a journal.
//
// The queue's database is unreachable here; the writer is restarted with an empty queue
// every few hundred records so that the queue file stays small.
#include "config/app_cfg.h"
#include "data/background_db.h"
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_journal_file.h"
#include "sorting/wl_weight_partitions.h"

#include "bench_support.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kRule = QStringLiteral("维络1");

TWeightRec Rec(int i) {
    TWeightRec r;
    r.RuleName = kRule;
    r.CyClass = i % 2 ? QStringLiteral("B") : QStringLiteral("A");
    r.ProductMachine = QStringLiteral("12");
    r.ProductDate = QDate(2024, 5, 5);
    r.GrossW = Currency::FromRaw(1500 * Currency::kScale + (i % 300) * 1000);
    r.TareW = Currency::FromGrams(35);
    r.WeighingTime = QDateTime(QDate(2024, 5, 6), QTime(10, 11, 12)).addSecs(i);
    r.Weighter = QStringLiteral("张三");
    return r;
}

QString JournalFile(int n) {
    return TAppConfig::ProgramConfigDir() + QStringLiteral("bench-%1.xml").arg(n);
}

// A journal file of n records, written once per size.
void MakeJournal(int n) {
    const QString path = JournalFile(n);
    if (QFile::exists(path))
        return;
    TWeightRecSet journal(path);
    for (int i = 0; i < n; ++i)
        journal.AddRecord(Rec(i));
    journal.SaveToFile();
}

double Ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Second argument 1: the record's rule is known, so its insert is queued as well (the
// queue's own cost); 0: the journal alone.
void BM_AddAndInsert(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool queued = state.range(1) != 0;
    MakeJournal(n);
    RestartWriter();
    auto journal = std::make_unique<TWeightRecSet>(JournalFile(n));
    int sinceRestart = 0;
    std::vector<double> ms;
    int i = n;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        TWeightRec rec = Rec(i++);
        if (!queued)
            rec.RuleName = QStringLiteral("not in the list");
        journal->AddAndInsert(rec);
        ms.push_back(Ms(t0));
        if (++sinceRestart == 200) {
            state.PauseTiming();
            RestartWriter();
            sinceRestart = 0;
            state.ResumeTiming();
        }
    }
    state.counters["records"] = double(journal->Count());
    AddPercentiles(state, ms);
    journal.reset();
    QFile::remove(JournalFile(n)); // it grew; the next run starts from n again
}
BENCHMARK(BM_AddAndInsert)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// The floor: one record-sized write appended to a file and fsynced, nothing else.
void BM_PlainAppendFsync(benchmark::State& state) {
    const QByteArray entry = JournalRecordXml(Rec(1));
    const QString path = TAppConfig::ProgramConfigDir() + QStringLiteral("bench-floor.bin");
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(::write(fd, entry.constData(), size_t(entry.size())));
        benchmark::DoNotOptimize(::fsync(fd));
        ms.push_back(Ms(t0));
    }
    ::close(fd);
    state.counters["entry_bytes"] = double(entry.size());
    AddPercentiles(state, ms);
}
BENCHMARK(BM_PlainAppendFsync)->Unit(benchmark::kMillisecond);

void BM_LoadJournal(benchmark::State& state) {
    const int n = int(state.range(0));
    MakeJournal(n);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto journal = std::make_unique<TWeightRecSet>(JournalFile(n));
        ms.push_back(Ms(t0));
        state.PauseTiming();
        journal.reset(); // the clean end rewrites the file: not part of loading
        state.ResumeTiming();
    }
    state.counters["file_bytes"] = double(QFile(JournalFile(n)).size());
    AddPercentiles(state, ms);
}
BENCHMARK(BM_LoadJournal)->Arg(100000)->Unit(benchmark::kMillisecond);

// Reading alone, as the field tool does: no side log opened, nothing written.
void BM_ReadRecords(benchmark::State& state) {
    const int n = int(state.range(0));
    MakeJournal(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(TWeightRecSet::ReadRecords(JournalFile(n)));
}
BENCHMARK(BM_ReadRecords)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv,
        [] {
            // The records' rule is known, so every record can queue its insert.
            TWLWeightPartitionRule* rule = WeightPartitionRules().CreateRule(kRule);
            rule->CyNoA = QStringLiteral("L1");
            rule->CyNoB = QStringLiteral("L2");
        },
        &FinalizeWeightPartitionRules);
}
