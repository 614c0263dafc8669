// Latency of the partitioned weighing workstation: from a scale frame written on the
// pseudo-terminal master to the sorting display repainted (offscreen) with that reading's
// verdict. Two cases: a reading that only moves the marker to another band (no new load),
// and a new bobbin, which is also counted and made durable in the journal before the paint.
#include "scale/comm_utils.h"
#include "sorting/fra_wl_weighting.h"

#include "bench_support.h"
#include "partition_bench_support.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

using TPty = TBenchPty;

// A frame the scale marks stable itself, so each one gives a verdict at once.
void WriteFrame(int fd, double grams) {
    const int count = int(grams * 10 + 0.5);
    auto bcd = [](int v) {
        return uint8_t(((v / 10) << 4) | (v % 10));
    };
    const uint8_t f[6] = {0xFF, 0x42, bcd(count % 100), bcd(count / 100 % 100), bcd(count / 10000),
                          0};
    (void)!::write(fd, f, sizeof f);
}

// newLoads: readings 120 g apart (each a new bobbin); otherwise 40 g apart across a band
// edge (the same bobbin, another verdict).
void BM_FrameToRepaint(benchmark::State& state, bool newLoads) {
    TPty pty;
    TCommParams params;
    params.SetDefaults();
    params.Port = pty.path;
    params.Save();

    SetUpBenchRule();

    QWidget container;
    container.resize(1280, 800);
    auto* frame = new TfraWLWeighting(&container, nullptr);
    container.show();
    frame->show();
    if (!StartBenchSorting(frame)) {
        state.SkipWithError("sorting did not start");
        delete frame;
        return;
    }
    TWLSortingDisplay* display = frame->Display();

    const double low[] = {1560, 1680, 1800, 1620, 1740, 1620};  // gross, 100 g tube
    const double near[] = {1590, 1630, 1590, 1630, 1590, 1630}; // net 1490 / 1530
    const double* weights = newLoads ? low : near;
    std::vector<double> ms;
    size_t i = 0;
    bool lost = false;
    for (auto _ : state) {
        const double gross = weights[i++ % 6];
        const Currency net = Grams(gross - 100);
        QElapsedTimer t;
        t.start();
        WriteFrame(pty.master, gross);
        // The geometry is the one the paint used: it may be laid out anew in that paint.
        while (!(frame->LastNet() == net && display->Overlay().MarkerDrawn &&
                 display->Overlay().MarkerX == display->Geometry().MarkerX(net) &&
                 display->Overlay().Found)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (t.elapsed() > 2000) {
                lost = true;
                break;
            }
        }
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (lost)
            break;
        // Another frame of the same weight must not merge with the next one.
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    if (lost) {
        qWarning("last net %s, marker %d drawn %d found %d",
                 qPrintable(FormatCurrency(frame->LastNet(), 1)), display->Overlay().MarkerX,
                 display->Overlay().MarkerDrawn, display->Overlay().Found);
        state.SkipWithError("the display did not show the reading");
        delete frame;
        return;
    }
    delete frame;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK_CAPTURE(BM_FrameToRepaint, verdict_only, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK_CAPTURE(BM_FrameToRepaint, new_bobbin_journaled, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RunBenchmarks(argc, argv, {}, [] { FinalizeWeightPartitionRules(); });
}
