// Shared pieces of the benchmark programs that record into the program's files.
#pragma once

#include <benchmark/benchmark.h>

#include "scale/scale_frame.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>

#include <functional>
#include <vector>

// Per-record medians: a synced write now and then waits behind other processes' disk
// traffic, which moves the mean far more than the typical cost.
void AddPercentiles(benchmark::State& state, std::vector<double> ms);

// The background writer afresh with an empty queue, so that its file stays small as it does
// while the database drains it.
void RestartWriter();

// main() of a benchmark program (within the program's QApplication, when it made one): a
// scratch home for everything the program writes, the log
// in it, a global.cfg whose database nobody listens on; `setUp` runs before the benchmarks,
// `tearDown` after them (before the writer and the configuration are released).
int RunBenchmarks(int argc, char** argv, const std::function<void()>& setUp,
                  const std::function<void()>& tearDown);

// A raw pseudo-terminal standing in for the scale: the benchmark writes frames on `master`,
// the port under test opens `path` (the slave side stays closed until then).
struct TBenchPty {
    TBenchPty();
    ~TBenchPty();
    TBenchPty(const TBenchPty&) = delete;
    TBenchPty& operator=(const TBenchPty&) = delete;
    int master = -1;
    QString path;
};

// The value at fraction `p` (0..1) of the sorted samples.
double Percentile(std::vector<double> v, double p);

class QThread;
// The floor: blocked in poll() on the device, read, one queued call to the GUI thread.
class TFloorReader : public QObject {
public:
    TFloorReader(const QString& path, std::function<void()> onData);
    ~TFloorReader() override;

private:
    void Execute();
    std::function<void()> onData_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    QThread* thread_ = nullptr;
};

// A reading's latency: from its bytes written on a pseudo-terminal's master to Heard() on the
// GUI thread, the floor (its reader started here) and the port under test (to be opened on
// sourcePty) alternating.
class TReadingLatency {
public:
    explicit TReadingLatency(QByteArray bytes);
    // On the GUI thread, when the port's reading has arrived.
    void Heard();
    // The benchmark's loop, each iteration timed as the port's reading; adds the counters
    // floor_p99_us, p50_us, p99_us and p99_over_floor, and returns the floor's samples.
    std::vector<double> Run(benchmark::State& state);

    TBenchPty floorPty, sourcePty; // masters non-blocking

private:
    double Once(benchmark::State& state, int master);
    QByteArray bytes_;
    std::chrono::steady_clock::time_point heard_;
    bool got_ = false;
    TFloorReader floor_;
};

// The loop of an idle benchmark: the main thread sleeps for SHW_BENCH_IDLE_SECONDS (10 by
// default) while the process's threads do what they do; counter cpu_percent, the process's
// CPU over that time in % of one core.
void MeasureIdleCpu(benchmark::State& state);

// What the port's decoder makes of one frame of the given weight in tenths of a gram.
TScaleReading BenchReading(int64_t tenths, bool stable);
