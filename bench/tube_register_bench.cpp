// The paper tube weight register with a workshop of 300 machines (480 register rows): opening
// a day (production read, saved weights, grid filled) against the two statements alone,
// saving the day, and a full repaint of the grid. Needs the throwaway server
// (source $SHW_DB_DIR/env); the databases shw_bench_tube and shw_bench_tube_erp are
// created afresh.
#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/bf_machine.h"
#include "data/dm.h"
#include "data/production_data.h"
#include "data/trans_query.h"
#include "tube_register/fra_paper_tube_weight_mantaince.h"
#include "users/user_session.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// With the plan CreateFactory writes, 300 machines give the register's 480 rows: 150 machines with
// one twist, 150 with two (300 rows), and 30 with one more row for a second lot.
constexpr int kMachines = 300;
const QString kAppDb = QStringLiteral("shw_bench_tube");
const QString kErpDb = QStringLiteral("shw_bench_tube_erp");
// Must stay equal to the date of plan 1, which CreateFactory writes as the literal '2026-05-04';
// on another day the register finds no production.
const QDate kDay(2026, 5, 4);

struct TServer {
    // Becomes 0 when the variable is unset or not a number; TBenchRegister takes 0 to mean that no
    // server was started.
    int port = qEnvironmentVariableIntValue("SHW_TEST_DB_PORT");
    QString user = qEnvironmentVariable("SHW_TEST_DB_USER", QStringLiteral("root"));
    QString password = qEnvironmentVariable("SHW_TEST_DB_PASSWORD");
};

// Pipes the script into the mariadb command line client. An empty db connects without a default
// database, as the script that creates the databases needs. The result is true only if the client
// ends within 120 s with exit code 0, so a client that cannot be started counts as a failure too.
bool RunSql(const TServer& s, const QString& db, const QByteArray& script) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MYSQL_PWD"), s.password);
    p.setProcessEnvironment(env);
    // --no-defaults is accepted only as the first argument; it keeps the user's own option files
    // from changing the connection.
    QStringList args{QStringLiteral("--no-defaults"), QStringLiteral("--protocol=tcp"),
                     QStringLiteral("-h127.0.0.1"), QStringLiteral("-P%1").arg(s.port),
                     QStringLiteral("-u") + s.user};
    if (!db.isEmpty())
        args << db;
    p.start(QStringLiteral("mariadb"), args);
    p.waitForStarted();
    p.write(script);
    // The client reads its script up to end of file; with the channel left open it would wait for
    // more until the timeout.
    p.closeWriteChannel();
    return p.waitForFinished(120000) && p.exitCode() == 0;
}

