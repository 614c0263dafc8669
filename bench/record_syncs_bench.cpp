// What one bobbin costs the disk and the GUI thread on the three recording paths (warp-yarn
// weighing, warp-yarn sorting, partitioned weighing), counted at the platform seam every
// durable write passes: syncs per bobbin (all threads, and those made on the GUI thread), and
// the GUI thread's longest stall per bobbin, from the settled reading until the bobbin is
// shown, with each sync made to take `sync_ms` at the seam (on the thread that syncs). The
// warp-yarn groups hold `records` already, their side log close to its fold, so that the
// measured bobbins include one (counter "folds"). BM_AppendSyncFloor is the floor: one
// append of 150 bytes and its fdatasync, in the same folder.
//
// The queue's database is unreachable, so the background writer sends nothing and adds no
// syncs of its own; what a drain costs is the writer's matter.
#include "bench_support.h"
#include "config/app_cfg.h"
#include "config/append_log.h"
#include "data/record_journal.h"
#include "data/record_storage.h"
#include "data/recording_step.h"
#include "partition_bench_support.h"
#include "platform/write_faults.h"
#include "scale/comm_utils.h"
#include "scale/scale_frame.h"
#include "sorting/fra_lcy_weight_filtering.h"
#include "sorting/fra_wl_weighting.h"
#include "sorting/wl_weight_partitions.h"
#include "weighing/fra_lcy_weighting.h"
#include "weighing/lcy_weight_group_file.h"
#include "weighing/lcy_weight_groups.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

class TWarpYarnScreen : public TfraLCYWeighting {
public:
    using TfraLCYWeighting::HandleReading;
    using TfraLCYWeighting::TfraLCYWeighting;
};

class TSortingScreen : public TfraLCYWeightFiltering {
public:
    using TfraLCYWeightFiltering::HandleReading;
    using TfraLCYWeightFiltering::TfraLCYWeightFiltering;
};

class TPartitionScreen : public TfraWLWeighting {
public:
    using TfraWLWeighting::HandleReading;
    using TfraWLWeighting::TfraWLWeighting;
};

TScaleReading Reading(int64_t tenths, bool stable) {
    return BenchReading(tenths, stable);
}

// Counts the syncs at the seam and makes each take `delay`.
class TSyncMeter {
public:
    explicit TSyncMeter(std::chrono::milliseconds delay) {
        const Qt::HANDLE gui = QThread::currentThreadId();
        platform::SetWriteFaultHook(
            [this, delay, gui](const QString& path, platform::TWriteStep step) {
                if (step == platform::TWriteStep::Rename && path.endsWith(QStringLiteral(".xml")))
                    ++folds;
                if (step != platform::TWriteStep::Sync)
                    return 0;
                ++all;
                if (QThread::currentThreadId() == gui)
                    ++onGui;
                if (delay.count() > 0)
                    std::this_thread::sleep_for(delay);
                return 0;
            });
    }
    ~TSyncMeter() { platform::SetWriteFaultHook({}); }
    std::atomic<int64_t> all{0};
    std::atomic<int64_t> onGui{0};
    std::atomic<int64_t> folds{0}; // record files rewritten whole
};

