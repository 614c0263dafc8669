// The power goes while the program records: the program's home lies on a file system that
// loses every change not yet synced when the test says so. Each cut: the program under test
// runs a random time, is killed, the power goes, and the program starts again on what is
// left, in a new boot. The database server lives on the normal disk and keeps what it
// committed. After every cut: every acknowledged record is in its file once and in order,
// every file loads, and the configuration is the old or the new one; after a last clean run,
// every acknowledged bobbin is in lcy_weight_rec once and every numbered statement arrived
// once.
//   SHW_POWER_CUTS=N       cuts per path (a handful by default)
//   SHW_POWER_CUT_SEED=S   the seed of a run to make again (each run prints its own)
#include "power_cut_support.h"

#include "db_test_support.h"

#include "config/app_cfg.h"
#include "config/append_log.h"
#include "data/sql_queue.h"
#include "sorting/wl_weight_journal.h"
#include "sorting/wl_weight_partitions.h"
#include "weighing/lcy_weight_groups.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

namespace {

constexpr int kDefaultCuts = 6;
const QString kGroupFile = QStringLiteral("W20260105T070000_CRASH_S捻.xml");

bool OnCi() {
    return qEnvironmentVariable("CI") == QStringLiteral("true");
}

QByteArray Text(const QString& s) {
    return s.toUtf8();
}

// The acknowledged records against what a file holds: acknowledged ones missing join `lost`
// (once), records twice or out of their acknowledged order join `misplaced`.
struct TRecordCheck {
    int NewlyLost = 0;
    int NewlyMisplaced = 0;
};
TRecordCheck CheckRecords(const QStringList& inFile, const QStringList& acked,
                          std::set<QString>& lost, std::set<QString>& misplaced) {
    TRecordCheck r;
    std::map<QString, int> ackOrder;
    for (int i = 0; i < acked.size(); ++i)
        ackOrder.emplace(acked[i], i);
    std::map<QString, int> times;
    int latest = -1;
    for (const QString& id : inFile) {
        if (++times[id] == 2 && misplaced.insert(id).second)
            ++r.NewlyMisplaced;
        const auto at = ackOrder.find(id);
        if (at == ackOrder.end() || times[id] > 1)
            continue;
        if (at->second < latest && misplaced.insert(id).second)
            ++r.NewlyMisplaced;
        latest = std::max(latest, at->second);
    }
    for (const QString& id : acked)
        if (!times.count(id) && lost.insert(id).second)
            ++r.NewlyLost;
    return r;
}

// Rows of lcy_weight_rec per value of `key` (among the rows `where` selects).
std::map<QString, int> RowsBy(const TTestDbServer& server, const QString& database,
                              const QString& key, const QString& where) {
    std::map<QString, int> rows;
    {
        QSqlDatabase db = MakeConnection(QStringLiteral("cut-check"), server, database);
        if (!db.open()) {
            ADD_FAILURE() << db.lastError().text().toStdString();
        } else {
            QSqlQuery q(db);
            if (!q.exec(
                    QStringLiteral("select %1, count(*) from lcy_weight_rec where %2 group by %1")
                        .arg(key, where)))
                ADD_FAILURE() << q.lastError().text().toStdString();
            while (q.next())
                rows[q.value(0).toString()] = q.value(1).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cut-check"));
    return rows;
}

// After the last clean run: each acknowledged bobbin once in the table (the ones missing
// join `lost`), and what the path's checks found, into `tally`.
void TallyRecords(const std::map<QString, int>& rows, const QStringList& acked,
                  std::set<QString>& lost, const std::set<QString>& misplaced, TCutTally& tally) {
    int64_t twice = 0;
    for (const auto& [id, n] : rows)
        twice += std::max(0, n - 1);
    for (const QString& id : acked)
        if (!rows.count(id) && lost.insert(id).second)
            Report("  not in lcy_weight_rec: " + Text(id));
    tally.SentTwice = twice;
    tally.Acknowledged = acked.size();
    tally.Lost = int64_t(lost.size());
    tally.Misplaced = int64_t(misplaced.size());
}

// The weighers of a group file's records, in order; nullopt with `error` set when it does
// not load.
std::optional<QStringList> GroupWeighers(const QString& file, QString* error) {
    TLCYWeightGroup g;
    if (!g.LoadFromFile(file, error))
        return std::nullopt;
    QStringList ids;
    for (const TLCYWeightRec& r : g.Records())
        ids.append(r.Weighter);
    return ids;
}

// The database away for the middle third of a run's cuts: from cut From, back at cut To.
struct TOutage {
    explicit TOutage(int cuts) : From(cuts / 3), To(std::max(From + 1, 2 * cuts / 3)) {}
    bool Away(int cycle) const { return cycle >= From && cycle < To; }
    int From, To;
};

class PowerCut : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        server_.reset();
        serverUp_ = false;
    }

    void SetUp() override {
        const QString why = PowerCutsUnavailable();
        if (!why.isEmpty()) {
            if (OnCi())
                FAIL() << why.toStdString() << " although CI=true";
            GTEST_SKIP() << why.toStdString();
        }
        seed_ = PowerCutSeed();
        rng_.seed(seed_);
        Report("seed " + QByteArray::number(seed_) + " (SHW_POWER_CUT_SEED makes this run again)");
        QString error;
        ASSERT_TRUE(fs_.Mount(&error)) << error.toStdString();
        home_ = std::make_unique<TPowerCutHome>(fs_.Root());
        // A workstation in use for a while: its folders were made long ago.
        WeightDataFolder();
        SyncTree(fs_.Root());
        boots_ = std::make_unique<TBoots>(rng_);
    }

    void TearDown() override { home_.reset(); }

    // The database server of the suite, up; a skip (a failure under CI) when it cannot start.
    TPrivateServer* Server() {
        if (!server_)
            server_ = std::make_unique<TPrivateServer>();
        QString error;
        if (!serverUp_ && !StartServer(&error)) {
            if (OnCi())
                ADD_FAILURE() << "no database server: " << error.toStdString();
            return nullptr;
        }
        return server_.get();
    }
    // Away and back: a server started again while it runs would be a second one on its files.
    static void StopServer() {
        server_->Stop();
        serverUp_ = false;
    }
    static bool StartServer(QString* error) {
        serverUp_ = serverUp_ || server_->Start(error);
        return serverUp_;
    }

    int Between(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng_); }

