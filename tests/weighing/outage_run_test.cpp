// The warp-yarn weighing screen, fed by the simulated scale, records 500 bobbins while its
// application database goes away three times and the writer's connection is killed twice on
// the server. Every bobbin must be in the group file and reach lcy_weight_rec once and in
// order, and the screen must keep its pace while the server is away.
#include "lcy_weighting_test_support.h"

#include "db_test_support.h"
#include "scale_sim_support.h"

#include "config/append_log.h"
#include "data/background_db.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kBobbins = 500;
constexpr int kFramesPerSecond = 200;
constexpr int kGuiTickMs = 5;
const QString kDatabase = QStringLiteral("app");

// Net weights all different, so that a row out of place or twice is told apart.
Currency NetOf(int bobbin) {
    return G("1750") + Currency::FromRaw(bobbin * 1000); // + 0.1 g a bobbin
}

enum class TAction { Stop, Start, Kill };
struct TStep {
    int AtBobbin;
    TAction Action;
};
// Three outages of about 40 bobbins each, then two kills of the writer's connection while
// the server is up.
const TStep kSchedule[] = {{60, TAction::Stop},   {100, TAction::Start}, {140, TAction::Stop},
                           {180, TAction::Start}, {220, TAction::Stop},  {260, TAction::Start},
                           {320, TAction::Kill},  {420, TAction::Kill}};

// While the server is down its port takes connections and never answers, as a hung server or
// a network that drops packets does: a client waits for its timeout there instead of being
// refused at once, so that a connection attempt on the GUI thread cannot go unnoticed.
class TSilentPort {
public:
    ~TSilentPort() { Close(); }
    bool Open(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(fd_, 64) == 0;
    }
    // The connections waiting there are reset, and the server may take the port again.
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Plays the schedule on a thread of its own: the GUI thread never waits for the server, only
// for what the screen itself does.
class TOutageDriver {
public:
    explicit TOutageDriver(TPrivateServer& server) : server_(server) {}
    ~TOutageDriver() { Join(); }
    void Start() {
        thread_.reset(QThread::create([this] { Run(); }));
        thread_->start();
    }
    // Ends a schedule that is still waiting for bobbins, then waits for the thread.
    void Join() {
        abort_ = true;
        if (thread_)
            thread_->wait();
    }

    std::atomic<int> Bobbins{0};   // recorded so far, kept up by the GUI thread
    std::atomic<bool> Away{false}; // from the stop until the server accepts again
    std::atomic<bool> Done{false}; // the schedule has run (or failed)
    // After Join():
    QStringList Failures;
    QStringList Steps;               // what happened at which bobbin
    std::vector<qsizetype> Backlogs; // statements queued when the server came back
    std::vector<qint64> KilledIds;   // the writer's connections killed
    int Outages = 0;

private:
    void Run() {
        for (const TStep& step : kSchedule) {
            while (!abort_ && Bobbins < step.AtBobbin)
                QThread::msleep(5);
            if (abort_)
                break;
            const int from = Bobbins;
            QString error;
            switch (step.Action) {
            case TAction::Stop:
                Away = true;
                server_.Stop();
                if (!silent_.Open(server_.Address().Port))
                    Failures << QStringLiteral("port %1 not taken over: %2")
                                    .arg(server_.Address().Port)
                                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
                Steps << QStringLiteral("stop %1-%2").arg(from).arg(Bobbins.load());
                break;
            case TAction::Start:
                Backlogs.push_back(BackgroundDB().Pending().size());
                silent_.Close();
                if (!server_.Start(&error))
                    Failures << QStringLiteral("start at bobbin %1: %2").arg(from).arg(error);
                Away = false;
                ++Outages;
                Steps << QStringLiteral("start %1-%2 (%3 queued)")
                             .arg(from)
                             .arg(Bobbins.load())
                             .arg(Backlogs.back());
                break;
            case TAction::Kill:
                if (!KillWriter(&error))
                    Failures << QStringLiteral("kill at bobbin %1: %2").arg(from).arg(error);
                Steps << QStringLiteral("kill %1-%2").arg(from).arg(Bobbins.load());
                break;
            }
            if (!Failures.isEmpty())
                break;
        }
        Done = true;
    }

    // Ids of the connections on the application database other than `admin`'s own.
    static QList<qint64> OtherConnections(QSqlDatabase& admin, QString* error) {
        QSqlQuery q(admin);
        QList<qint64> ids;
        if (!q.exec(QStringLiteral("select id from information_schema.processlist "
                                   "where db = '%1' and id <> connection_id()")
                        .arg(kDatabase))) {
            *error = q.lastError().text();
            return ids;
        }
        while (q.next())
            ids << q.value(0).toLongLong();
        return ids;
    }

