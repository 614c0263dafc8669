// The background writer's queue: the cost of AddSQL behind a long queue beside one synced
// append of a line, and how fast a backlog drains compared with the mariadb client running
// the same statements in one session (autocommit) and with the floor: the same rows sent as
// one multi-row insert of 500 rows per transaction. Needs the throwaway server
// (source $SHW_DB_DIR/env) for the drain. The drain's second form holds weighing rows as the
// record stores queue them, each behind its row mark, whose lookup and commit the writer
// adds to every batch.
#include "bench_support.h"
#include "config/app_cfg.h"
#include "data/background_db.h"
#include "data/row_mark.h"
#include "platform/synced_append.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {

// Both drain benchmarks use this count, so their statements/s figures compare directly.
constexpr int kBacklog = 10000;

QString Statement(int i, bool rowMarked = false) {
    const QString sql =
        QStringLiteral(
            "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, "
            "tube_w, weighter, rec_time) values('CY2405A', 'S', '2024-05-01', 'BF101', "
            "%1.5, 43.2, '张伟', '2024-05-01 08:00:00')")
            .arg(1000 + i % 100);
    if (!rowMarked)
        return sql;
    // The form of a row mark, 32 hex digits of a digest like the record stores make.
    const QByteArray mark =
        QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).left(16);
    return QStringLiteral("/*row:%1*/").arg(QString::fromLatin1(mark.toHex())) + sql;
}