    // Before cut `cycle`: the server stopped or started again as `outage` says; false with
    // `error` set when it does not start.
    static bool FollowOutage(const TOutage& outage, int cycle, QString* error) {
        if (cycle == outage.From)
            StopServer();
        else if (cycle == outage.To)
            return StartServer(error);
        return true;
    }

    // The child killed and reaped, the power cut, a new boot; what the cut left, copied for
    // the checks. Returns the copy's root ("" with a failure).
    QString Cut(TCutChild& child, bool mayHaveEnded = false) {
        if (!mayHaveEnded && !child.Running())
            ADD_FAILURE() << "the program under test ended by itself (exit " << child.ExitCode()
                          << "): " << child.Errors().toStdString();
        child.Kill();
        QString error;
        const QByteArray said = fs_.Cut(&error);
        if (said.isEmpty()) {
            ADD_FAILURE() << error.toStdString();
            return {};
        }
        boots_->NextBoot();
        return Snapshot();
    }
    // A started child run, then the cut (see Cut): mostly up to `afterReady` ms once it is
    // ready; every fourth cut up to `fromStart` ms from its start, so that the cut may also
    // come while it loads and queues again what the last cut left owed.
    QString RunAndCut(TCutChild& child, int cycle, int afterReady, int fromStart) {
        if (!child.Started()) {
            ADD_FAILURE() << "the program under test does not start";
            return {};
        }
        if (cycle % 4 != 3) {
            if (!child.WaitForLine("READY", 30000)) {
                ADD_FAILURE() << "not ready: " << child.Errors().toStdString();
                return {};
            }
            child.RunFor(Between(0, afterReady));
        } else {
            child.RunFor(Between(0, fromStart));
        }
        return Cut(child);
    }

    // The mount as it is now, copied (the copy before it is done with and goes).
    QString Snapshot() {
        QDir(snapshots_.path() + QStringLiteral("/%1").arg(snapshotCount_)).removeRecursively();
        const QString to = snapshots_.path() + QStringLiteral("/%1").arg(++snapshotCount_);
        if (!CopyTree(fs_.Root(), to)) {
            ADD_FAILURE() << "cannot copy the mount to " << to.toStdString();
            return {};
        }
        return to;
    }
    // A file of the mount, in a copy of it.
    QString In(const QString& copy, const QString& path) const {
        return copy + path.mid(fs_.Root().size());
    }

