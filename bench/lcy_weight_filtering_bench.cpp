// The sorting workstation's figure: from a scale frame written on the pseudo-terminal
// master to the verdict label painted with the new verdict, on the running frame (real
// port, reader thread, decoder, judging, offscreen painting). The scale link's own part,
// byte to data handler, is comm_port_bench's BM_Latency_TCommPort.
#include "bench_support.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "scale/comm_utils.h"
#include "sorting/fra_lcy_weight_filtering.h"
#include "weighing/lcy_weight_group.h"
#include "weighing/lcy_weight_groups.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Two stable loads 10 g apart (1,150.0 and 1,160.0 g): each frame changes the verdict's
// text, so each one is painted, and neither is a new load after the first.
const unsigned char kFrames[2][6] = {{0xFF, 0x42, 0x00, 0x15, 0x01, 0x00},
                                     {0xFF, 0x42, 0x00, 0x16, 0x01, 0x00}};

class TPaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

void BM_ByteToVerdictPainted(benchmark::State& state) {
    int master = -1, slave = -1;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    ::close(slave);
    TCommParams params;
    params.SetDefaults();
    params.Port = QString::fromLocal8Bit(name);
    params.Save();

    static bool grouped = false; // once for all repetitions
    if (!std::exchange(grouped, true)) {
        auto group = std::make_unique<TLCYWeightGroup>();
        group->SetCyNo(QStringLiteral("BENCH1"));
        group->SetCyDir(QStringLiteral("S"));
        group->SetFilterWindow(Currency::FromGrams(1000), Currency::FromGrams(1100));
        group->SaveToFile();
        WeightGroups().Add(std::move(group));
    }

    QWidget window;
    window.resize(1280, 800);
    auto* frame =
        static_cast<TfraLCYWeightFiltering*>(TfraLCYWeightFiltering::GetInstance(&window, nullptr));
    window.show();
    frame->SetState(1); // opens the port, lists the group
    frame->findChild<QLineEdit*>(QStringLiteral("leTubeW"))->setText(QStringLiteral("100"));
    frame->SetSorting(true);
    auto* verdict = frame->findChild<QLabel*>(QStringLiteral("lbNetWeight"));
    TPaintWatch watch;
    verdict->installEventFilter(&watch);
    if (!frame->Sorting() || frame->ScalePort()->State() != csOpened) {
        state.SkipWithError("sorting did not start on the pseudo-terminal");
        ::close(master);
        return;
    }
    QCoreApplication::processEvents();

    std::vector<double> samples;
    size_t i = 0;
    for (auto _ : state) {
        const QString before = verdict->text();
        watch.painted = false;
        const auto start = Clock::now();
        if (::write(master, kFrames[i++ % 2], 6) != 6)
            state.SkipWithError("write failed");
        while (!(watch.painted && verdict->text() != before))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto end = Clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["p50_us"] = Percentile(samples, 0.50);
    state.counters["p99_us"] = Percentile(samples, 0.99);
    state.counters["max_us"] = Percentile(samples, 1.0);
    frame->SetState(0);
    delete frame;
    ::close(master);
}
BENCHMARK(BM_ByteToVerdictPainted)->Iterations(500)->Repetitions(3)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RunBenchmarks(argc, argv, {}, &FinalizeWeightGroups);
}
