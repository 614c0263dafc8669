// The quality analysis over a large factory's year of weighing records: 5 million rows of
// 30 covering machines and 400 lots in lcy_weight_rec, as db/app_schema.sql creates it, in
// the database shw_bench_analysis of the throwaway server (SHW_TEST_DB_*). The rows are made
// on the server once per run. Measured: the per-machine table for 30-day ranges spread over
// the year, and one machine's control chart over the whole year (per day and per shift).
#include "bench_support.h"

#include "config/app_cfg.h"
#include "data/trans_query.h"
#include "weighing/lcy_weight_analysis.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

namespace {

const QString kConnection = QStringLiteral("bench-analysis");
const QString kDatabase = QStringLiteral("shw_bench_analysis");
constexpr int kRows = 5'000'000;
constexpr int kMachines = 30;
const QDate kFirstDay(2025, 1, 1);

bool gReady = false;

QSqlDatabase Db() {
    return QSqlDatabase::database(kConnection, false);
}

bool Exec(QSqlQuery& q, const QString& sql) {
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "%s\n  %s\n", sql.left(200).toUtf8().constData(),
                 q.lastError().text().toUtf8().constData());
    return false;
}

QString TableStatement() {
    QFile f(QStringLiteral(SHW_SOURCE_DIR "/db/app_schema.sql"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString schema = QString::fromUtf8(f.readAll());
    const qsizetype from = schema.indexOf(QStringLiteral("CREATE TABLE lcy_weight_rec ("));
    const qsizetype to = from < 0 ? -1 : schema.indexOf(u';', from);
    return to < 0 ? QString() : schema.mid(from, to - from);
}

// A year of bobbins: every day the same share, machines BF101..BF130 in turn, lots changing
// every few bobbins, nets around 1775 g with one machine drifting, 1 in 50 without a tube.
void MakeRows() {
    const int port = qEnvironmentVariableIntValue("SHW_TEST_DB_PORT");
    if (port == 0) {
        std::fprintf(stderr, "SHW_TEST_DB_PORT not set: start the throwaway server first\n");
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), kConnection);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(port);
    db.setUserName(qEnvironmentVariable("SHW_TEST_DB_USER", QStringLiteral("root")));
    db.setPassword(qEnvironmentVariable("SHW_TEST_DB_PASSWORD"));
    try {
        OpenConnection(db);
    } catch (const EDatabaseError& e) {
        std::fprintf(stderr, "%s\n", e.Message().toUtf8().constData());
        return;
    }
    QSqlQuery q(db);
    const QString table = TableStatement();
    const int perDay = kRows / 365 + 1;
    QElapsedTimer t;
    t.start();
    // The keys are built after the load: sorting once is far quicker than 5 million inserts
    // into three trees.
    QString bare = table;
    bare.replace(QRegularExpression(QStringLiteral(",\\s*KEY [^(]+\\([^)]*\\)")), QString());
    const bool ok =
        Exec(q, QStringLiteral("drop database if exists %1").arg(kDatabase)) &&
        Exec(q, QStringLiteral("create database %1").arg(kDatabase)) &&
        Exec(q, QStringLiteral("use %1").arg(kDatabase)) && Exec(q, bare) &&
        Exec(q, QStringLiteral(
                    "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, "
                    "tube_w, weighter, rec_time) select concat('L', lpad((seq div 97) mod 400, 3, "
                    "'0')), elt(1 + seq mod 3, 'S', 'Z', '无'), date '2025-01-01' + interval (seq "
                    "div %1) day, concat('BF', 101 + seq mod %2), 1775.0 + (cast((seq * 7919) mod "
                    "301 as signed) - "
                    "150) / 10 + if(seq mod %2 = 7, (seq div %1) / 20, 0) + 38.0, if(seq mod 50 = "
                    "0, null, 38.0), concat('称重员', seq mod 20), timestamp '2025-01-01 06:00:00' "
                    "+ interval (seq div %1) day + interval ((seq mod %1) * 3) second from "
                    "seq_0_to_%3")
                    .arg(perDay)
                    .arg(kMachines)
                    .arg(kRows - 1));
    if (!ok)
        return;
    std::fprintf(stderr, "%d rows loaded in %.1f s\n", kRows, t.elapsed() / 1000.0);
    t.restart();
    QStringList keys;
    const QRegularExpression key(QStringLiteral("KEY [^(]+\\([^)]*\\)"));
    for (auto it = key.globalMatch(table); it.hasNext();)
        keys.append(QStringLiteral("add ") + it.next().captured(0));
    if (!Exec(q, QStringLiteral("alter table lcy_weight_rec %1").arg(keys.join(u','))) ||
        !Exec(q, QStringLiteral("analyze table lcy_weight_rec")))
        return;
    std::fprintf(stderr, "keys built in %.1f s\n", t.elapsed() / 1000.0);
    gReady = true;
}

TWeightAnalysisFilter Filter(const QDate& from, const QDate& to) {
    TWeightAnalysisFilter f;
    f.From = from;
    f.To = to;
    f.WindowMin = Currency::FromGrams(1765);
    f.WindowMax = Currency::FromGrams(1785);
    return f;
}

// The table for 30-day ranges starting on 12 days spread over the year, in turn.
void BM_MachineTable30Days(benchmark::State& state) {
    if (!gReady) {
        state.SkipWithError("no bench database");
        return;
    }
    QSqlDatabase db = Db();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        const QDate from = kFirstDay.addDays((i++ % 12) * 30);
        QElapsedTimer t;
        t.start();
        const TWeightAnalysisTable table = QueryMachineTable(db, Filter(from, from.addDays(29)));
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (table.Machines.size() != size_t(kMachines))
            state.SkipWithError("unexpected machine count");
        state.counters["bobbins"] = double(table.All.Count);
    }
    AddPercentiles(state, std::move(ms));
}
BENCHMARK(BM_MachineTable30Days)->Unit(benchmark::kMillisecond)->Iterations(24);

void BM_MachineYearChart(benchmark::State& state) {
    if (!gReady) {
        state.SkipWithError("no bench database");
        return;
    }
    const TChartPeriod period = state.range(0) == 0 ? TChartPeriod::Day : TChartPeriod::Shift;
    QSqlDatabase db = Db();
    std::vector<double> ms;
    int i = 0;
    for (auto _ : state) {
        const QString machine = QStringLiteral("BF%1").arg(101 + (i++ % kMachines));
        QElapsedTimer t;
        t.start();
        const TControlChart chart =
            QueryControlChart(db, Filter(kFirstDay, kFirstDay.addDays(364)), machine, period);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        state.counters["points"] = double(chart.Points.size());
        state.counters["bobbins"] = double(chart.Whole.Count);
    }
    AddPercentiles(state, std::move(ms));
}
BENCHMARK(BM_MachineYearChart)
    ->ArgName("shift")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

} // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, MakeRows, [] {
        QSqlDatabase::database(kConnection, false).close();
        QSqlDatabase::removeDatabase(kConnection);
    });
}