    // What the program left after its last clean start: temporary files, files set aside,
    // and group files its index does not name.
    void CountLeftovers(const QString& copy, TCutTally& tally) {
        const QStringList left = TemporaryFiles(copy);
        const QStringList aside = SetAsideFiles(copy);
        const QString folder = In(copy, WeightDataFolder());
        QSet<QString> named;
        const QString index = ReadTextFile(folder + QStringLiteral("group_list.txt"));
        for (const QString& line : index.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            named.insert(line.mid(line.indexOf(u'=') + 1));
        QStringList unnamed;
        for (const QString& file : QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files))
            if (!named.contains(file))
                unnamed.append(file);
        for (const QString& f : left)
            Report("  left over: " + Text(f));
        for (const QString& f : aside)
            Report("  set aside: " + Text(f));
        for (const QString& f : unnamed)
            Report("  unnamed: " + Text(f));
        tally.LeftOver = left.size();
        tally.SetAside = aside.size();
        tally.Unnamed = unnamed.size();
    }

    // The end of a path's run: what the last clean start left counted, the tally printed and
    // checked. A group file the index does not name is allowed (made or removed at a cut).
    void FinishRun(const QString& copy, TCutTally& tally) {
        CountLeftovers(copy, tally);
        tally.Print();
        EXPECT_EQ(tally.Lost, 0);
        EXPECT_EQ(tally.SentTwice, 0);
        EXPECT_EQ(tally.Unreadable, 0);
        EXPECT_EQ(tally.Misplaced, 0);
        EXPECT_EQ(tally.Miscounted, 0);
        EXPECT_EQ(tally.LeftOver, 0);
        EXPECT_EQ(tally.SetAside, 0);
    }

    static std::unique_ptr<TPrivateServer> server_;
    static bool serverUp_;
    unsigned seed_ = 0;
    std::mt19937 rng_;
    TPowerCutFs fs_;
    std::unique_ptr<TPowerCutHome> home_;
    std::unique_ptr<TBoots> boots_;
    QTemporaryDir snapshots_;
    int snapshotCount_ = 0;
};

std::unique_ptr<TPrivateServer> PowerCut::server_;
bool PowerCut::serverUp_ = false;

