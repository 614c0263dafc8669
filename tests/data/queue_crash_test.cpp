// The queue under SIGKILL: a child process queues numbered statements through the real
// writer and is killed at random points, while its own server is up in some cycles and
// stopped in others. Nothing acknowledged is lost, order holds, and a kill sends at most one
// statement twice.
#include "data/sql_queue.h"

#include "db_test_support.h"

#include <QDir>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <csignal>
#include <map>
#include <random>
#include <set>

namespace {

constexpr int kCycles = 100;
constexpr qint64 kCycleRange = 1000000; // numbers of cycle c start at c * kCycleRange

qint64 NumberOf(const QString& sql) {
    const QString text = TSqlQueueFile::Unescape(sql);
    const qsizetype open = text.lastIndexOf(u'(');
    return text.mid(open + 1, text.size() - open - 2).toLongLong();
}

class QueueCrash : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        db = MakeConnection(QStringLiteral("queue-crash"), server.Address(), {});
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("create database app")));
        ASSERT_TRUE(q.exec(
            QStringLiteral("create table app.q(id int auto_increment primary key, n bigint)")));
        ASSERT_TRUE(q.exec(QStringLiteral("use app")));
        ASSERT_TRUE(q.exec(AppSchemaTable(QStringLiteral("desktop_sql_batches"))));
        db.close();
        db.setDatabaseName(QStringLiteral("app"));
        const TTestDbServer a = server.Address();
        WriteTestGlobalCfg(a.Host, a.Port, QStringLiteral("app"), a.User, a.Password);
        ASSERT_TRUE(QDir().mkpath(QueueDir()));
    }
    void TearDown() override {
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("queue-crash"));
    }

    QString QueueDir() const { return home.Path() + QStringLiteral("/queue"); }
    QString Pending() const { return QueueDir() + QStringLiteral("/pending.sql"); }

    QStringList ChildArgs(const QStringList& more) const {
        return QStringList{Pending(), home.Path() + QStringLiteral("/child.log")} + more;
    }

    // The numbers that reached the table, in the order of their rows.
    std::vector<qint64> Arrived() {
        std::vector<qint64> out;
        db.close();
        if (!db.open()) {
            ADD_FAILURE() << db.lastError().text().toStdString();
            return out;
        }
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QStringLiteral("select n from q order by id")));
        while (q.next())
            out.push_back(q.value(0).toLongLong());
        return out;
    }

    TScratchHome home;
    TPrivateServer server;
    QSqlDatabase db;
};

TEST_F(QueueCrash, KilledAtRandomPointsLosesNothingAcknowledged) {
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto ms = [&](int from, int to) {
        return std::uniform_int_distribution<int>(from, to)(rng);
    };
    // The server goes away in the middle of some cycles and comes back in others.
    const std::map<int, bool> toggles = {{12, false}, {30, true}, {55, false}, {75, true}};
    bool up = true;
    std::vector<qint64> acked;
    std::map<int, qint64> lastAcked; // per cycle
    int downCycles = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        QProcess child;
        child.start(QStringLiteral(QUEUE_CHILD_PATH),
                    ChildArgs({QStringLiteral("run"), QString::number(cycle * kCycleRange)}));
        ASSERT_TRUE(child.waitForStarted());
        QThread::msleep(ms(10, 250)); // a random point of its life, the start included
        if (auto t = toggles.find(cycle); t != toggles.end()) {
            QString error;
            if (t->second)
                ASSERT_TRUE(server.Start(&error)) << error.toStdString();
            else
                server.Stop();
            up = t->second;
            QThread::msleep(ms(0, 150));
        }
        downCycles += up ? 0 : 1;
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));
        for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) {
                acked.push_back(line.toLongLong());
                lastAcked[cycle] = acked.back();
            }

        // The queue always loads, and what was acknowledged is either sent or still queued.
        QStringList queued;
        try {
            queued = TSqlQueueFile::ReadQueue(Pending());
        } catch (const std::exception& e) {
            FAIL() << "cycle " << cycle << ": the queue does not load: " << e.what();
        }
        if (up) {
            std::set<qint64> there;
            for (qint64 n : Arrived())
                there.insert(n);
            for (const QString& sql : queued)
                there.insert(NumberOf(sql));
            for (qint64 n : acked)
                ASSERT_TRUE(there.count(n)) << "cycle " << cycle << ": " << n << " lost";
        }
    }
    EXPECT_GT(downCycles, 10);
    ASSERT_TRUE(up);
    ASSERT_GT(acked.size(), 1000u);

    QProcess drain;
    drain.start(QStringLiteral(QUEUE_CHILD_PATH), ChildArgs({QStringLiteral("drain")}));
    ASSERT_TRUE(drain.waitForFinished(180000));
    ASSERT_EQ(drain.exitStatus(), QProcess::NormalExit)
        << drain.readAllStandardError().right(4000).toStdString();
    ASSERT_EQ(drain.exitCode(), 0);

    const std::vector<qint64> arrived = Arrived();
    std::map<qint64, int> times;
    std::vector<qint64> firsts;
    for (qint64 n : arrived)
        if (times[n]++ == 0)
            firsts.push_back(n);
    for (qint64 n : acked)
        EXPECT_TRUE(times.count(n)) << n << " acknowledged, never arrived";
    // Arrived once in queue order; only numbers a child had queued (at most the one after
    // its last acknowledgement, killed before it could print it). A batch carries its mark,
    // so a kill sends at most one statement twice: one sent alone.
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
    int duplicates = 0;
    for (const auto& [n, count] : times) {
        EXPECT_LE(count, 2) << n;
        duplicates += count - 1;
        const int cycle = int(n / kCycleRange);
        const qint64 last = lastAcked.count(cycle) ? lastAcked[cycle] : cycle * kCycleRange - 1;
        EXPECT_LE(n, last + 1) << n << " was never queued";
    }
    std::printf("%d kills (%d with the server down), %zu statements acknowledged, %zu arrived, "
                "%d sent twice\n",
                kCycles, downCycles, acked.size(), arrived.size(), duplicates);
    EXPECT_LE(duplicates, kCycles);

    // After the clean end the queue file alone says what is left (nothing), beside its
    // progress record.
    EXPECT_EQ(QDir(QueueDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("pending.progress"), QStringLiteral("pending.sql")}));
    EXPECT_EQ(ReadFileBytes(Pending()), QByteArray());
}

} // namespace
