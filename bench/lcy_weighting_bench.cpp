// The weighing screen's two figures, offscreen: one bobbin into a group of 10 000 records
// (from the decoded reading to the grid row, the counter, the proposed window and the
// histogram), with AddRecord alone as its floor; and selecting a group of 50 000 records
// (load, grid, proposed window, histogram).
//
// The queue's database is unreachable (as on a workstation whose server is down); the
// writer is restarted with an empty queue every few hundred records so that the queue file
// stays small, as it does while the database drains it.
#include "bench_support.h"
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "scale/scale_frame.h"
#include "weighing/fra_lcy_weighting.h"
#include "weighing/lcy_weight_groups.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include <time.h>

namespace {

class TBenchFrame : public TfraLCYWeighting {
public:
    using TfraLCYWeighting::HandleReading;
    using TfraLCYWeighting::TfraLCYWeighting;
};

// A group file of n bobbins (normal nets around 1775 g, to 0.1 g) and its index line.
QString WriteGroup(int n) {
    const QString name = QStringLiteral("W20240506T080000_B%1_S捻").arg(n);
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LCY_WEIGHT_GROUP DESC=\"\">"
        "<GROUP GROUP_NAME=\"" +
        name.toUtf8() +
        "\" CREATE_TIME=\"2024-05-06 08:00:00\"/>"
        "<PRODUCT CY_NO=\"B\" CY_DIR=\"S\" NET_WEIGHT_LOW_LIMIT=\"1000.0\"/><WEIGHTS>\n";
    std::mt19937 rng{uint32_t(n)};
    std::normal_distribution<double> dist(1775.0, 9.0);
    for (int i = 0; i < n; ++i)
        xml += QStringLiteral("<ITEM REC_TIME=\"2024-05-06 10:11:12\" MACHINE_NUM=\"BF201\" "
                              "PRODUCT_DATE=\"2024-05-05\" GROSS_WEIGHT=\"%1\" "
                              "TUBE_WEIGHT=\"85.6\" WEIGHTER=\"张伟\"/>\n")
                   .arg(dist(rng) + 85.6, 0, 'f', 1)
                   .toUtf8();
    xml += "</WEIGHTS></LCY_WEIGHT_GROUP>\n";
    QFile f(WeightDataFolder() + name + QStringLiteral(".xml"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(xml);
    QFile index(WeightDataFolder() + QStringLiteral("group_list.txt"));
    index.open(QIODevice::WriteOnly | QIODevice::Truncate);
    index.write((name + u'=' + name + QStringLiteral(".xml\r\n")).toUtf8());
    return name;
}

TScaleReading Reading(int64_t tenths, bool stable) {
    return BenchReading(tenths, stable);
}

double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct TScreen {
    QWidget container;
    TBenchFrame* frame;
    TScreen() : frame(new TBenchFrame(&container, nullptr)) {
        container.resize(1200, 720);
        frame->show();
        container.show();
    }
};

// Counts the records added and restarts the writer every 200 of them.
class TQueueKeeper {
public:
    void Added() {
        if (++added_ == 200) {
            RestartWriter();
            added_ = 0;
        }
    }

private:
    int added_ = 0;
};

// The screen weighing into a group of n bobbins, its entries made, and the bobbins that come
// to it (gross weights around 1860.6 g). Each measured bobbin is deleted again, so that the
// group stays at n records.
class TBobbinBench {
public:
    explicit TBobbinBench(int n) {
        FinalizeWeightGroups();
        WriteGroup(n);
        RestartWriter();
        screen_ = std::make_unique<TScreen>();
        frame = screen_->frame;
        frame->RefreshData();
        frame->findChild<QLineEdit*>(QStringLiteral("leMachineNum"))
            ->setText(QStringLiteral("201"));
        frame->findChild<QLineEdit*>(QStringLiteral("leTubeW"))->setText(QStringLiteral("85.6"));
        frame->findChild<QLineEdit*>(QStringLiteral("leWeighter"))->setText(QStringLiteral("张伟"));
        frame->SetWeighing(true);
        frame->HandleReading(Reading(0, true));
    }
    // The last bobbin taken off and the next one put on, still moving; returns the reading
    // it settles with, the one measured.
    TScaleReading Bring() {
        frame->HandleReading(Reading(0, true));
        const int64_t gross = int64_t(dist_(rng_));
        frame->HandleReading(Reading(gross + 25, false));
        QCoreApplication::processEvents();
        return Reading(gross, true);
    }
    // Back to n records.
    void Forget() {
        frame->CurrentGroup()->DeleteLast();
        queue_.Added();
    }

    TBenchFrame* frame = nullptr;

private:
    std::unique_ptr<TScreen> screen_;
    std::mt19937 rng_{5};
    std::normal_distribution<double> dist_{18606.0, 90.0}; // tenths of a gram, gross
    TQueueKeeper queue_;
};

void BM_BobbinOnScreen(benchmark::State& state) {
    TBobbinBench bench(int(state.range(0)));
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        const TScaleReading settled = bench.Bring();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        bench.frame->HandleReading(settled);
        ms.push_back(MsSince(t0));
        state.PauseTiming();
        bench.Forget();
        state.ResumeTiming();
    }
    state.counters["records"] = double(bench.frame->CurrentGroup()->Count());
    AddPercentiles(state, ms);
}
BENCHMARK(BM_BobbinOnScreen)->Arg(10000)->Unit(benchmark::kMillisecond);

double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// What one bobbin costs the GUI thread as the group grows, from the settled reading to the
// bobbin on screen: the reading handled, then the storage thread's answer (grid row, counter,
// proposed window, statistics and histogram) and the paint. CPU of the GUI thread alone, so
// the sync on the storage thread and the wait for it are left out; cpu_ms counts everything
// the GUI thread did for the bobbin, handle_ms the reading's handling as a stall.
void BM_BobbinGuiCpu(benchmark::State& state) {
    TBobbinBench bench(int(state.range(0)));
    TBenchFrame* f = bench.frame;
    std::vector<double> cpu, handle;
    for (auto _ : state) {
        state.PauseTiming();
        const TScaleReading settled = bench.Bring();
        const int before = f->CurrentGroup()->Count();
        state.ResumeTiming();
        const double c0 = ThreadCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        f->HandleReading(settled);
        handle.push_back(MsSince(t0));
        while (f->CurrentGroup()->Count() == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(); // the paint
        cpu.push_back(ThreadCpuMs() - c0);
        state.PauseTiming();
        bench.Forget();
        state.ResumeTiming();
    }
    state.counters["records"] = double(f->CurrentGroup()->Count());
    std::sort(cpu.begin(), cpu.end());
    std::sort(handle.begin(), handle.end());
    if (!cpu.empty()) {
        state.counters["cpu_ms"] = cpu[cpu.size() / 2];
        state.counters["cpu_p90_ms"] = cpu[cpu.size() * 9 / 10];
        state.counters["handle_ms"] = handle[handle.size() / 2];
    }
}
BENCHMARK(BM_BobbinGuiCpu)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

// The floor: the group's own AddRecord (file rewritten, row queued) at the same size.
void BM_AddRecordAlone(benchmark::State& state) {
    FinalizeWeightGroups();
    const QString name = WriteGroup(int(state.range(0)));
    RestartWriter();
    TLCYWeightGroup* g = WeightGroups().Find(name);
    TLCYWeightRec rec = g->GetRecord(0);
    std::vector<double> ms;
    TQueueKeeper queue;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        g->AddRecord(rec);
        ms.push_back(MsSince(t0));
        state.PauseTiming();
        g->DeleteLast();
        queue.Added();
        state.ResumeTiming();
    }
    AddPercentiles(state, ms);
}
BENCHMARK(BM_AddRecordAlone)->Arg(10000)->Unit(benchmark::kMillisecond);

// Selecting a group that is not loaded yet: the file read, the grid, the window, the
// histogram (the frame's activation selects the first group of the list).
void BM_SelectGroup(benchmark::State& state) {
    FinalizeWeightGroups();
    WriteGroup(int(state.range(0)));
    TScreen screen;
    screen.frame->RefreshData(); // the window is stored once
    std::vector<double> ms;
    const bool load = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (load) {
            FinalizeWeightGroups(); // forget the loaded group
            WeightGroups();
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        screen.frame->RefreshData();
        ms.push_back(MsSince(t0));
    }
    state.counters["records"] = double(screen.frame->CurrentGroup()->Count());
    state.SetLabel(load ? "file read" : "already loaded");
    AddPercentiles(state, ms);
}
BENCHMARK(BM_SelectGroup)
    ->Args({50000, 1})
    ->Args({50000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// Reading the group file alone, the part of the selection that belongs to the group.
void BM_LoadGroupFile(benchmark::State& state) {
    const QString name = WriteGroup(int(state.range(0)));
    for (auto _ : state) {
        TLCYWeightGroup g;
        g.LoadFromFile(WeightDataFolder() + name + QStringLiteral(".xml"));
        benchmark::DoNotOptimize(g.Count());
    }
}
BENCHMARK(BM_LoadGroupFile)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(15);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RunBenchmarks(argc, argv, {}, &FinalizeWeightGroups);
}