using TClock = std::chrono::steady_clock;
double Ms(TClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Hands `settled` to the screen and delivers the storage thread's word until the bobbin is
// stored and shown; returns the longest of the GUI thread's steps in that (the reading's
// handling, the stored record's showing). The repaint that follows is the screen's own cost,
// the same whichever way the record went, and left out.
double gPostMs = 0; // the longest handling of a settled reading so far
template <class TScreen> double RecordOne(TScreen* screen, const TScaleReading& settled) {
    auto t0 = TClock::now();
    screen->HandleReading(settled);
    double longest = Ms(TClock::now() - t0);
    gPostMs = std::max(gPostMs, longest);
    while (!RecordStorage().Settled()) {
        t0 = TClock::now();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        longest = std::max(longest, Ms(TClock::now() - t0));
    }
    QCoreApplication::processEvents();
    return longest;
}

void Report(benchmark::State& state, const TSyncMeter& meter, int64_t bobbins,
            std::vector<double> stalls) {
    std::sort(stalls.begin(), stalls.end());
    state.counters["syncs_per_bobbin"] = double(meter.all) / double(bobbins);
    state.counters["gui_syncs_per_bobbin"] = double(meter.onGui) / double(bobbins);
    state.counters["gui_stall_p50_ms"] = stalls[stalls.size() / 2];
    state.counters["gui_stall_max_ms"] = stalls.back();
    state.counters["reading_max_ms"] = gPostMs;
    state.counters["folds"] = double(meter.folds);
    gPostMs = 0;
}

// The benchmark's bobbins, each brought onto the scale by `next` (not measured), which returns
// its settled reading; `recorded` counts the screen's records.
template <class TScreen>
void MeasureBobbins(benchmark::State& state, TScreen* screen,
                    const std::function<TScaleReading()>& next,
                    const std::function<int()>& recorded) {
    const int before = recorded();
    std::vector<double> stalls;
    TSyncMeter meter{std::chrono::milliseconds(state.range(0))};
    for (auto _ : state) {
        state.PauseTiming();
        const TScaleReading settled = next();
        state.ResumeTiming();
        stalls.push_back(RecordOne(screen, settled));
    }
    const int64_t bobbins = recorded() - before;
    if (bobbins != int64_t(state.iterations()))
        state.SkipWithError("not every bobbin was recorded");
    else
        Report(state, meter, bobbins, stalls);
}

// The benchmarks' group: `records` in its file, and a side log of records that ends
// `toFold` bytes short of its fold, each record's row marked as queued.
QString WriteGroup(int records = 0, int64_t toFold = -1) {
    const QString name = QStringLiteral("W20240506T080000_B_S捻");
    const QString path = WeightDataFolder() + name + QStringLiteral(".xml");
    QFile::remove(TAppendLog::SideLogOf(path));
    TLCYWeightRec rec;
    rec.RecTime = QDateTime(QDate(2024, 5, 6), QTime(8, 0));
    rec.MachineNum = QStringLiteral("BF201");
    rec.ProductDate = QDate(2024, 5, 5);
    rec.TubeWeight = Currency::FromGrams(85);
    rec.Weighter = QStringLiteral("张伟");
    std::mt19937 rng(7);
    std::normal_distribution<double> dist(1775.0, 9.0);
    auto next = [&] {
        rec.GrossWeight = Currency::FromGrams(85) + Currency::FromGrams(int64_t(dist(rng)));
        return GroupItemXml(rec);
    };
    QByteArray data =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LCY_WEIGHT_GROUP DESC=\"\"><GROUP "
        "GROUP_NAME=\"" +
        name.toUtf8() +
        "\" CREATE_TIME=\"2024-05-06 08:00:00\"/><PRODUCT CY_NO=\"B\" CY_DIR=\"S\" "
        "NET_WEIGHT_LOW_LIMIT=\"1000.0\"/><WEIGHTS>\n";
    for (int i = 0; i < records; ++i)
        data += next();
    data += "</WEIGHTS></LCY_WEIGHT_GROUP>\n";
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(data);
    f.close();
    if (toFold >= 0) {
        TAppendLog log(TAppendLog::SideLogOf(path));
        log.Open(TLogBase::Of(data));
        for (int seq = 0; log.Size() < TLCYWeightGroup::kCompactLogBytes - toFold; ++seq) {
            log.Append(next(), false);
            log.Append(QueuedMarkXml(seq), false);
        }
        log.Sync();
    }
    QFile index(WeightDataFolder() + QStringLiteral("group_list.txt"));
    index.open(QIODevice::WriteOnly | QIODevice::Truncate);
    index.write((name + u'=' + name + QStringLiteral(".xml\r\n")).toUtf8());
    return name;
}

// MeasureBobbins with bobbins of about 1860.6 g gross, each put on an emptied scale and passing
// an unsettled reading first.
template <class TScreen>
void MeasureRandomBobbins(benchmark::State& state, TScreen* screen,
                          const std::function<int()>& recorded) {
    std::mt19937 rng(5);
    std::normal_distribution<double> dist(18606.0, 90.0); // tenths of a gram, gross
    MeasureBobbins(
        state, screen,
        [&] {
            screen->HandleReading(Reading(0, true));
            const int64_t gross = int64_t(dist(rng));
            screen->HandleReading(Reading(gross + 25, false));
            return Reading(gross, true);
        },
        recorded);
}

// The screen shown in `container` at the size of the field's displays, on its data.
template <class TScreen> TScreen* ShownScreen(QWidget& container) {
    auto* screen = new TScreen(&container, nullptr);
    container.resize(1200, 720);
    container.show();
    screen->RefreshData();
    return screen;
}

void SetField(QWidget* screen, const char* name, const QString& text) {
    screen->findChild<QLineEdit*>(QLatin1StringView(name))->setText(text);
}

// A warp-yarn screen weighing on machine 201.
TWarpYarnScreen* WeighingWarpYarn(QWidget& container) {
    auto* screen = ShownScreen<TWarpYarnScreen>(container);
    SetField(screen, "leMachineNum", QStringLiteral("201"));
    SetField(screen, "leTubeW", QStringLiteral("85.6"));
    SetField(screen, "leWeighter", QStringLiteral("张伟"));
    screen->SetWeighing(true);
    return screen;
}

// Warp-yarn weighing: every bobbin a record in the group's side log and a queued row; the
// proposed window moves with many of them (its entry and the definition's upload too).
void BM_WarpYarnBobbin(benchmark::State& state) {
    FinalizeWeightGroups();
    WriteGroup(int(state.range(1)), 20000);
    RestartWriter();
    QWidget container;
    TWarpYarnScreen* screen = WeighingWarpYarn(container);
    screen->HandleReading(Reading(0, true));
    // The first bobbin writes the group file whole and lays the screen out: not measured.
    RecordOne(screen, Reading(18606, true));
    MeasureRandomBobbins(state, screen, [&] { return screen->CurrentGroup()->Count(); });
    delete screen;
}
BENCHMARK(BM_WarpYarnBobbin)
    ->ArgNames({"sync_ms", "records"})
    ->ArgsProduct({{0, 20}, {1000, 100000}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Warp-yarn weighing with two bobbins on their way at once: the second is put on while the
// first is still being stored; the stall is the longest GUI step of the pair.
void BM_WarpYarnTwoInFlight(benchmark::State& state) {
    FinalizeWeightGroups();
    WriteGroup(1000);
    RestartWriter();
    QWidget container;
    TWarpYarnScreen* screen = WeighingWarpYarn(container);
    screen->HandleReading(Reading(0, true));
    RecordOne(screen, Reading(18606, true));
    const int before = screen->CurrentGroup()->Count();
    std::vector<double> stalls;
    TSyncMeter meter{std::chrono::milliseconds(state.range(0))};
    for (auto _ : state) {
        double longest = 0;
        for (const int64_t gross : {18606, 18706}) {
            screen->HandleReading(Reading(0, true));
            screen->HandleReading(Reading(gross + 25, false));
            const auto t0 = TClock::now();
            screen->HandleReading(Reading(gross, true));
            longest = std::max(longest, Ms(TClock::now() - t0));
        }
        while (!RecordStorage().Settled()) {
            const auto t0 = TClock::now();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            longest = std::max(longest, Ms(TClock::now() - t0));
        }
        QCoreApplication::processEvents();
        stalls.push_back(longest);
    }
    const int64_t bobbins = screen->CurrentGroup()->Count() - before;
    if (bobbins != 2 * int64_t(state.iterations()))
        state.SkipWithError("not every bobbin was recorded");
    else
        Report(state, meter, bobbins, stalls);
    delete screen;
}
BENCHMARK(BM_WarpYarnTwoInFlight)
    ->ArgName("sync_ms")
    ->Arg(200)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Warp-yarn sorting: every passed bobbin one more in the group's picked count.
void BM_SortingBobbin(benchmark::State& state) {
    FinalizeWeightGroups();
    WriteGroup(int(state.range(1)), 6000);
    RestartWriter();
    QWidget container;
    auto* screen = ShownScreen<TSortingScreen>(container);
    SetField(screen, "leFilterMin", QStringLiteral("1000"));
    SetField(screen, "leFilterMax", QStringLiteral("3000"));
    SetField(screen, "leTubeW", QStringLiteral("85.6"));
    screen->SetSorting(true);
    if (!screen->Sorting() || !screen->SelectedGroup()) {
        state.SkipWithError("sorting did not start");
        delete screen;
        return;
    }
    screen->HandleReading(Reading(0, true));
    RecordOne(screen, Reading(18606, true));
    MeasureRandomBobbins(state, screen,
                         [&] { return int(screen->SelectedGroup()->NbOfFiltered()); });
    delete screen;
}
BENCHMARK(BM_SortingBobbin)
    ->ArgNames({"sync_ms", "records"})
    ->ArgsProduct({{0, 20}, {1000, 100000}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// A group of `records` written afresh, with the writer restarted; none: the bench is skipped.
TLCYWeightGroup* FreshGroup(benchmark::State& state) {
    FinalizeWeightGroups();
    const QString name = WriteGroup(int(state.range(0)));
    RestartWriter();
    TLCYWeightGroup* group = WeightGroups().Find(name);
    if (!group)
        state.SkipWithError("no group");
    return group;
}

TLCYWeightRec GroupBobbin() {
    TLCYWeightRec rec;
    rec.RecTime = QDateTime(QDate(2024, 5, 6), QTime(9, 0));
    rec.MachineNum = QStringLiteral("BF201");
    rec.ProductDate = QDate(2024, 5, 5);
    rec.TubeWeight = Currency::FromGrams(85);
    rec.GrossWeight = Currency::FromGrams(1860);
    rec.Weighter = QStringLiteral("张伟");
    return rec;
}

// Sleeps in the event loop, as the GUI thread of the program does, until the storage thread's
// word has set `told`; then until the storage thread is idle. (Polling its state meanwhile
// would contend for its lock and slow it down.)
void WaitUntilTold(const bool& told) {
    while (!told)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    while (!RecordStorage().Settled())
        QThread::yieldCurrentThread();
}

// Times `one` (a bobbin recorded until the storage thread has settled) once per iteration.
void TimeOneBobbin(benchmark::State& state, const std::function<void()>& one) {
    one(); // the side log written afresh: a start's cost
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = TClock::now();
        one();
        ms.push_back(Ms(TClock::now() - t0));
    }
    AddPercentiles(state, ms);
}

// The recording step alone, without a screen: one bobbin's job (record synced, row queued)
// handed over and heard back, into a group of `records`.
void BM_RecordingStepBobbin(benchmark::State& state) {
    struct TQuiet : TRecordingScreen {
        bool told = false;
        void BobbinRecorded(const TBobbinOutcome&) override { told = true; }
        void BobbinNotRecorded(const TBobbinOutcome&) override { told = true; }
        void TellRecordingFailure(const QString&) override {}
    } screen;
    TLCYWeightGroup* group = FreshGroup(state);
    if (!group)
        return;
    QObject context;
    TRecordingStep step(screen, &context, {});
    const TLCYWeightRec rec = GroupBobbin();
    auto one = [&] {
        screen.told = false;
        step.NewLoad();
        step.Record([&] { return group->RecordJob(rec); });
        WaitUntilTold(screen.told);
    };
    TimeOneBobbin(state, one);
}
BENCHMARK(BM_RecordingStepBobbin)->Arg(1000)->Iterations(400)->Unit(benchmark::kMillisecond);

// The same bobbin handed to the group's older store (one job for the record and its row, the
// screen told through a callback), measured the same way: what the recording step may cost
// beside it.
void BM_StoreRecordLaterBobbin(benchmark::State& state) {
    TLCYWeightGroup* group = FreshGroup(state);
    if (!group)
        return;
    QObject context;
    const TLCYWeightRec rec = GroupBobbin();
    auto one = [&] {
        bool done = false;
        group->StoreRecordLater(rec, &context, [&](int, const QString&) { done = true; });
        WaitUntilTold(done);
    };
    TimeOneBobbin(state, one);
}
BENCHMARK(BM_StoreRecordLaterBobbin)->Arg(1000)->Iterations(400)->Unit(benchmark::kMillisecond);

// The floor of a bobbin's recording: 150 bytes appended and made durable, in the folder the
// records go to.
void BM_AppendSyncFloor(benchmark::State& state) {
    const QByteArray path = QFile::encodeName(WeightDataFolder() + QStringLiteral("floor.bin"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
    const QByteArray entry(150, 'x');
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = TClock::now();
        if (::write(fd, entry.constData(), size_t(entry.size())) != entry.size() ||
            ::fdatasync(fd) != 0)
            state.SkipWithError("write failed");
        ms.push_back(Ms(TClock::now() - t0));
    }
    AddPercentiles(state, ms);
    ::close(fd);
    ::unlink(path.constData());
}
BENCHMARK(BM_AppendSyncFloor)->Iterations(400)->Unit(benchmark::kMillisecond);

// Partitioned weighing: every bobbin a record in the journal's side log, a queued row and
// its band's counter.
void BM_PartitionedBobbin(benchmark::State& state) {
    RestartWriter();
    SetUpBenchRule();
    WeightPartitionRules().SaveToFile();
    QWidget container;
    container.resize(1280, 800);
    auto* screen = new TPartitionScreen(&container, nullptr);
    container.show();
    if (!StartBenchSorting(screen)) {
        state.SkipWithError("sorting did not start");
        delete screen;
        return;
    }
    // The first bobbins create the files (the journal's and the queue's side logs): a start's
    // cost, not a bobbin's, and not measured.
    for (int warm = 0; warm < 3; ++warm) {
        RecordOne(screen, Reading(16200, true));
        screen->HandleReading(Reading(0, true));
    }
    const int64_t gross[] = {15600, 16800, 18000, 16200, 17400, 16200}; // tenths, 100 g tube
    size_t i = 0;
    MeasureBobbins(
        state, screen,
        [&] {
            screen->HandleReading(Reading(0, true));
            return Reading(gross[i++ % 6], true);
        },
        [&] { return screen->Journal()->Count(); });
    delete screen;
}
BENCHMARK(BM_PartitionedBobbin)
    ->ArgName("sync_ms")
    ->Arg(0)
    ->Arg(20)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RunBenchmarks(argc, argv, {}, [] {
        FinalizeWeightGroups();
        FinalizeWeightPartitionRules();
    });
}