// Has to run before a writer is built on the new settings. It replaces the whole file, then
// releases the configuration so that values loaded earlier are not kept.
void WriteGlobalCfg(int port, const QString& db) {
    QDir().mkpath(TAppConfig::GlobalConfigDir());
    QFile f(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"));
    f.open(QIODevice::WriteOnly);
    // The three texts go in through one arg() call, so a "%" sequence inside the user name or
    // password is not taken for a place marker.
    f.write(QStringLiteral(
                "APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=%1\r\nAPPDB.NAME=%2\r\nAPPDB.USER=%3\r\n"
                "APPDB.PASSWORD=%4\r\n")
                .arg(port)
                .arg(db, qEnvironmentVariable("SHW_TEST_DB_USER", QStringLiteral("root")),
                     ScrambleText(qEnvironmentVariable("SHW_TEST_DB_PASSWORD")))
                .toUtf8());
    f.close();
    FinalizeConfigs();
}

void WriteQueue(const QString& path, int count, bool rowMarked = false) {
    QByteArray data;
    for (int i = 0; i < count; ++i)
        data += Statement(i, rowMarked).toUtf8() + "\r\n";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

// AddSQL while N statements wait for an unreachable server.
void BM_AddSQL_Behind(benchmark::State& state) {
    QTemporaryDir dir;
    // Port 1 on the local host stands for a server that does not answer, so the backlog stays in
    // place while AddSQL is timed.
    WriteGlobalCfg(1, QStringLiteral("nowhere"));
    const QString queue = dir.filePath(QStringLiteral("pending.sql"));
    WriteQueue(queue, int(state.range(0)));
    TBackgroundDBOptions options;
    // Ten minutes, meant to outlast the 300 timed calls so that retries stay out of the samples.
    options.RetryDelayMs = 600000;
    TBackgroundDBThread writer(queue, options);
    std::vector<double> ms;
    QElapsedTimer t;
    int i = 0;
    for (auto _ : state) {
        t.start();
        writer.AddSQL(Statement(i++));
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    AddPercentiles(state, std::move(ms));
    // Read after the loop, so it covers the statements added there as well as the initial backlog.
    state.counters["queued"] = double(writer.Pending().size());
}
// The fixed iteration count keeps the queue near its nominal length: 10 000 statements grow by at
// most 300, or 3 %.
BENCHMARK(BM_AddSQL_Behind)
    ->Arg(kBacklog)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

// The floor: one statement line appended to a file and synced.
void BM_AppendSyncOneLine(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lines"));
    // The temporary QFile creates the file and closes it at once, so Open finds an existing, empty
    // file.
    QFile(path).open(QIODevice::WriteOnly);
    platform::TSyncedAppendFile file;
    file.Open(path);
    // The same bytes as a queue line, line ending included, built outside the timed part.
    const QByteArray line = Statement(0).toUtf8() + "\r\n";
    std::vector<double> ms;
    QElapsedTimer t;
    for (auto _ : state) {
        t.start();
        if (file.Append(line) != 0)
            state.SkipWithError("append failed");
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    AddPercentiles(state, std::move(ms));
}
BENCHMARK(BM_AppendSyncOneLine)->Unit(benchmark::kMillisecond)->Iterations(300);

// Connection settings taken from the environment at construction. The port is 0 when its variable
// is unset or not a number, which the drain benchmarks take as "no server" and skip.
struct TServer {
    int port = qEnvironmentVariableIntValue("SHW_TEST_DB_PORT");
    QString user = qEnvironmentVariable("SHW_TEST_DB_USER", QStringLiteral("root"));
    QString password = qEnvironmentVariable("SHW_TEST_DB_PASSWORD");
};

// False: the bench is skipped.
bool HaveServer(const TServer& s, benchmark::State& state) {
    if (s.port == 0)
        state.SkipWithError("no SHW_TEST_DB_PORT: source the throwaway server's env file");
    return s.port != 0;
}

// A connection `name` to the server (not opened yet), on `database` unless empty.
QSqlDatabase ServerConnection(const TServer& s, const QString& name,
                              const QString& database = QString()) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(s.port);
    db.setUserName(s.user);
    db.setPassword(s.password);
    if (!database.isEmpty())
        db.setDatabaseName(database);
    return db;
}

// Each drain of the backlog is timed whole, three times.
void DrainedThrice(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
}

void CountDrained(benchmark::State& state) {
    state.counters["statements/s"] =
        benchmark::Counter(double(kBacklog), benchmark::Counter::kIsIterationInvariantRate);
}

bool ResetTable(const TServer& s) {
    QSqlDatabase db = ServerConnection(s, QStringLiteral("bench-admin"));
    bool ok = db.open();
    QSqlQuery q(db);
    ok = ok && q.exec(QStringLiteral("create database if not exists shw_bench")) &&
         q.exec(QStringLiteral("drop table if exists shw_bench.lcy_weight_rec")) &&
         q.exec(QStringLiteral(
             "create table shw_bench.lcy_weight_rec(rec_id bigint auto_increment primary key,"
             " cy_no varchar(100), cy_dir varchar(10), product_date date, machine_num "
             "varchar(20), gross_w decimal(12,1), tube_w decimal(12,1), weighter "
             "varchar(100), rec_time datetime) engine=InnoDB")) &&
         // Batches commit their marks in it, as on a factory's database.
         q.exec(QStringLiteral("drop table if exists shw_bench.desktop_sql_batches")) &&
         q.exec(QStringLiteral("create table shw_bench.desktop_sql_batches(token char(32) not "
                               "null primary key, created_at datetime not null default "
                               "current_timestamp) engine=InnoDB"));
    q = QSqlQuery();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench-admin"));
    return ok;
}

// The writer draining a 10 000-statement backlog (argument 1: weighing rows with their marks).
void BM_Drain10000_Writer(benchmark::State& state) {
    const bool rowMarked = state.range(0) != 0;
    TServer s;
    if (!HaveServer(s, state))
        return;
    QTemporaryDir dir;
    WriteGlobalCfg(s.port, QStringLiteral("shw_bench"));
    const QString queue = dir.filePath(QStringLiteral("pending.sql"));
    for (auto _ : state) {
        state.PauseTiming();
        ResetTable(s);
        WriteQueue(queue, kBacklog, rowMarked);
        QFile::remove(dir.filePath(QStringLiteral("pending.progress")));
        state.ResumeTiming();
        TBackgroundDBThread writer(queue);
        while (!writer.Pending().isEmpty())
            QThread::msleep(1);
    }
    CountDrained(state);
}
BENCHMARK(BM_Drain10000_Writer)->Arg(0)->Arg(1)->Apply(DrainedThrice);

// The floor: the same rows as one insert of 500 rows in a transaction, on one connection
// (argument 1: with the rows' marks in the same transaction, one insert of 500 as well).
void BM_Drain10000_MultiRowInsert500(benchmark::State& state) {
    const bool rowMarked = state.range(0) != 0;
    TServer s;
    if (!HaveServer(s, state))
        return;
    constexpr int kRows = 500;
    QStringList inserts, marks;
    const QString head =
        Statement(0).section(QStringLiteral(" values("), 0, 0) + QStringLiteral(" values");
    for (int i = 0; i < kBacklog; i += kRows) {
        QString sql = head;
        for (int j = i; j < std::min(kBacklog, i + kRows); ++j) {
            const QString row = Statement(j);
            sql += (j > i ? QStringLiteral(",") : QString()) +
                   row.mid(row.indexOf(QStringLiteral(" values(")) + 7);
        }
        inserts << sql;
        QString tokens = QStringLiteral("insert into desktop_sql_batches(token) values ");
        for (int j = i; j < std::min(kBacklog, i + kRows); ++j)
            tokens += (j > i ? QStringLiteral(",('") : QStringLiteral("('")) +
                      RowMarkOf(Statement(j, true)) + QStringLiteral("')");
        marks << tokens;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ResetTable(s);
        {
            QSqlDatabase db =
                ServerConnection(s, QStringLiteral("bench-floor"), QStringLiteral("shw_bench"));
            if (!db.open()) {
                state.SkipWithError("cannot connect");
                return;
            }
            state.ResumeTiming();
            for (qsizetype i = 0; i < inserts.size(); ++i) {
                QSqlQuery q(db);
                if (!db.transaction() || (rowMarked && !q.exec(marks[i])) || !q.exec(inserts[i]) ||
                    !db.commit()) {
                    state.SkipWithError(q.lastError().text().toStdString().c_str());
                    break;
                }
            }
            state.PauseTiming();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
        state.ResumeTiming();
    }
    CountDrained(state);
}
BENCHMARK(BM_Drain10000_MultiRowInsert500)->Arg(0)->Arg(1)->Apply(DrainedThrice);

// The same statements piped to the mariadb client in one session (autocommit).
void BM_Drain10000_MariadbClient(benchmark::State& state) {
    TServer s;
    if (!HaveServer(s, state))
        return;
    QByteArray script;
    for (int i = 0; i < kBacklog; ++i)
        script += Statement(i).toUtf8() + ";\n";
    for (auto _ : state) {
        state.PauseTiming();
        ResetTable(s);
        state.ResumeTiming();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MYSQL_PWD"), s.password);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("mariadb"),
                {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=tcp"),
                 QStringLiteral("-h127.0.0.1"), QStringLiteral("-P%1").arg(s.port),
                 QStringLiteral("-u") + s.user, QStringLiteral("shw_bench")});
        p.waitForStarted();
        p.write(script);
        p.closeWriteChannel();
        p.waitForFinished(600000);
    }
    CountDrained(state);
}
BENCHMARK(BM_Drain10000_MariadbClient)->Apply(DrainedThrice);

} // namespace

int main(int argc, char** argv) {
    // No hooks are needed: each benchmark builds its own writer, and those that need a database
    // setting overwrite global.cfg themselves.
    return RunBenchmarks(argc, argv, nullptr, nullptr);
}
