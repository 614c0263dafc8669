// Shared pieces of the benchmark programs that record bobbins: a scratch home for all the
// program writes, a queue database nobody answers, and per-record percentiles.
#pragma once

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/background_db.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// Before the application object: the program's folders go into `home`.
inline void UseScratchHome(const QTemporaryDir& home) {
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
}

// After it: the log in the home, and global.cfg pointing the queue at a port nobody serves
// (as on a workstation whose server is down).
inline void PrepareScratchHome(const QTemporaryDir& home) {
    QDir().mkpath(TAppConfig::GlobalConfigDir());
    OpenLogFile(home.path() + QStringLiteral("/bench.log"));
    QFile cfg(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"));
    cfg.open(QIODevice::WriteOnly);
    cfg.write("APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=1\r\n");
}

// The writer with an empty queue, so that the queue file stays as small as it does while
// the database drains it.
inline void RestartWriter() {
    FinalizeBackgroundDB();
    QFile::remove(TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql"));
    QFile::remove(TAppConfig::ProgramConfigDir() + QStringLiteral("pending.progress"));
    BackgroundDB();
}

// Per-record medians: a synced write now and then waits behind other processes' disk
// traffic, which moves the mean far more than the typical cost.
inline void AddPercentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