    // Kills the writer's connection once it is there (the screen opens none of its own) and
    // waits until the writer has connected again.
    bool KillWriter(QString* error) {
        const QString name = QStringLiteral("outage-admin");
        bool killed = false;
        {
            QSqlDatabase admin = MakeConnection(name, server_.Address(), {});
            if (!admin.open()) {
                *error = admin.lastError().text();
            } else {
                killed = KillWriterOn(admin, error);
            }
        }
        QSqlDatabase::removeDatabase(name);
        return killed;
    }
    bool KillWriterOn(QSqlDatabase& admin, QString* error) {
        QElapsedTimer t;
        t.start();
        QList<qint64> ids;
        while (ids.isEmpty() && error->isEmpty() && t.elapsed() < 30000 && !abort_) {
            ids = OtherConnections(admin, error);
            if (ids.isEmpty())
                QThread::msleep(10);
        }
        if (ids.size() != 1) {
            if (error->isEmpty())
                *error = QStringLiteral("%1 connections on the database instead of the writer's")
                             .arg(ids.size());
            return false;
        }
        QSqlQuery q(admin);
        if (!q.exec(QStringLiteral("kill %1").arg(ids.first()))) {
            *error = q.lastError().text();
            return false;
        }
        KilledIds.push_back(ids.first());
        // A new connection of the writer: the kill was noticed and survived.
        t.restart();
        while (t.elapsed() < 30000 && !abort_) {
            const QList<qint64> now = OtherConnections(admin, error);
            if (!error->isEmpty())
                return false;
            if (!now.isEmpty() && !now.contains(ids.first()))
                return true;
            QThread::msleep(10);
        }
        *error = QStringLiteral("the writer did not connect again after the kill");
        return false;
    }

    TPrivateServer& server_;
    TSilentPort silent_;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> abort_{false};
};

// The GUI thread's pace, from the ticks of a 5 ms timer: the longest time between two ticks,
// and that time less the time the thread ran (drawing, its own work) or was ready to run and
// waited for a processor of this shared machine. What is left is the time it stood still in
// a call: a file sync, a lock, a connection.
class TGuiPace {
public:
    TGuiPace(std::function<bool()> away, std::function<void()> onTick)
        : away_(std::move(away)), onTick_(std::move(onTick)),
          schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(kGuiTickMs);
        QObject::connect(&tick_, &QTimer::timeout, &tick_, [this] { Tick(); });
    }
    ~TGuiPace() {
        if (schedstat_ >= 0)
            ::close(schedstat_);
    }
    bool Measures() const { return schedstat_ >= 0; }
    void Start() {
        clock_.start();
        lastNs_ = clock_.nsecsElapsed();
        lastRunDelayNs_ = RunningOrReadyNs();
        tick_.start();
    }
    void Stop() { tick_.stop(); }

    double Longest = 0, LongestAway = 0;           // between two ticks, ms
    double LongestStill = 0, LongestStillAway = 0; // ... less running and run delay

private:
    void Tick() {
        const qint64 now = clock_.nsecsElapsed();
        const qint64 runDelay = RunningOrReadyNs();
        const double gap = double(now - lastNs_) / 1e6;
        const double still = gap - double(runDelay - lastRunDelayNs_) / 1e6;
        const bool away = away_();
        Longest = std::max(Longest, gap);
        LongestStill = std::max(LongestStill, still);
        if (away || lastAway_) {
            LongestAway = std::max(LongestAway, gap);
            LongestStillAway = std::max(LongestStillAway, still);
        }
        lastNs_ = now;
        lastRunDelayNs_ = runDelay;
        lastAway_ = away;
        onTick_();
    }
    // /proc's "cpu time, run delay, time slices" of this thread: the first two, summed, in
    // nanoseconds.
    qint64 RunningOrReadyNs() const {
        char text[128] = {};
        const ssize_t n = ::pread(schedstat_, text, sizeof text - 1, 0);
        long long cpu = 0, delay = 0;
        return n > 0 && std::sscanf(text, "%lld %lld", &cpu, &delay) == 2 ? cpu + delay : 0;
    }

    std::function<bool()> away_;
    std::function<void()> onTick_;
    int schedstat_;
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 lastNs_ = 0, lastRunDelayNs_ = 0;
    bool lastAway_ = false;
};

