// The scale source's figures, for each protocol:
// - latency from a reading's bytes written on the pseudo-terminal master to the reading
//   delivered on the GUI thread, against the floor measured in the same run: a reader
//   blocked in poll() that posts one queued call to the GUI thread;
// - a GUI thread busy for 200 ms while ten bobbins pass and the cable is pulled at the end:
//   settled loads and state changes lost (must be 0), and how much the reader decoded while
//   the GUI thread stood still;
// - CPU of the process with the port open and silent.
#include "bench_support.h"
#include "scale/scale_source.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using TPty = TBenchPty;

TScaleProtocol ProtocolOf(const benchmark::State& state) {
    return TScaleProtocol(state.range(0));
}

std::unique_ptr<TScaleSource> OpenSource(const TPty& pty, TScaleProtocol protocol) {
    auto source = std::make_unique<TScaleSource>();
    TCommParams p;
    p.Port = pty.path;
    p.Protocol = ScaleProtocolName(protocol);
    source->Open(p);
    return source;
}

// The floor and the source side by side, each on its own pseudo-terminal, one sample of
// each per iteration, so that both see the same load of the machine.
void BM_Latency(benchmark::State& state) {
    const TScaleProtocol protocol = ProtocolOf(state);
    const QByteArray bytes = EncodeScaleWeight(protocol, Currency::FromGrams(1234), true);
    TReadingLatency latency(bytes);
    TBenchPty& sourcePty = latency.sourcePty;
    auto source = OpenSource(sourcePty, protocol);
    QObject::connect(source.get(), &TScaleSource::ReadingReceived, source.get(),
                     [&](const TScaleReading&) { latency.Heard(); });
    QCoreApplication::processEvents();
    const std::vector<double> floorUs = latency.Run(state);
    state.counters["floor_p50_us"] = Percentile(floorUs, 0.50);
    state.SetLabel(ScaleProtocolName(protocol).toStdString());
}

// Ten bobbins (moving, then at rest; taken off, at rest) written while the GUI thread is
// busy for 200 ms; the cable is pulled at the end of that time.
void BM_BusyGui200ms(benchmark::State& state) {
    const TScaleProtocol protocol = ProtocolOf(state);
    auto w = [&](int64_t g, bool stable) {
        return EncodeScaleWeight(protocol, Currency::FromGrams(g), stable);
    };
    for (auto _ : state) {
        TPty pty;
        auto source = std::make_unique<TScaleSource>();
        int64_t loads = 0, states = 0, readings = 0;
        QObject::connect(source.get(), &TScaleSource::ReadingReceived, source.get(),
                         [&](const TScaleReading& r) {
                             ++readings;
                             loads += IsNewLoad(r);
                         });
        QObject::connect(source.get(), &TScaleSource::StateChanged, source.get(),
                         [&](TCommPort*) { ++states; });
        TCommParams params;
        params.Port = pty.path;
        params.Protocol = ScaleProtocolName(protocol);
        source->Open(params);
        QCoreApplication::processEvents();
        std::vector<QByteArray> bobbins;
        for (int i = 0; i < 10; ++i) {
            QByteArray b = w(1000 + 37 * i + 4, false) + w(1000 + 37 * i + 1, false);
            for (int k = 0; k < 6; ++k)
                b += w(1000 + 37 * i, true);
            b += w(3, false) + w(1, false);
            for (int k = 0; k < 6; ++k)
                b += w(0, true);
            bobbins.push_back(b);
        }
        QByteArray seed;
        for (int k = 0; k < 4; ++k)
            seed += w(0, true);
        const auto start = Clock::now();
        std::thread scale([&] {
            (void)::write(pty.master, seed.constData(), size_t(seed.size()));
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(15 * (i + 1)));
                (void)::write(pty.master, bobbins[size_t(i)].constData(),
                              size_t(bobbins[size_t(i)].size()));
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(180));
            ::close(pty.master);
            pty.master = -1;
        });
        // The GUI thread busy: no events served for 200 ms.
        while (Clock::now() - start < std::chrono::milliseconds(200)) {
        }
        const int64_t decodedWhileBusy = source->Decoded();
        const int64_t loadsWhileBusy = source->NewLoadsDecoded();
        const bool failedWhileBusy = source->Port()->State() == csReadFailed;
        scale.join();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while ((states < 2 || loads < 20) && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        state.counters["loads_sent"] = 20;
        state.counters["loads_lost"] = double(20 - loads);
        state.counters["states_lost"] = double(2 - states); // opened, read failed
        state.counters["decoded_while_busy"] = double(decodedWhileBusy);
        state.counters["loads_decoded_while_busy"] = double(loadsWhileBusy);
        state.counters["failure_seen_while_busy"] = failedWhileBusy;
        state.counters["readings_delivered"] = double(readings);
        state.counters["coalesced"] = double(source->Coalesced());
        source.reset();
    }
    state.SetLabel(ScaleProtocolName(protocol).toStdString());
}

void BM_IdleCpu_ScaleSource(benchmark::State& state) {
    TPty pty;
    auto source = OpenSource(pty, ProtocolOf(state));
    MeasureIdleCpu(state);
    state.SetLabel(ScaleProtocolName(ProtocolOf(state)).toStdString() + ", port open, silent");
}

// A port that asks its scale every poll_ms (range(0)) and gets no answer: the reader wakes
// for each question and for nothing else.
void BM_IdleCpu_PolledPort(benchmark::State& state) {
    TPty pty;
    auto source = std::make_unique<TScaleSource>();
    TCommParams p;
    p.Port = pty.path;
    p.Protocol = QStringLiteral("print");
    p.Poll = QStringLiteral("W");
    p.PollMs = int32_t(state.range(0));
    source->Open(p);
    MeasureIdleCpu(state);
    state.SetLabel("print, polled every " + std::to_string(state.range(0)) + " ms, no answer");
}

BENCHMARK(BM_IdleCpu_PolledPort)->Arg(20)->Arg(200)->Arg(500)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Latency)
    ->DenseRange(0, 5)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusyGui200ms)->DenseRange(0, 5)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu_ScaleSource)->DenseRange(0, 5)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {}, {});
}
