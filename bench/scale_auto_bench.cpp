// comm.protocol "auto": time from the scale's first byte to the decision on the GUI thread,
// for each protocol, with the scale sending back to back at the pace of its line:
// - at 9600 and at 1200 bit/s with the port opened at the scale's own line settings;
// - at 1200 bit/s with the port opened at 8N1@9600, so that the nine settings tried before
//   8N1@1200 bring garbled bytes (every byte XOR 0x55: what the pseudo-terminal lets the
//   scale see of the line is its speed and stop bits).
#include "bench_support.h"
#include "scale/scale_source.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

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
        while (!detected && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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