// The nets of the application database's rows, in the order the server numbered them.
std::vector<Currency> ServerNets(QSqlDatabase& db, QString* error) {
    std::vector<Currency> nets;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral(
            "select cast(gross_w - tube_w as char) from lcy_weight_rec order by rec_id"))) {
        *error = q.lastError().text();
        return nets;
    }
    while (q.next())
        nets.push_back(ParseCurrency(q.value(0).toString()).value_or(Currency()));
    return nets;
}

// How `actual` differs from the nets fed: the bobbins missing or there more than once, and
// where the order first differs.
struct TComparison {
    int Lost = 0, Duplicated = 0;
    QStringList Faults;
};
TComparison Compare(const std::vector<Currency>& actual, const std::vector<Currency>& fed) {
    std::map<Currency, int> seen;
    for (Currency net : actual)
        ++seen[net];
    TComparison c;
    for (size_t i = 0; i < fed.size(); ++i) {
        const int n = seen[fed[i]];
        if (n == 0) {
            ++c.Lost;
            c.Faults << QStringLiteral("bobbin %1 missing").arg(i + 1);
        } else if (n > 1) {
            c.Duplicated += n - 1;
            c.Faults << QStringLiteral("bobbin %1 %2 times").arg(i + 1).arg(n);
        }
    }
    if (actual.size() != fed.size())
        c.Faults << QStringLiteral("%1 instead of %2").arg(actual.size()).arg(fed.size());
    const auto [a, f] = std::mismatch(actual.begin(), actual.end(), fed.begin(), fed.end());
    if (a != actual.end() || f != fed.end())
        c.Faults << QStringLiteral("first difference at position %1").arg(a - actual.begin() + 1);
    return c;
}

std::vector<Currency> NetsOf(const TLCYWeightGroup& g) {
    std::vector<Currency> nets;
    for (const TLCYWeightRec& r : g.Records())
        nets.push_back(r.NetWeight());
    return nets;
}