// The program trusts what was written unsynced in the same boot, so each start after a cut
// must see a boot id of its own, as after a real power cut.
TEST_F(PowerCut, EachStartAfterACutSeesANewBoot) {
    auto bootSeen = [&] {
        TCutChild child(*boots_, QStringLiteral("/bin/cat"),
                        {QStringLiteral("/proc/sys/kernel/random/boot_id")});
        EXPECT_TRUE(child.WaitForEnd(10000));
        EXPECT_EQ(child.ExitCode(), 0) << child.Errors().toStdString();
        return child.Lines().value(0);
    };
    const QByteArray machine = ReadFileBytes(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    const QByteArray first = bootSeen();
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(first, bootSeen()); // no cut, the same boot
    EXPECT_NE(first + '\n', machine);
    boots_->NextBoot();
    const QByteArray second = bootSeen();
    EXPECT_EQ(second.size(), 36);
    EXPECT_NE(second, first);

    // Its clocks count from the cut, not from this machine's start.
    auto uptime = [](const QByteArray& text) {
        return text.split(' ').value(0).toDouble();
    };
    const double machineAtCut = uptime(ReadFileBytes(QStringLiteral("/proc/uptime")));
    boots_->NextBoot();
    TCutChild child(*boots_, QStringLiteral("/bin/cat"), {QStringLiteral("/proc/uptime")});
    ASSERT_TRUE(child.WaitForEnd(10000));
    const double machineNow = uptime(ReadFileBytes(QStringLiteral("/proc/uptime")));
    const double seen = uptime(child.Lines().value(0));
    EXPECT_GE(seen, 0.0);
    EXPECT_LE(seen, machineNow - machineAtCut + 0.01);
}

// The weighing screen's way of recording a bobbin into a warp-yarn group (one sync, its row
// queued unsynced), the database away for the middle third of the cuts.
TEST_F(PowerCut, WarpYarnGroupWithItsQueue) {
    TPrivateServer* server = Server();
    if (!server)
        GTEST_SKIP() << "no database server";
    const TTestDbServer address = server->Address();
    ASSERT_EQ(CreateAppDatabase(address, QStringLiteral("cut_group")), QString());
    ASSERT_TRUE(WriteDurableGlobalCfg(address.Port, QStringLiteral("cut_group")));
    const QString path = WeightDataFolder() + kGroupFile;

    TCutTally tally{QStringLiteral("group")};
    const int cuts = PowerCutsPerRun(kDefaultCuts);
    const TOutage outage(cuts);
    QStringList acked;
    std::set<QString> lost, misplaced;
    QString error;
    for (int cycle = 0; cycle < cuts; ++cycle) {
        ASSERT_TRUE(FollowOutage(outage, cycle, &error)) << error.toStdString();
        TCutChild child(*boots_, QStringLiteral(GROUP_CHILD),
                        {QStringLiteral("store"), QString::number(cycle)});
        const QString copy = RunAndCut(child, cycle, 200, 300);
        ASSERT_FALSE(copy.isEmpty());
        ++tally.Cuts;
        for (const QByteArray& id : child.LinesAfter("ACK "))
            acked.append(QString::fromUtf8(id));

        const std::optional<QStringList> ids = GroupWeighers(In(copy, path), &error);
        if (!ids) {
            ++tally.Unreadable;
            Report("  cut " + QByteArray::number(cycle) + ": " + Text(error));
            continue;
        }
        const TRecordCheck c = CheckRecords(*ids, acked, lost, misplaced);
        Report(QStringLiteral("  cut %1 (database %2): %3 acknowledged, %4 in the group, %5 newly "
                              "lost, %6 newly misplaced")
                   .arg(cycle)
                   .arg(outage.Away(cycle) ? QStringLiteral("away") : QStringLiteral("up"))
                   .arg(acked.size())
                   .arg(ids->size())
                   .arg(c.NewlyLost)
                   .arg(c.NewlyMisplaced)
                   .toUtf8());
    }

    // The database up, one clean run drains everything.
    ASSERT_TRUE(StartServer(&error)) << error.toStdString();
    TCutChild drain(*boots_, QStringLiteral(GROUP_CHILD), {QStringLiteral("drain")});
    ASSERT_TRUE(drain.WaitForEnd(180000));
    EXPECT_EQ(drain.ExitCode(), 0) << drain.Errors().toStdString();
    const QString copy = Snapshot();
    if (const std::optional<QStringList> ids = GroupWeighers(In(copy, path), &error)) {
        CheckRecords(*ids, acked, lost, misplaced);
    } else {
        ++tally.Unreadable;
        Report("  after the drain: " + Text(error));
    }
    TallyRecords(RowsBy(address, QStringLiteral("cut_group"), QStringLiteral("weighter"),
                        QStringLiteral("cy_no='CRASH'")),
                 acked, lost, misplaced, tally);
    FinishRun(copy, tally);
}

// A backlog of about 1 900 statements queued while the server was away, then draining when it
// is back: the power goes at a random point of the drain. Every numbered statement arrives
// once.
TEST_F(PowerCut, QueueDrainingABacklog) {
    TPrivateServer* server = Server();
    if (!server)
        GTEST_SKIP() << "no database server";
    const TTestDbServer address = server->Address();
    {
        QSqlDatabase db = MakeConnection(QStringLiteral("cut-setup"), address, {});
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("create database cut_queue")));
        ASSERT_TRUE(q.exec(QStringLiteral("use cut_queue")));
        ASSERT_TRUE(
            q.exec(QStringLiteral("create table q(id int auto_increment primary key, n bigint)")));
        ASSERT_TRUE(q.exec(AppSchemaTable(QStringLiteral("desktop_sql_batches"))));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("cut-setup"));
    QSqlDatabase db =
        MakeConnection(QStringLiteral("cut-queue"), address, QStringLiteral("cut_queue"));
    ASSERT_TRUE(db.open());
    auto arrived = [&](qint64 from, qint64 to) {
        std::map<qint64, int> times;
        QSqlQuery q(db);
        EXPECT_TRUE(
            q.exec(QStringLiteral("select n from q where n >= %1 and n < %2").arg(from).arg(to)));
        while (q.next())
            ++times[q.value(0).toLongLong()];
        return times;
    };
    const QString pending = TAppConfig::ProgramConfigDir() + QStringLiteral("pending.sql");
    const QString log = TAppConfig::ProgramConfigDir() + QStringLiteral("queue-child.log");
    auto queueChild = [&](const QStringList& more) {
        return std::make_unique<TCutChild>(*boots_, QStringLiteral(QUEUE_CHILD),
                                           QStringList{pending, log} + more);
    };

    TCutTally tally{QStringLiteral("queue")};
    // Two cuts a round: one while the backlog builds, one while it drains.
    const int rounds = std::max(1, PowerCutsPerRun(kDefaultCuts) / 2);
    for (int round = 0; round < rounds; ++round) {
        const qint64 first = (round + 1) * qint64(1000000);
        // The backlog, the server away.
        ASSERT_TRUE(WriteDurableGlobalCfg(UnusedLocalPort(), QStringLiteral("cut_queue")));
        const int backlog = Between(1850, 1950);
        auto child = queueChild({QStringLiteral("run"), QString::number(first)});
        ASSERT_TRUE(child->Started());
        while (child->Running() && child->Lines().size() < backlog)
            child->RunFor(20);
        QString copy = Cut(*child);
        ASSERT_FALSE(copy.isEmpty());
        ++tally.Cuts;
        std::vector<qint64> acked;
        for (const QByteArray& line : child->Lines())
            acked.push_back(line.toLongLong());
        tally.Acknowledged += qint64(acked.size());
        std::set<qint64> lost;
        auto checkQueue = [&](const QString& copy, const std::map<qint64, int>& there) {
            QStringList queued;
            try {
                queued = TSqlQueueFile::ReadQueue(In(copy, pending));
            } catch (const std::exception& e) {
                ++tally.Unreadable;
                Report(QByteArray("  the queue does not load: ") + e.what());
                return;
            }
            std::set<qint64> kept;
            for (const QString& sql : queued) {
                const QString text = TSqlQueueFile::Unescape(sql);
                const qsizetype open = text.lastIndexOf(u'(');
                kept.insert(text.mid(open + 1, text.size() - open - 2).toLongLong());
            }
            for (qint64 n : acked)
                if (!kept.count(n) && !there.count(n))
                    lost.insert(n);
        };
        checkQueue(copy, {});

        // The server back: the drain, cut at a random point of it.
        ASSERT_TRUE(WriteDurableGlobalCfg(address.Port, QStringLiteral("cut_queue")));
        const int cutAt = Between(0, int(acked.size()));
        child = queueChild({QStringLiteral("drain")});
        ASSERT_TRUE(child->Started());
        int rowsAtCut = 0;
        for (;;) {
            child->RunFor(5);
            int n = 0;
            for (const auto& [_, times] : arrived(first, first + 1000000))
                n += times;
            rowsAtCut = n;
            if (n >= cutAt || !child->Running())
                break;
        }
        copy = Cut(*child, true);
        ASSERT_FALSE(copy.isEmpty());
        ++tally.Cuts;
        checkQueue(copy, arrived(first, first + 1000000));

        child = queueChild({QStringLiteral("drain")});
        ASSERT_TRUE(child->WaitForEnd(180000));
        EXPECT_EQ(child->ExitCode(), 0) << child->Errors().toStdString();
        const std::map<qint64, int> times = arrived(first, first + 1000000);
        int64_t twice = 0, rows = 0;
        for (const auto& [n, count] : times) {
            twice += count - 1;
            rows += count;
        }
        for (qint64 n : acked)
            if (!times.count(n))
                lost.insert(n);
        tally.SentTwice += twice;
        tally.Lost += int64_t(lost.size());
        Report(
            QStringLiteral("  round %1: %2 statements acknowledged, cut at %3 rows, %4 rows after "
                           "the drain, %5 sent twice, %6 lost")
                .arg(round)
                .arg(acked.size())
                .arg(rowsAtCut)
                .arg(rows)
                .arg(twice)
                .arg(lost.size())
                .toUtf8());
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("cut-queue"));
    FinishRun(Snapshot(), tally);
}

