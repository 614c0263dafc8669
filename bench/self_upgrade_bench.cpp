// The administrator's upload and a workstation's download of the program itself (about
// 20 MB), against the throwaway server (source $SHW_DB_DIR/env), with zlib's own time on the
// same file beside them:
//   BM_RegisterPackSignUpload   RegisterModule of a newer build: pack, sign, store the parts
//   BM_UploadPackedParts        its database share: the parts and signature of packed bytes
//   BM_DownloadVerifyUnpack     DownloadExecutable: select the parts, check, unpack, write
//   BM_DownloadInflatedRefused  the same package with 3 000 parts of 64 KiB added: the time to
//                               refuse it and the peak memory that took (peak_MB, the
//                               process's high-water mark reset just before)
//   BM_ZlibCompress / BM_ZlibUncompress   compress2 / uncompress of the same bytes
#include "bench_support.h"
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/trans_query.h"
#include "shell/self_upgrade.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>

const char* const TARGET_OS = "LINUX64";
const char* const BUILD_VERSION = "2024-05-01 08:30:00";

namespace {

const QString kExecutable = QStringLiteral(SHW_BENCH_EXECUTABLE);
// Dropped and recreated at the start of a run and dropped again at its end, so this must never
// name a database whose contents matter.
const QString kDatabase = QStringLiteral("shw_bench_upgrade");

// The connection is built on the first call and shared by every database benchmark. It has its own
// name, which keeps it apart from Qt's default connection. It starts closed and without a database
// name; PrepareDatabase supplies the name and opens it, and the benchmarks test isOpen() to decide
// whether they can run.
QSqlDatabase& Db() {
    static QSqlDatabase db = [] {
        QSqlDatabase d =
            QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("bench"));
        d.setHostName(QStringLiteral("127.0.0.1"));
        d.setPort(qEnvironmentVariableIntValue("SHW_TEST_DB_PORT"));
        d.setUserName(qEnvironmentVariable("SHW_TEST_DB_USER", QStringLiteral("root")));
        d.setPassword(qEnvironmentVariable("SHW_TEST_DB_PASSWORD"));
        return d;
    }();
    return db;
}

// A fresh database with the application schema.
bool PrepareDatabase() {
    // An unset or non-numeric port reads as 0. Returning here leaves Db() closed, which is what
    // makes the database benchmarks skip themselves.
    if (qEnvironmentVariableIntValue("SHW_TEST_DB_PORT") == 0)
        return false;
    QProcess p;
    p.setStandardInputFile(QStringLiteral(SHW_SOURCE_DIR "/db/app_schema.sql"));
    const QStringList client{
        QStringLiteral("--no-defaults"), QStringLiteral("--protocol=tcp"),
        QStringLiteral("-h127.0.0.1"),
        QStringLiteral("-P%1").arg(qEnvironmentVariableIntValue("SHW_TEST_DB_PORT")),
        QStringLiteral("-u") + Db().userName()};
    // This call names no database, because the one to use may not exist yet. It has to finish
    // before the second client starts, since that one connects to the new database and reads the
    // schema from its standard input.
    QProcess::execute(
        QStringLiteral("mariadb"),
        client +
            QStringList{
                QStringLiteral("-e"),
                QStringLiteral("drop database if exists %1; create database %1").arg(kDatabase)});
    p.start(QStringLiteral("mariadb"), client + QStringList{kDatabase});
    // False covers a client that could not be started, one still running after 60 s and one that
    // stopped on an SQL error.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return false;
    // The name takes effect only when a connection is opened, so it is set before open() and after
    // the schema is in place.
    Db().setDatabaseName(kDatabase);
    return Db().open();
}

// Both objects are function statics: one key pair signs every package of the run, and the override
// with its public half lasts until the process ends. The signer is declared first because the
// override is built from it. Each download here is preceded by a registration that calls this
// function, so the override is already in place by then.
const TUpgradeSigner& Signer() {
    static const TUpgradeSigner signer = TUpgradeSigner::Generate();
    static TUpgradeKeyOverride key(signer.PublicKey());
    return signer;
}

