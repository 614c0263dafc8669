#include "bench_support.h"

#include "config/app_cfg.h"
#include "data/background_db.h"

#include <QFile>

#include <algorithm>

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
