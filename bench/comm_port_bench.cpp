// The scale link's figures: time from a frame written on the pseudo-terminal master to the
// data handler running on the GUI thread, and the CPU a port costs while nothing arrives.
// Each is measured for TCommPort and, in the same run, for a baseline reader that waits a
// fixed 10 ms per read and sleeps 1 ms per cycle.
#include "bench_support.h"
#include "scale/comm_port.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const unsigned char kFrame[6] = {0xFF, 0x02, 0x34, 0x12, 0x00, 0x00};

using TPty = TBenchPty;

// The reader as first designed: every cycle a read that waits 10 ms (a total timeout, so it
// returns early only when the buffer fills), then a synchronous hand-over, then 1 ms sleep.
class TPollingReader : public QObject {
public:
    explicit TPollingReader(std::function<void(TPollingReader*)> onData)
        : onData_(std::move(onData)) {
        thread_ = QThread::create([this] { Execute(); });
        thread_->start();
    }
    ~TPollingReader() override {
        stop_ = true;
        while (!thread_->wait(QDeadlineTimer(5)))
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        delete thread_;
        Close();
    }
    bool Open(const QString& path) {
        QMutexLocker locker(&lock_);
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd_ >= 0;
    }
    void Close() {
        QMutexLocker locker(&lock_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int Read(void* dest, int max) {
        QMutexLocker locker(&lock_);
        const int n = std::min(count_, max);
        std::memcpy(dest, buffer_, size_t(n));
        count_ -= n;
        std::memmove(buffer_, buffer_ + n, size_t(count_));
        return n;
    }

private:
    void Execute() {
        while (!stop_) {
            {
                QMutexLocker locker(&lock_);
                if (fd_ >= 0) {
                    const auto deadline = Clock::now() + std::chrono::milliseconds(10);
                    for (auto now = Clock::now(); now < deadline && count_ < 1024;
                         now = Clock::now()) {
                        pollfd p{fd_, POLLIN, 0};
                        const int ms = int(
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                .count());
                        if (::poll(&p, 1, std::max(ms, 0)) > 0) {
                            const ssize_t n = ::read(fd_, buffer_ + count_, size_t(1024 - count_));
                            if (n > 0)
                                count_ += int(n);
                        }
                    }
                }
            }
            if (count_ > 0)
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (!stop_)
                            onData_(this);
                    },
                    Qt::BlockingQueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::function<void(TPollingReader*)> onData_;
    QThread* thread_;
    std::atomic<bool> stop_{false};
    QMutex lock_;
    int fd_ = -1;
    unsigned char buffer_[1024];
    int count_ = 0;
};

// One frame at a time: write, then serve the GUI thread's events until the handler ran.
template <class MakeReader> void MeasureLatency(benchmark::State& state, MakeReader make) {
    TPty pty;
    Clock::time_point handled;
    bool got = false;
    auto reader = make(pty.path, [&] {
        handled = Clock::now();
        got = true;
    });
    std::vector<double> samples;
    for (auto _ : state) {
        got = false;
        const auto start = Clock::now();
        if (::write(pty.master, kFrame, sizeof kFrame) != sizeof kFrame)
            state.SkipWithError("write failed");
        while (!got)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        samples.push_back(std::chrono::duration<double, std::micro>(handled - start).count());
        state.SetIterationTime(std::chrono::duration<double>(handled - start).count());
    }
    state.counters["p50_us"] = Percentile(samples, 0.50);
    state.counters["p99_us"] = Percentile(samples, 0.99);
    state.counters["max_us"] = Percentile(samples, 1.0);
}

void BM_Latency_TCommPort(benchmark::State& state) {
    MeasureLatency(state, [](const QString& path, std::function<void()> done) {
        auto port = std::make_unique<TCommPort>();
        TCommParams p;
        p.Port = path;
        port->Open(p, {}, [done](TCommPort* port) {
            char b[1024];
            port->Read(b, sizeof b);
            done();
        });
        return port;
    });
}

void BM_Latency_Baseline10ms(benchmark::State& state) {
    MeasureLatency(state, [](const QString& path, std::function<void()> done) {
        auto reader = std::make_unique<TPollingReader>([done](TPollingReader* r) {
            char b[1024];
            r->Read(b, sizeof b);
            done();
        });
        reader->Open(path);
        return reader;
    });
}

// CPU of the whole process (the main thread sleeps) over the idle period, in % of one core.
template <class MakeReader> void MeasureIdle(benchmark::State& state, MakeReader make) {
    const bool open = state.range(0) != 0;
    TPty pty;
    auto reader = make(open ? pty.path : QString());
    MeasureIdleCpu(state);
    state.SetLabel(open ? "port open, silent" : "port closed");
}

void BM_IdleCpu_TCommPort(benchmark::State& state) {
    MeasureIdle(state, [](const QString& path) {
        auto port = std::make_unique<TCommPort>();
        if (!path.isEmpty()) {
            TCommParams p;
            p.Port = path;
            port->Open(p, {}, {});
        }
        return port;
    });
}

void BM_IdleCpu_Baseline10ms(benchmark::State& state) {
    MeasureIdle(state, [](const QString& path) {
        auto reader = std::make_unique<TPollingReader>([](TPollingReader*) {});
        if (!path.isEmpty())
            reader->Open(path);
        return reader;
    });
}

BENCHMARK(BM_Latency_TCommPort)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Latency_Baseline10ms)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleCpu_TCommPort)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime();
BENCHMARK(BM_IdleCpu_Baseline10ms)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, {}, {});
}
