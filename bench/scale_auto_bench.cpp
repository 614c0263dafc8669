// comm.protocol "auto": CPU while the port is open on a silent line; the latency from a
// reading's bytes on the pseudo-terminal to the reading on the GUI thread once decided,
// against the floor (a reader blocked in poll() that posts one queued call) in the same run;
// and the time from the scale's first byte to the decision on the GUI thread,
// for each protocol, with the scale sending back to back at the pace of its line:
// - at 9600 and at 1200 bit/s with the port opened at the scale's own line settings;
// - at 1200 bit/s with the port opened at 8N1@9600, so that the nine settings tried before
//   8N1@1200 bring garbled bytes (every byte XOR 0x55: what the pseudo-terminal lets the
//   scale see of the line is its speed and stop bits).
#include "bench_support.h"
#include "scale/scale_source.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Once "auto" has decided, one reading at a time; the floor and the source alternate.
void BM_LatencyOnceDecided(benchmark::State& state) {
    const TScaleProtocol protocol = TScaleProtocol(state.range(0));
    const QByteArray bytes = EncodeScaleWeight(protocol, Currency::FromGrams(1234), true);
    TReadingLatency latency(bytes);
    TBenchPty& sourcePty = latency.sourcePty;
    TScaleSource source;
    bool detected = false;
    QObject::connect(&source, &TScaleSource::ProtocolDetected, &source,
                     [&](const TCommParams&) { detected = true; });
    QObject::connect(&source, &TScaleSource::ReadingReceived, &source,
                     [&](const TScaleReading&) { latency.Heard(); });
    TCommParams p;
    p.Port = sourcePty.path;
    p.Protocol = kAutoScaleProtocol;
    source.Open(p);
    QByteArray run;
    for (int i = 0; i < TScaleDetector::kRun + 1; ++i)
        run += bytes;
    (void)::write(sourcePty.master, run.constData(), size_t(run.size()));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!detected && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!detected) {
        state.SkipWithError("not detected");
        return;
    }
    const std::vector<double> floorUs = latency.Run(state);
    state.SetLabel("auto, decided " + ScaleProtocolName(protocol).toStdString());
}

speed_t Speed(int bps) {
    return bps == 1200 ? B1200 : B9600;
}

// range(0): the protocol; range(1): the scale's speed; range(2): 1 when the port opens at
// 8N1@9600 whatever the scale's speed.
void BM_AutoDetect(benchmark::State& state) {
    const TScaleProtocol protocol = TScaleProtocol(state.range(0));
    const int bps = int(state.range(1));
    const bool search = state.range(2) != 0;
    QByteArray stream;
    for (int i = 0; i < 50; ++i)
        stream += EncodeScaleWeight(protocol, Currency::FromGrams(1234 + i % 3), true);
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / bps); // 10 bits a byte
    std::vector<double> seconds;
    for (auto _ : state) {
        TBenchPty pty;
        ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        TScaleSource source;
        std::atomic<bool> detected{false};
        QObject::connect(&source, &TScaleSource::ProtocolDetected, &source,
                         [&](const TCommParams&) { detected = true; });
        TCommParams p;
        p.Port = pty.path;
        p.Bps = search ? 9600 : bps;
        p.Protocol = kAutoScaleProtocol;
        source.Open(p);
        std::atomic<bool> stop{false};
        Clock::time_point first;
        std::thread scale([&] {
            QByteArray heard;
            bool asked = protocol != TScaleProtocol::Sics;
            auto next = Clock::now();
            bool sent = false;
            for (qsizetype at = 0; !stop; at = (at + 1) % stream.size()) {
                termios t{};
                ::tcgetattr(pty.master, &t);
                const bool matches = ::cfgetospeed(&t) == Speed(bps) && !(t.c_cflag & CSTOPB);
                char in[64];
                ssize_t k;
                while ((k = ::read(pty.master, in, sizeof in)) > 0)
                    if (matches)
                        heard.append(in, k);
                asked = asked || heard.contains("SIR\r\n");
                if (asked) {
                    const char c = matches ? stream[at] : char(stream[at] ^ 0x55);
                    (void)::write(pty.master, &c, 1);
                    if (!sent)
                        first = Clock::now();
                    sent = true;
                }
                next += byteTime;
                std::this_thread::sleep_until(next);
            }
        });
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        QTimer wake;
        wake.start(100); // the deadline is looked at even when nothing comes
        while (!detected && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto end = Clock::now();
        stop = true;
        scale.join();
        if (!detected) {
            state.SkipWithError("not detected");
            break;
        }
        seconds.push_back(std::chrono::duration<double>(end - first).count());
        state.SetIterationTime(seconds.back());
    }
    std::sort(seconds.begin(), seconds.end());
    if (!seconds.empty())
        state.counters["median_s"] = seconds[seconds.size() / 2];
    state.SetLabel(ScaleProtocolName(protocol).toStdString() + " at " + std::to_string(bps) +
                   (search ? ", port opened at 9600" : ", port opened at the scale's speed"));
}

// The port open with "auto" on a silent line: the reader wakes once a second to try the
// next line setting.
void BM_IdleCpu_AutoSilent(benchmark::State& state) {
    TBenchPty pty;
    TScaleSource source;
    TCommParams p;
    p.Port = pty.path;
    p.Protocol = kAutoScaleProtocol;
    source.Open(p);
    MeasureIdleCpu(state);
    state.SetLabel("auto, port open, silent");
}

BENCHMARK(BM_IdleCpu_AutoSilent)->Iterations(1)->UseManualTime();
BENCHMARK(BM_LatencyOnceDecided)
    ->DenseRange(0, 5)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AutoDetect)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {9600, 1200}, {0}})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1200}, {1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {}, {});
}