// Empties the package tables but keeps the schema, so that a run can start with no package stored
// without loading the schema again.
void Clear() {
    QSqlQuery q(Db());
    for (const char* table :
         {"desktop_app_modules", "desktop_app_files", "desktop_app_file_signatures"})
        q.exec(QStringLiteral("delete from ") + QLatin1String(table));
}

QByteArray FileBytes() {
    QFile f(kExecutable);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void BM_RegisterPackSignUpload(benchmark::State& state) {
    if (!Db().isOpen()) {
        state.SkipWithError("no database (source $SHW_DB_DIR/env)");
        return;
    }
    const TModuleBuild build{kWin64Target, QStringLiteral("2024-05-01 08:30:00"), kExecutable};
    for (auto _ : state) {
        // The deletes are kept out of the measured time; each upload starts from empty tables.
        state.PauseTiming();
        Clear();
        state.ResumeTiming();
        if (!RegisterModule(Db(), build, &Signer()))
            state.SkipWithError("nothing uploaded");
    }
    state.counters["MB"] = double(QFile(kExecutable).size()) / 1e6;
}
// One iteration in each of seven repetitions: every upload is a sample of its own, and only the
// aggregates over the seven are printed. Real time is used because much of the work is waiting for
// the server, which this process's CPU time would not show.
BENCHMARK(BM_RegisterPackSignUpload)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The database's share: the parts and the signature of an already packed executable.
void BM_UploadPackedParts(benchmark::State& state) {
    if (!Db().isOpen()) {
        state.SkipWithError("no database (source $SHW_DB_DIR/env)");
        return;
    }
    // Packed once, ahead of the loop, so that compression stays out of the measured time.
    const QByteArray packed = PackFile(kExecutable);
    const TModuleBuild build{kWin64Target, QStringLiteral("2024-05-01 08:30:00"), kExecutable};
    for (auto _ : state) {
        state.PauseTiming();
        Clear();
        state.ResumeTiming();
        TSQLQueryEx q(Db());
        UploadPackage(q, build, packed, Signer());
    }
    // Division rounded up: with a part size of P, P bytes give (2P - 1) / P = 1 part and P + 1
    // bytes give 2P / P = 2.
    state.counters["parts"] = double((packed.size() + UPLOAD_PART_SIZE - 1) / UPLOAD_PART_SIZE);
}
BENCHMARK(BM_UploadPackedParts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The program stored as the Windows package, alone; false, the benchmark skipped, without a
// database.
bool RegisterStoredPackage(benchmark::State& state) {
    if (!Db().isOpen()) {
        state.SkipWithError("no database (source $SHW_DB_DIR/env)");
        return false;
    }
    // Cleared first so that the package registered next is the only one; the inflating insert
    // relies on finding a single part 0.
    Clear();
    RegisterModule(Db(), {kWin64Target, QStringLiteral("2024-05-01 08:30:00"), kExecutable},
                   &Signer());
    return true;
}

void BM_DownloadVerifyUnpack(benchmark::State& state) {
    if (!RegisterStoredPackage(state))
        return;
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("shahengtong"));
    // The target must be the one the package was registered under. Registration happened before
    // the loop and is not measured.
    for (auto _ : state)
        DownloadExecutable(Db(), nullptr, MODULE_NAME, kWin64Target, out);
    // Taken from the written file rather than the source, so the counter shows what the download
    // really produced.
    state.counters["MB"] = double(QFile(out).size()) / 1e6;
}
BENCHMARK(BM_DownloadVerifyUnpack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The process's peak resident memory since the last ResetPeakMemory(), in MB.
void ResetPeakMemory() {
    // On Linux, writing 5 here lowers the process's high-water mark to its present resident size.
    // Where the file cannot be opened the old mark stays, and a later difference shows only growth
    // beyond it.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}
// The kernel gives VmHWM in kB, so a line with 204800 kB yields 200. The result is 0 when the file
// or the line is missing. These are units of 1024 kB, unlike the MB counters, which divide bytes
// by 1e6.
double PeakMemoryMB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return 0;
}

void BM_DownloadInflatedRefused(benchmark::State& state) {
    if (!RegisterStoredPackage(state))
        return;
    QSqlQuery q(Db());
    // Copies the key columns of part 0 and lets MariaDB's sequence table supply 3000 rows,
    // numbered 100000 to 102999 to stay clear of the real parts. At 65536 bytes each they add
    // 196,608,000 bytes, enough for a download that held them all to stand out in the peak.
    const bool added = q.exec(QStringLiteral(
        "insert into desktop_app_files(app_name, target_OS, app_ver, part_no, file_data) "
        "select f.app_name, f.target_OS, f.app_ver, 100000 + seq, repeat('X', 65536) from "
        "desktop_app_files f, seq_0_to_2999 where f.part_no = 0"));
    if (!added) {
        state.SkipWithError("the parts could not be added");
        return;
    }
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("shahengtong"));
    double peak = 0;
    int refused = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeakMemory();
        // Read straight after the reset, this is the baseline: with 60 before and 95 after, the
        // download accounts for 35.
        const double before = PeakMemoryMB();
        state.ResumeTiming();
        try {
            DownloadExecutable(Db(), nullptr, MODULE_NAME, kWin64Target, out);
        } catch (const EUpgradeRefused&) {
            // Refusal is the expected outcome, so it is counted and the loop goes on; an exception
            // of another type is not caught here.
            ++refused;
        }
        peak = std::max(peak, PeakMemoryMB() - before);
    }
    // A download that was accepted would make both the time and the peak meaningless, so a single
    // one turns the result into an error.
    if (refused != int(state.iterations()))
        state.SkipWithError("the inflated package was not refused");
    state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_DownloadInflatedRefused)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void BM_ZlibCompress(benchmark::State& state) {
    const QByteArray plain = FileBytes();
    // compressBound gives the worst-case packed size, so the output fits even if the file does not
    // shrink.
    QByteArray packed(qsizetype(compressBound(uLong(plain.size()))), Qt::Uninitialized);
    uLongf size = 0;
    for (auto _ : state) {
        // compress2 takes the buffer's capacity in size and leaves the packed length there, so it
        // is set again before each call.
        size = uLongf(packed.size());
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(plain.constData()), uLong(plain.size()),
                  Z_DEFAULT_COMPRESSION);
    }
    // Packed over plain: 20 MB packed to 8 MB gives 0.4, and lower means better compression.
    state.counters["ratio"] = double(size) / double(plain.size());
}
BENCHMARK(BM_ZlibCompress)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void BM_ZlibUncompress(benchmark::State& state) {
    const QByteArray plain = FileBytes();
    QByteArray packed(qsizetype(compressBound(uLong(plain.size()))), Qt::Uninitialized);
    uLongf size = uLongf(packed.size());
    // Packs the input once before the loop; size then holds the packed length that each uncompress
    // call reads.
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(plain.constData()), uLong(plain.size()),
              Z_DEFAULT_COMPRESSION);
    // A zlib stream does not tell its unpacked length in advance; here it is known from the source
    // file.
    QByteArray out(plain.size(), Qt::Uninitialized);
    for (auto _ : state) {
        // Capacity on entry and unpacked length on return, hence a fresh value for each call.
        uLongf n = uLongf(out.size());
        uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                   reinterpret_cast<const Bytef*>(packed.constData()), size);
    }
}
BENCHMARK(BM_ZlibUncompress)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The result of PrepareDatabase is not needed here: after a failure the connection is closed,
    // the database benchmarks report themselves skipped and the zlib ones still run.
    return RunBenchmarks(
        argc, argv, [] { PrepareDatabase(); },
        [] {
            // The drop needs an open connection, so without one the cleanup does nothing.
            if (Db().isOpen())
                QSqlQuery(Db()).exec(QStringLiteral("drop database if exists ") + kDatabase);
        });
}