// The counters of a rule's bands as the journal says they must be.
using TBandCounts = std::map<std::pair<bool, int>, int>;
TBandCounts Tally(const std::vector<TWeightRec>& records, const TWLWeightPartitionRule& rule) {
    TBandCounts counts;
    for (bool a : {true, false})
        for (int i = 0; i < rule.RangeCount; ++i)
            counts[{a, i}] = 0;
    for (const TWeightRec& r : records) {
        const bool a = r.CyClass == QStringLiteral("A");
        int band = -1;
        if (r.RuleName == rule.RuleName && rule.FindRange(a, r.GrossW, band))
            ++counts[{a, band}];
    }
    return counts;
}
// "A:n,n,.. B:n,n,.." as the weighing child says them.
TBandCounts ParseCounts(const QByteArray& text) {
    TBandCounts counts;
    for (const QByteArray& part : text.split(' ')) {
        const bool a = part.startsWith("A:");
        int i = 0;
        for (const QByteArray& n : part.mid(2).split(','))
            counts[{a, i++}] = n.toInt();
    }
    return counts;
}
int64_t CountDifference(const TBandCounts& said, const TBandCounts& expected) {
    int64_t d = 0;
    for (const auto& [band, n] : expected) {
        const auto it = said.find(band);
        d += std::abs((it == said.end() ? 0 : it->second) - n);
    }
    return d;
}

