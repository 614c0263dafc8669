#include "bench_support.h"

#include "config/app_cfg.h"
#include "data/background_db.h"

#include "config/log_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

void AddPercentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void RestartWriter() {
    FinalizeBackgroundDB();
    QFile::remove(TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql"));
    QFile::remove(TAppConfig::ProgramConfigDir() + QStringLiteral("pending.progress"));
    BackgroundDB();
}

int RunBenchmarks(int argc, char** argv, const std::function<void()>& setUp,
                  const std::function<void()>& tearDown) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    // A program that paints makes its QApplication first.
    std::optional<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app.emplace(argc, argv);
    QDir().mkpath(TAppConfig::GlobalConfigDir());
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    OpenLogFile(home.path() + QStringLiteral("/bench.log"));
    {
        QFile cfg(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"));
        cfg.open(QIODevice::WriteOnly);
        cfg.write("APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=1\r\n");
    }
    if (setUp)
        setUp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tearDown)
        tearDown();
    FinalizeBackgroundDB();
    FinalizeConfigs();
    return 0;
}

TBenchPty::TBenchPty() {
    int slave = -1;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    ::openpty(&master, &slave, name, &raw, nullptr);
    ::close(slave);
    path = QString::fromLocal8Bit(name);
}

TBenchPty::~TBenchPty() {
    ::close(master);
}

TScaleReading BenchReading(int64_t tenths, bool stable) {
    auto bcd = [](int64_t v) {
        return uint8_t(((v / 10) << 4) | (v % 10));
    };
    uint8_t buffer[SCALE_BUFFER_SIZE] = {SCALE_SYNC,
                                         uint8_t(0x02 | (stable ? 0x40 : 0)),
                                         bcd(tenths % 100),
                                         bcd(tenths / 100 % 100),
                                         bcd(tenths / 10000 % 100),
                                         0};
    int32_t n = SCALE_FRAME_SIZE;
    TScaleReading r;
    ParseScaleBuffer(buffer, n, r);
    return r;
}

namespace {

double IdleSeconds() {
    bool ok = false;
    const double s = qEnvironmentVariable("SHW_BENCH_IDLE_SECONDS").toDouble(&ok);
    return ok && s > 0 ? s : 10.0;
}

double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

void MeasureIdleCpu(benchmark::State& state) {
    for (auto _ : state) {
        const double wall = IdleSeconds();
        const double cpu0 = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(wall));
        const double cpu = ProcessCpuSeconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

TFloorReader::TFloorReader(const QString& path, std::function<void()> onData)
    : onData_(std::move(onData)) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (::pipe(stop_) != 0)
        stop_[0] = stop_[1] = -1;
    thread_ = QThread::create([this] { Execute(); });
    thread_->start();
}

TFloorReader::~TFloorReader() {
    (void)::write(stop_[1], "x", 1);
    thread_->wait();
    delete thread_;
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void TFloorReader::Execute() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents)
            return;
        char b[1024];
        if (::read(fd_, b, sizeof b) > 0)
            QMetaObject::invokeMethod(
                this, [this] { onData_(); }, Qt::QueuedConnection);
    }
}

TReadingLatency::TReadingLatency(QByteArray bytes)
    : bytes_(std::move(bytes)), floor_(floorPty.path, [this] { Heard(); }) {
    for (int fd : {floorPty.master, sourcePty.master})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void TReadingLatency::Heard() {
    heard_ = std::chrono::steady_clock::now();
    got_ = true;
}

double TReadingLatency::Once(benchmark::State& state, int master) {
    char b[64]; // what the program sent (SIR)
    while (::read(master, b, sizeof b) > 0) {
    }
    got_ = false;
    const auto start = std::chrono::steady_clock::now();
    if (::write(master, bytes_.constData(), size_t(bytes_.size())) != bytes_.size())
        state.SkipWithError("write failed");
    while (!got_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return std::chrono::duration<double, std::micro>(heard_ - start).count();
}

std::vector<double> TReadingLatency::Run(benchmark::State& state) {
    std::vector<double> floorUs, sourceUs;
    for (auto _ : state) {
        floorUs.push_back(Once(state, floorPty.master));
        sourceUs.push_back(Once(state, sourcePty.master));
        state.SetIterationTime(sourceUs.back() * 1e-6);
    }
    state.counters["floor_p99_us"] = Percentile(floorUs, 0.99);
    state.counters["p50_us"] = Percentile(sourceUs, 0.50);
    state.counters["p99_us"] = Percentile(sourceUs, 0.99);
    state.counters["p99_over_floor"] = Percentile(sourceUs, 0.99) / Percentile(floorUs, 0.99);
    return floorUs;
}
