// A process appending records to a weight group is killed at random moments, again and again,
// with the database up in some rounds and down in others. Every record it reported as added
// must be in the group afterwards, once and in order, and reach lcy_weight_rec once the
// database is up; a kill may cost at most one row sent twice.
#include "weighing_test_support.h"

#include "db_test_support.h"

#include "config/append_log.h"

#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>

#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

const QString kGroupFile = QStringLiteral("W20260105T070000_CRASH_S捻.xml");

// Lines "ACK <id>" the child wrote before it died (a torn last line does not count).
QStringList Acknowledged(const QByteArray& out) {
    QStringList ids;
    const QList<QByteArray> lines = out.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].startsWith("ACK "))
            ids.append(QString::fromUtf8(lines[i].mid(4)));
    return ids;
}

int Cycles() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("SHW_CRASH_CYCLES", &ok);
    return ok && n > 0 ? n : 120;
}

TEST(GroupCrash, AcknowledgedRecordsSurviveKillsAndReachTheDatabase) {
    if (!TestDbServer().Available()) {
        if (qEnvironmentVariable("CI") == QStringLiteral("true"))
            FAIL() << "no test database server although CI=true";
        GTEST_SKIP() << "no test database server";
    }
    TWeighingEnv env;
    TPrivateServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    ASSERT_EQ(CreateAppDatabase(server.Address(), QStringLiteral("app")), QString());
    env.PointGlobalCfgAt(server.Address().Host, server.Address().Port, QStringLiteral("app"),
                         server.Address().User, {});
    const QString path = WeightDataFolder() + kGroupFile;

    std::mt19937 rng(qEnvironmentVariableIntValue("SHW_CRASH_SEED") + 13);
    const int cycles = Cycles();
    // The database is down for the middle third of the rounds.
    const int downFrom = cycles / 3, downTo = 2 * cycles / 3;
    QStringList acked; // in the order the child reported them
    int kills = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle == downFrom) {
            server.Stop();
        } else if (cycle == downTo) {
            ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        }
        QProcess child;
        child.start(QStringLiteral(SHW_CRASH_CHILD),
                    {QStringLiteral("add"), QString::number(cycle)});
        ASSERT_TRUE(child.waitForStarted());
        // Mostly while appending; every fourth round anywhere from the start, the load and
        // the re-queueing of what the last kill left owed included.
        if (cycle % 4 != 3) {
            QElapsedTimer t;
            t.start();
            while (!child.canReadLine() && child.state() == QProcess::Running &&
                   t.elapsed() < 30000)
                child.waitForReadyRead(100);
            ASSERT_EQ(child.state(), QProcess::Running)
                << child.readAllStandardError().toStdString();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 31));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
        }
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));
        ++kills;
        acked += Acknowledged(child.readAllStandardOutput());

        // The group always reads; the acknowledged records are all there, once, in order.
        TLCYWeightGroup g;
        ASSERT_TRUE(g.LoadFromFile(path, &error)) << error.toStdString();
        QStringList ids;
        std::set<QString> seen;
        for (const TLCYWeightRec& r : g.Records()) {
            ASSERT_TRUE(seen.insert(r.Weighter).second) << "twice: " << r.Weighter.toStdString();
            ids.append(r.Weighter);
        }
        const std::set<QString> ackedSet(acked.begin(), acked.end());
        QStringList ackedInGroup;
        for (const QString& id : ids)
            if (ackedSet.count(id))
                ackedInGroup.append(id);
        ASSERT_EQ(ackedInGroup, acked);
        // At most the record in hand at each kill was added without being reported.
        ASSERT_LE(ids.size() - acked.size(), kills);
    }

    // The database up, one clean run drains everything and ends with the files alone.
    QProcess child;
    child.start(QStringLiteral(SHW_CRASH_CHILD), {QStringLiteral("drain")});
    ASSERT_TRUE(child.waitForFinished(180000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(TAppendLog::SideLogOf(path)));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(ReadBytes(path)));
    TLCYWeightGroup g;
    ASSERT_TRUE(g.LoadFromFile(path));

    std::map<QString, int> rows;
    {
        QSqlDatabase db =
            MakeConnection(QStringLiteral("crash-check"), server.Address(), QStringLiteral("app"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("select weighter, count(*) from lcy_weight_rec "
                                          "where cy_no='CRASH' group by weighter")));
        while (q.next())
            rows[q.value(0).toString()] = q.value(1).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("crash-check"));
    int duplicates = 0;
    for (const TLCYWeightRec& r : g.Records()) {
        EXPECT_GE(rows[r.Weighter], 1) << "missing: " << r.Weighter.toStdString();
        duplicates += std::max(0, rows[r.Weighter] - 1);
    }
    EXPECT_EQ(rows.size(), size_t(g.Count())); // nothing the group does not hold
    std::printf("%d kills, %d records (%lld acknowledged), %d rows sent twice\n", kills, g.Count(),
                static_cast<long long>(acked.size()), duplicates);
    EXPECT_LE(duplicates, kills);
}

} // namespace