// The partitioned weighing: each bobbin into the journal and its band counted, the database
// away for the middle third of the cuts. After each start the counters follow the journal.
TEST_F(PowerCut, PartitionJournalWithItsCounters) {
    TPrivateServer* server = Server();
    if (!server)
        GTEST_SKIP() << "no database server";
    const TTestDbServer address = server->Address();
    ASSERT_EQ(CreateAppDatabase(address, QStringLiteral("cut_journal")), QString());
    ASSERT_TRUE(WriteDurableGlobalCfg(address.Port, QStringLiteral("cut_journal")));
    const QString journalPath = TWeightRecSet::DefaultFileName();
    const QString rulesPath = TAppConfig::ProgramConfigDir() + QStringLiteral("WPRules.xml");

    TCutTally tally{QStringLiteral("journal")};
    const int cuts = PowerCutsPerRun(kDefaultCuts);
    const TOutage outage(cuts);
    QStringList acked;
    std::set<QString> lost, misplaced;
    std::optional<TBandCounts> expected; // what the next start must count
    int next = 0;
    QString error;
    // The counters a start said against what the journal it started on holds.
    auto checkCounts = [&](TCutChild& child, const char* when) {
        const QList<QByteArray> said = child.LinesAfter("COUNTS ");
        if (!expected || said.isEmpty())
            return;
        const int64_t d = CountDifference(ParseCounts(said.first()), *expected);
        if (d != 0)
            Report("  " + QByteArray(when) + ": counters " + said.first() + ", " +
                   QByteArray::number(d) + " off the journal");
        tally.Miscounted += d;
    };
    // What a copy holds: the journal's records checked, the counters the next start owes.
    auto checkCopy = [&](const QString& copy, const QByteArray& when) {
        std::vector<TWeightRec> records;
        try {
            records = TWeightRecSet::ReadRecords(In(copy, journalPath));
        } catch (const EWeightPartition& e) {
            ++tally.Unreadable;
            Report("  " + when + ": " + Text(e.Message()));
            return;
        }
        TWLWeightPartitionRules rules(In(copy, rulesPath));
        try {
            rules.LoadFromFile();
        } catch (const EWeightPartition& e) {
            ++tally.Unreadable;
            Report("  " + when + ": " + Text(e.Message()));
        }
        QStringList ids;
        for (const TWeightRec& r : records) {
            ids.append(r.ProductMachine);
            next = std::max(next, r.ProductMachine.toInt() + 1);
        }
        const TRecordCheck c = CheckRecords(ids, acked, lost, misplaced);
        if (const TWLWeightPartitionRule* rule = rules.FindRule(QStringLiteral("CUT"), false))
            expected = Tally(records, *rule);
        Report("  " + when +
               QStringLiteral(": %1 acknowledged, %2 in the journal, %3 newly lost, %4 newly "
                              "misplaced")
                   .arg(acked.size())
                   .arg(records.size())
                   .arg(c.NewlyLost)
                   .arg(c.NewlyMisplaced)
                   .toUtf8());
    };
    for (int cycle = 0; cycle < cuts; ++cycle) {
        ASSERT_TRUE(FollowOutage(outage, cycle, &error)) << error.toStdString();
        TCutChild child(*boots_, QStringLiteral(JOURNAL_CHILD),
                        {QStringLiteral("weigh"), QString::number(next)});
        const QString copy = RunAndCut(child, cycle, 200, 300);
        ASSERT_FALSE(copy.isEmpty());
        ++tally.Cuts;
        checkCounts(child, "start");
        for (const QByteArray& id : child.LinesAfter("ACK ")) {
            acked.append(QString::fromUtf8(id));
            next = std::max(next, id.toInt() + 1);
        }
        checkCopy(copy, "cut " + QByteArray::number(cycle));
    }

    ASSERT_TRUE(StartServer(&error)) << error.toStdString();
    TCutChild drain(*boots_, QStringLiteral(JOURNAL_CHILD), {QStringLiteral("drain")});
    ASSERT_TRUE(drain.WaitForEnd(180000));
    EXPECT_EQ(drain.ExitCode(), 0) << drain.Errors().toStdString();
    checkCounts(drain, "last start");
    const QString copy = Snapshot();
    checkCopy(copy, "after the drain");
    // The counters the clean end wrote into the rules file.
    {
        TWLWeightPartitionRules rules(In(copy, rulesPath));
        try {
            rules.LoadFromFile();
            const TWLWeightPartitionRule* rule = rules.FindRule(QStringLiteral("CUT"), false);
            if (rule && expected) {
                TBandCounts saved;
                for (const auto& [band, n] : *expected)
                    saved[band] = rule->GetCount(band.second, band.first);
                tally.Miscounted += CountDifference(saved, *expected);
            }
        } catch (const EWeightPartition& e) {
            ++tally.Unreadable;
            Report("  the rules after the drain: " + Text(e.Message()));
        }
    }
    TallyRecords(RowsBy(address, QStringLiteral("cut_journal"), QStringLiteral("machine_num"),
                        QStringLiteral("cy_no in ('CUTA', 'CUTB')")),
                 acked, lost, misplaced, tally);
    FinishRun(copy, tally);
}