TEST(OutageRun, FiveHundredBobbinsThroughOutagesAndKillsArriveOnceInOrder) {
    if (!TestDbServer().Available()) {
        if (qEnvironmentVariable("CI") == QStringLiteral("true"))
            FAIL() << "no test database server although CI=true";
        GTEST_SKIP() << "no test database server";
    }
    // The program's files in memory where the machine has it: this run is about the server
    // going away, and on one shared disk the program's synced appends would wait for the
    // flushes of the server stopping and starting beside it, which no factory server on a
    // machine of its own causes. The server keeps its data on the disk, where its shutdown
    // takes the time a real one does.
    std::unique_ptr<TWeighingEnv> envInMemory;
    {
        const QByteArray tmp = qgetenv("TMPDIR");
        THookGuard restoreTmp(tmp, [](const QByteArray& old) {
            old.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", old);
        });
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            qputenv("TMPDIR", "/dev/shm");
        envInMemory = std::make_unique<TWeighingEnv>();
    }
    TWeighingEnv& env = *envInMemory;
    TPrivateServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ASSERT_EQ(CreateAppDatabase(server.Address(), kDatabase), QString());
    env.PointGlobalCfgAt(server.Address().Host, server.Address().Port, kDatabase,
                         server.Address().User, {});

    // Each bobbin is put on (unsteady, then at rest for a few frames) and taken off.
    const Currency tube = G("85.6");
    QStringList script{QStringLiteral("0:3")};
    std::vector<Currency> expected;
    for (int i = 0; i < kBobbins; ++i) {
        expected.push_back(NetOf(i));
        script << QStringLiteral("%1:0.05,0:0.04").arg(FormatCurrency(NetOf(i) + tube, 1));
    }
    QProcess sim;
    ASSERT_EQ(StartScaleSim(sim, QStringLiteral(SHW_TOOL_PATH),
                            env.Home.Path() + QStringLiteral("/ttyScale"), script.join(u','),
                            kFramesPerSecond),
              QString());

    auto container = std::make_unique<QWidget>();
    container->resize(1200, 720);
    auto* frame = new TTestWeighingFrame(container.get(), nullptr);
    frame->show();
    container->show();
    TLCYWeightGroup* g = AddWeighingGroup("CY2412A", "S", "1700");
    const QString file = WeightDataFolder() + g->FileName();
    ASSERT_TRUE(frame->SetState(1));
    frame->Enter(QStringLiteral("101"), FormatCurrency(tube, 1), QStringLiteral("张三"));
    frame->ClickStatus();
    ASSERT_TRUE(frame->Weighing());

    TOutageDriver driver(server);
    TGuiPace pace([&] { return driver.Away.load(); }, [&] { driver.Bobbins = g->Count(); });
    ASSERT_TRUE(pace.Measures()) << "no /proc/thread-self/schedstat";
    pace.Start();
    driver.Start();

    const bool recorded = RunEventsUntil(
        [&] {
            return driver.Done && g->Count() >= kBobbins &&
                   frame->Status() == QStringLiteral("等待新数据");
        },
        240000);
    pace.Stop();
    driver.Join();
    sim.terminate();
    sim.waitForFinished();
    const int count = g->Count();
    const QString counter = frame->Text("lbWeightsCount");
    const int gridRows = frame->GridRows();
    frame->SetState(0);
    container.reset(); // the screen closes
    EXPECT_TRUE(driver.Failures.isEmpty()) << driver.Failures.join(u'\n').toStdString();
    ASSERT_TRUE(recorded) << count << " bobbins recorded; "
                          << driver.Steps.join(u',').toStdString();
    EXPECT_EQ(count, kBobbins);
    EXPECT_EQ(counter, QStringLiteral("已称重%1筒").arg(kBobbins));
    EXPECT_EQ(gridRows, kBobbins);
    // The operator was never troubled: the writer reports outages to the log alone.
    EXPECT_TRUE(env.Responder.Boxes.empty()) << env.Responder.Boxes.front().Text.toStdString();

    // The schedule really happened: three outages, each holding statements back, two kills.
    EXPECT_EQ(driver.Outages, 3);
    ASSERT_EQ(driver.Backlogs.size(), 3u);
    for (qsizetype backlog : driver.Backlogs)
        EXPECT_GT(backlog, 0);
    EXPECT_EQ(driver.KilledIds.size(), 2u);

    // The screen never waited for the server while it was away. A call to a silent server
    // stands still for the client's connect timeout, seconds; what a shared machine adds
    // (a processor taken by its host, a disk busy with the server's shutdown) stays well
    // below a second, so the limit is a call's scale. The figure itself is printed below.
    constexpr double kLimitMs = 1000;
    EXPECT_LE(pace.LongestStillAway, kLimitMs)
        << "the GUI thread stood still while the server was away";

    // The group file read again: with its side log as the program left it open, and alone
    // after the program's end folded the log in.
    for (const bool programEnded : {false, true}) {
        SCOPED_TRACE(programEnded ? "after the program's end" : "with the side log");
        if (programEnded) {
            FinalizeWeightGroups();
            EXPECT_FALSE(QFileInfo::exists(TAppendLog::SideLogOf(file)));
        }
        TLCYWeightGroup reread;
        ASSERT_TRUE(reread.LoadFromFile(file, &error)) << error.toStdString();
        EXPECT_TRUE(NetsOf(reread) == expected)
            << Compare(NetsOf(reread), expected).Faults.join(u',').toStdString();
    }

    // The server up for good, the writer brings every row, once and in order.
    std::vector<Currency> rows;
    const QString connection = QStringLiteral("outage-check");
    {
        QSqlDatabase db = MakeConnection(connection, server.Address(), kDatabase);
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        const bool drained = RunEventsUntil(
            [&] {
                return BackgroundDB().Pending().isEmpty() &&
                       ScalarQuery(db, QStringLiteral("select count(*) from lcy_weight_rec"))
                               .toInt() >= kBobbins;
            },
            60000);
        EXPECT_TRUE(drained) << BackgroundDB().Pending().size() << " statements still queued";
        rows = ServerNets(db, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
    QSqlDatabase::removeDatabase(connection);
    EXPECT_FALSE(QFileInfo::exists(BackgroundDB().FailedFile())) << "statements set aside";

    const TComparison c = Compare(rows, expected);
    EXPECT_TRUE(rows == expected) << c.Faults.join(u',').toStdString() << "; schedule "
                                  << driver.Steps.join(u',').toStdString();

    std::printf("outage run: %d bobbins, %d outages, %zu kills; while the server was away the "
                "GUI thread stood still at most %.1f ms (largest gap between its ticks %.1f ms, "
                "in the whole run %.1f / %.1f ms); %d rows lost, %d duplicated\n"
                "schedule: %s\n",
                count, driver.Outages, driver.KilledIds.size(), pace.LongestStillAway,
                pace.LongestAway, pace.LongestStill, pace.Longest, c.Lost, c.Duplicated,
                qPrintable(driver.Steps.join(QStringLiteral(", "))));
}

} // namespace