QByteArray SourceFile(const char* relative) {
    QFile f(QStringLiteral(SHW_SOURCE_DIR "/") + QString::fromLatin1(relative));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// 300 machines of one workshop; each runs a single-covered lot, every second one with both
// twists, every tenth one a double-covered lot besides.
bool CreateFactory(const TServer& s) {
    // Dropping first gives each run the same starting state, whatever an earlier run left behind.
    QByteArray reset = "drop database if exists " + kAppDb.toUtf8() + "; drop database if exists " +
                       kErpDb.toUtf8() + "; create database " + kAppDb.toUtf8() +
                       " character set utf8mb4; create database " + kErpDb.toUtf8() +
                       " character set utf8mb4;";
    if (!RunSql(s, {}, reset) || !RunSql(s, kAppDb, SourceFile("db/app_schema.sql")) ||
        !RunSql(s, kErpDb, SourceFile("db/erp_schema.sql")))
        return false;
    QByteArray app = "insert into global_cfg(sKey, sVal) values ('ERPDB.SERVER', '127.0.0.1'), "
                     "('ERPDB.PORT', '" +
                     QByteArray::number(s.port) + "'), ('ERPDB.NAME', '" + kErpDb.toUtf8() +
                     "'), ('ERPDB.USER', '" + s.user.toUtf8() + "'), ('ERPDB.PASSWORD', '" +
                     s.password.toUtf8() +
                     "');\ninsert into org_employees(emp_id, disp_ord, emp_name, login_id, "
                     "login_passwd, left_flag, login_forbidden) values "
                     "(1, 1, '管理员', 'admin', 'adm', 0, 0);\ninsert into machines(machine_num, "
                     "machine_class, machine_position, disp_ord) values ";
    // The ids are written out because the plan details refer to them: plan 1, technology 1 for
    // each machine and technology 2 for every tenth.
    QByteArray erp = "insert into ct_technology(id, batch_num, parameters_json) values (1, "
                     "'CY2405A', '{\"p302\":\"0\",\"p28\":\"φ38×230\",\"p29\":\"白色\","
                     "\"p297\":\"φ38×230\",\"p299\":\"蓝色\"}'), (2, 'CY2405B', "
                     "'{\"p302\":\"1\",\"p28\":\"φ42×250\",\"p29\":\"黄色\"}');\n"
                     "insert into ct_plan(id, date_time) values (1, '2026-05-04');\n"
                     "insert into ct_machine(id, number, type) values ";
    QByteArray details = "insert into ct_plan_detail(plan_id, machine_id, "
                         "plan_action_technology_id, up_nian, down_nian) values ";
    // For i = 0 this makes machine BF1000 with id 1, a lot with twists 1 and 1, and the second
    // lot; for i = 1 it makes BF1001 with id 2 and twists 1 and 2, without a second lot.
    for (int i = 0; i < kMachines; ++i) {
        const QByteArray n = QByteArray::number(1000 + i), id = QByteArray::number(i + 1);
        const char* sep = i ? ", " : "";
        // The parentheses are needed: sep and the literal after it are both plain C strings, which
        // cannot be added until the literal has been joined to a QByteArray.
        app += sep + ("('BF" + n + "', '包覆机', '一车间', " + id + ")");
        erp += sep + ("(" + id + ", " + n + ", 'WF120')");
        details += sep + ("(1, " + id + ", 1, 1, " + (i % 2 ? "2" : "1") + ")");
        // This tuple always follows another one, so it carries its own comma instead of sep.
        if (i % 10 == 0)
            details += ", (1, " + id + ", 2, 2, 2)";
    }
    // The insert statements have been left open for the loop and get their closing semicolons
    // here. The details go last, after the plan, machines and technologies they refer to.
    return RunSql(s, kAppDb, app + ";") && RunSql(s, kErpDb, erp + ";\n" + details + ";");
}

// The register on the bench factory, its day opened and every weight filled and saved once.
struct TBenchRegister {
    std::unique_ptr<QWidget> container;
    // Stays null when the set-up stops early, and error then holds the reason; Bench() decides by
    // this pointer whether to skip.
    TfraPaperTubeWeightMaintaince* frame = nullptr;
    // Calls of the grid's merge handler since a benchmark last set it to 0.
    int mergeQueries = 0;
    QString error;

    TBenchRegister() {
        TServer s;
        if (s.port == 0) {
            error = QStringLiteral("no SHW_TEST_DB_PORT: source the throwaway server's env file");
            return;
        }
        if (!CreateFactory(s)) {
            error = QStringLiteral("could not create the bench databases");
            return;
        }
        // ConnectDatabases is given no server details, so the settings file has to be written
        // before it is called.
        QDir().mkpath(TAppConfig::GlobalConfigDir());
        QFile f(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"));
        f.open(QIODevice::WriteOnly);
        // The port fills %1; the three-argument call then fills %2 to %4 in one pass, so a percent
        // sign inside one of these values is not taken for a placeholder.
        f.write(QStringLiteral("APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=%1\r\nAPPDB.NAME=%2\r\n"
                               "APPDB.USER=%3\r\nAPPDB.PASSWORD=%4\r\n")
                    .arg(s.port)
                    .arg(kAppDb, s.user, ScrambleText(s.password))
                    .toUtf8());
        f.close();
        FinalizeConfigs();
        if (!fmDM().ConnectDatabases(true, true)) {
            error = QStringLiteral("could not connect");
            return;
        }
        // The administrator holds every privilege.
        TUserSession::startSession(fmDM().AppDB(), QStringLiteral("admin"));
        container = std::make_unique<QWidget>();
        container->resize(1150, 700);
        frame = static_cast<TfraPaperTubeWeightMaintaince*>(
            TfraPaperTubeWeightMaintaince::GetInstance(container.get(), nullptr));
        container->show();
        // The date edit is looked up by its object name, so renaming it in the form breaks the
        // set-up here.
        frame->findChild<QDateEdit*>(QStringLiteral("DateTimePicker1"))->setDate(kDay);
        frame->SetState(1);
        TMCStringGrid* grid = frame->Grid;
        // Row 0 holds no data and is left out. Row 1 gets 42.1 and 43.1, row 10 gets 42.0 and
        // 43.0, so column 7 is always 1 above column 6.
        for (int r = 1; r < grid->RowCount(); ++r) {
            grid->SetCells(6, r, QStringLiteral("42.%1").arg(r % 10));
            grid->SetCells(7, r, QStringLiteral("43.%1").arg(r % 10));
        }
        // Gives the benchmarks that open the day stored weights to read.
        frame->SaveWeights();
        // The wrapper counts and then passes the call on to the frame's own handler, so merging
        // works as before. It is put in only now to keep the set-up's queries out of the count. It
        // captures this, so the object must stay at its address, as it does behind gBench.
        auto owner = grid->OnMergeCells;
        grid->OnMergeCells = [this, owner](TMCStringGrid* g, int32_t c, int32_t r, int32_t& left,
                                           int32_t& top, int32_t& right, int32_t& bottom) {
            ++mergeQueries;
            owner(g, c, r, left, top, right, bottom);
        };
    }
    // The widgets go first, while the session, the machine list and the database module still
    // exist. This also runs after a set-up that returned early, with container empty.
    ~TBenchRegister() {
        container.reset();
        TUserSession::stopSession(QString());
        FinalizeBFMachines();
        FinalizeDM();
    }
};

// Shared by all benchmarks and their repetitions, so the databases are created once. Each
// benchmark therefore starts from the grid and the stored rows the one before it left.
std::unique_ptr<TBenchRegister> gBench;

// The register, or nullptr with the benchmark skipped.
TBenchRegister* Bench(benchmark::State& state) {
    // A failed set-up is kept as well: later benchmarks are skipped with the same error instead of
    // trying again.
    if (!gBench)
        gBench = std::make_unique<TBenchRegister>();
    if (!gBench->frame) {
        state.SkipWithError(gBench->error.toStdString().c_str());
        return nullptr;
    }
    return gBench.get();
}

void BM_OpenDay(benchmark::State& state) {
    TBenchRegister* bench = Bench(state);
    if (!bench)
        return;
    TBenchRegister& b = *bench;
    for (auto _ : state) {
        b.frame->ReloadData();
        QCoreApplication::processEvents(); // the grid's repaint
    }
    state.counters["rows"] = double(b.frame->Grid->RowCount() - 1);
}
// Real time is used because much of the work is done by the database server, whose processor time
// does not show up in this process.
BENCHMARK(BM_OpenDay)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

// The floor: the production statement and the saved weights' statement alone.
void BM_OpenDay_StatementsOnly(benchmark::State& state) {
    TBenchRegister* bench = Bench(state);
    if (!bench)
        return;
    // Built outside the loop, so its cost is not part of the floor. The workshop name must match
    // the one CreateFactory gives its machines.
    const QString filter = MachineFilterOf(BFMachines(), QStringLiteral("一车间"));
    int rows = 0;
    for (auto _ : state) {
        std::vector<TProductionRow> plan;
        ReadProductionRows(fmDM().ErpDB(), kDay, filter,
                           [&plan](const TProductionRow& r) { plan.push_back(r); });
        TSQLQueryEx q(fmDM().AppDB());
        q.SetSQL(QStringLiteral("select machine_num, cy_no, cy_dir, tube_spec, tube_color, "
                                "tube_weight_min, tube_weight_max from cy_tube_weights where "
                                "product_date=:product_date and machine_num in (") +
                 filter + QStringLiteral(") order by machine_num, cy_dir"));
        q.SetParam(QStringLiteral("product_date"), kDay);
        q.Open();
        // Starting again at 0 makes the counter show the rows of one reading, not the sum over the
        // iterations.
        rows = 0;
        while (q.Next()) {
            benchmark::DoNotOptimize(q.Value(5).toString());
            ++rows;
        }
        benchmark::DoNotOptimize(plan.data());
    }
    state.counters["stored"] = rows;
}
BENCHMARK(BM_OpenDay_StatementsOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

// Nothing is edited between iterations, so this measures saving the same day again over rows that
// are already stored.
void BM_SaveDay(benchmark::State& state) {
    TBenchRegister* bench = Bench(state);
    if (!bench)
        return;
    TBenchRegister& b = *bench;
    for (auto _ : state)
        b.frame->SaveWeights();
    state.counters["rows"] = double(b.frame->Grid->RowCount() - 1);
}
BENCHMARK(BM_SaveDay)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

// A full repaint while the cursor moves: the blocks are not asked again.
void BM_FullRepaint(benchmark::State& state) {
    TBenchRegister* bench = Bench(state);
    if (!bench)
        return;
    TBenchRegister& b = *bench;
    TMCStringGrid* grid = b.frame->Grid;
    // Settles the merge queries still due from earlier changes before counting starts; otherwise
    // they would be charged to the first measured paint.
    grid->viewport()->repaint();
    b.mergeQueries = 0;
    int row = 1;
    for (auto _ : state) {
        // Runs 2, 3, up to 20, then 1 again, so the current cell moves before each paint.
        row = row % 20 + 1;
        grid->SetCurrent(6, row);
        grid->viewport()->repaint();
    }
    state.counters["merge_queries/paint"] =
        benchmark::Counter(double(b.mergeQueries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullRepaint)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

// After an edit the blocks of the whole grid are asked once, at the next paint.
void BM_FullRepaint_AfterEdit(benchmark::State& state) {
    TBenchRegister* bench = Bench(state);
    if (!bench)
        return;
    TBenchRegister& b = *bench;
    TMCStringGrid* grid = b.frame->Grid;
    b.mergeQueries = 0;
    int i = 0;
    for (auto _ : state) {
        // The text goes through 42.0 to 42.9 and round again, so within a run each iteration
        // really changes the cell.
        grid->SetCells(6, 1, QStringLiteral("42.%1").arg(i++ % 10));
        grid->viewport()->repaint();
    }
    state.counters["merge_queries/paint"] =
        benchmark::Counter(double(b.mergeQueries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullRepaint_AfterEdit)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Set before anything looks up a home path, so that files placed by these variables land in
    // the temporary directory. It is declared first and thus removed last, after the log in it is
    // closed.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    // A platform chosen by the caller is kept; the default must be set before QApplication, which
    // loads the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    OpenLogFile(home.filePath(QStringLiteral("bench.log")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gBench.reset(); // while the application object lives
    CloseLog();
    FinalizeConfigs();
    return 0;
}