// global.cfg, the program's .cfg and the group index saved round after round: after each
// cut each is the last saved one or the one being saved, never empty, half or older, and
// the index names every group it was left naming, each of which loads.
TEST_F(PowerCut, ConfigurationAndGroupIndex) {
    // global.cfg is saved by the suite's other programs too: what a cut leaves of its saves
    // is known by its time against the boot's, which a machine takes a while to reach.
    boots_ = std::make_unique<TBoots>(rng_, std::chrono::milliseconds(1100));
    const int port = UnusedLocalPort();
    ASSERT_TRUE(WriteDurableGlobalCfg(port, QStringLiteral("cut_settings")));
    const QString globalCfg = TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg");
    const QString programCfg = TAppConfig::ProgramConfigDir() + QStringLiteral("纱衡通.cfg");
    const QString folder = WeightDataFolder();
    const QStringList dbLines = {
        QStringLiteral("APPDB.SERVER=127.0.0.1"), QStringLiteral("APPDB.PORT=%1").arg(port),
        QStringLiteral("APPDB.NAME=cut_settings"), QStringLiteral("APPDB.USER=root")};

    TCutTally tally{QStringLiteral("settings")};
    std::optional<QString> saved; // the value of the last round acknowledged
    std::set<QString> inHand;     // values of rounds begun since, any of which may be on disk
    std::set<QString> listed;     // groups the acknowledged rounds left in the index
    std::set<QString> uncertain;  // added or removed by a round in hand at a kill
    std::set<QString> dropped;    // groups acknowledged as removed
    std::set<QString> lostGroups, backGroups;
    auto follow = [&](TCutChild& child, const QString& cycle) {
        std::optional<QString> value, add, del;
        for (const QByteArray& line : child.Lines()) {
            const QList<QByteArray> w = line.split(' ');
            if (w.value(0) == "TRY" && w.size() >= 4) {
                value = cycle + u'-' + QString::fromUtf8(w[1]);
                add = QString::fromUtf8(w[3]);
                del = w.size() >= 6 ? std::optional(QString::fromUtf8(w[5])) : std::nullopt;
            } else if (w.value(0) == "ACK" && value) {
                ++tally.Acknowledged;
                saved = value;
                inHand.clear();
                listed.insert(*add);
                uncertain.erase(*add);
                if (del) {
                    listed.erase(*del);
                    uncertain.erase(*del);
                    dropped.insert(*del);
                }
                value.reset();
                add.reset();
                del.reset();
            }
        }
        if (value)
            inHand.insert(*value);
        if (add)
            uncertain.insert(*add);
        if (del) {
            listed.erase(*del);
            uncertain.insert(*del);
        }
    };
    // One configuration file: its three keys of one round, the last saved or one in hand;
    // global.cfg keeps the lines the program did not write.
    auto checkCfg = [&](const QString& file, const QStringList& keep, const QByteArray& when) {
        const QByteArray name = Text(QFileInfo(file).fileName());
        if (!QFileInfo::exists(file)) {
            if (saved || !keep.isEmpty()) {
                ++tally.Lost;
                Report("  " + when + ": " + name + " is gone");
            }
            return;
        }
        const QString text = ReadTextFile(file);
        const QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QMap<QString, QString> values;
        for (const QString& line : lines)
            values.insert(line.left(line.indexOf(u'=')), line.mid(line.indexOf(u'=') + 1));
        const bool whole = std::all_of(keep.begin(), keep.end(),
                                       [&](const QString& l) { return lines.contains(l); }) &&
                           text.endsWith(QStringLiteral("\r\n"));
        const QString seq = values.value(QStringLiteral("POWERCUT.SEQ"));
        const bool oneRound = values.value(QStringLiteral("POWERCUT.A")) == seq &&
                              values.value(QStringLiteral("POWERCUT.B")) == seq;
        if (!whole || !oneRound) {
            ++tally.Unreadable;
            Report("  " + when + ": " + name +
                   " is empty or half: " + Text(text).toPercentEncoding(" =.-"));
        } else if (seq.isEmpty() ? bool(saved) : seq != saved && !inHand.count(seq)) {
            ++tally.Lost;
            Report("  " + when + ": " + name + " holds \"" + Text(seq) + "\", the last saved was " +
                   Text(saved.value_or(QStringLiteral("none"))));
        }
    };
    auto checkIndex = [&](const QString& copy, const QByteArray& when) {
        const QString index = In(copy, folder) + QStringLiteral("group_list.txt");
        std::map<QString, QString> files;
        std::map<QString, int> times;
        for (const QString& line :
             ReadTextFile(index).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            const QString name = line.left(line.indexOf(u'='));
            files[name] = line.mid(line.indexOf(u'=') + 1);
            if (++times[name] == 2)
                ++tally.Misplaced;
        }
        for (const QString& name : listed)
            if (!files.count(name) && lostGroups.insert(name).second)
                Report("  " + when + ": the index lost " + Text(name));
        for (const auto& [name, file] : files) {
            if (dropped.count(name) && !uncertain.count(name) && backGroups.insert(name).second)
                Report("  " + when + ": the index names the removed " + Text(name));
            TLCYWeightGroup g;
            QString error;
            if (!g.LoadFromFile(In(copy, folder) + file, &error)) {
                ++tally.Unreadable;
                Report("  " + when + ": " + Text(name) + ": " + Text(error));
            }
        }
    };

    const int cuts = PowerCutsPerRun(kDefaultCuts);
    for (int cycle = 0; cycle < cuts; ++cycle) {
        TCutChild child(*boots_, QStringLiteral(GROUP_CHILD),
                        {QStringLiteral("settings"), QString::number(cycle)});
        const QString copy = RunAndCut(child, cycle, 150, 200);
        ASSERT_FALSE(copy.isEmpty());
        ++tally.Cuts;
        follow(child, QString::number(cycle));
        const QByteArray when = "cut " + QByteArray::number(cycle);
        checkCfg(In(copy, globalCfg), dbLines, when);
        checkCfg(In(copy, programCfg), {}, when);
        checkIndex(copy, when);
        Report(QStringLiteral("  %1: %2 rounds acknowledged, %3 groups listed")
                   .arg(QString::fromUtf8(when))
                   .arg(tally.Acknowledged)
                   .arg(listed.size())
                   .toUtf8());
    }

    // A last clean start and end, one round long.
    TCutChild last(*boots_, QStringLiteral(GROUP_CHILD),
                   {QStringLiteral("settings"), QStringLiteral("last"), QStringLiteral("1")});
    ASSERT_TRUE(last.WaitForEnd(60000));
    EXPECT_EQ(last.ExitCode(), 0) << last.Errors().toStdString();
    follow(last, QStringLiteral("last"));
    const QString copy = Snapshot();
    checkCfg(In(copy, globalCfg), dbLines, "after the last run");
    checkCfg(In(copy, programCfg), {}, "after the last run");
    checkIndex(copy, "after the last run");
    tally.Lost += int64_t(lostGroups.size());
    tally.Misplaced += int64_t(backGroups.size());
    FinishRun(copy, tally);
}

} // namespace
