#include "data/background_db.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/row_mark.h"

#include "config/append_log.h"

#include "db_test_support.h"
#include "power_cut.h"
#include "queue_test_support.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QtEndian>

#include <zlib.h>

#include <atomic>

namespace {

const QString kInsert = QStringLiteral("insert into t(v) values('%1')");

// A scratch home whose global.cfg points at the test database, a queue file in it and
// the log in it.
class BackgroundWriter : public TDbTest {
protected:
    void SetUpDatabase() override {
        QSqlQuery q(Db);
        ASSERT_TRUE(
            q.exec(QStringLiteral("create table t(id int auto_increment primary key, v text)")));
        ASSERT_TRUE(q.exec(AppSchemaTable(QStringLiteral("desktop_sql_batches"))))
            << q.lastError().text().toStdString();
        FinalizeConfigs();
        PointAt(Server, DatabaseName);
        Queue = home.Path() + QStringLiteral("/pending.sql");
        Log = home.Path() + QStringLiteral("/test.log");
        ASSERT_TRUE(OpenLogFile(Log));
    }
    void TearDown() override {
        writer.reset();
        CloseLog();
        FinalizeConfigs();
        TDbTest::TearDown();
    }

    void PointAt(const TTestDbServer& server, const QString& database,
                 const QString& password = {}) {
        WriteTestGlobalCfg(server.Host, server.Port, database, server.User,
                           password.isEmpty() ? server.Password : password);
    }

    void Start(int retryDelayMs = 1000, int maxRejections = 5,
               std::function<bool()> afterCommit = {}) {
        TBackgroundDBOptions options;
        options.RetryDelayMs = retryDelayMs;
        options.MaxRejections = maxRejections;
        options.AfterCommit = std::move(afterCommit);
        if (BatchSize > 0)
            options.BatchSize = BatchSize;
        writer = std::make_unique<TBackgroundDBThread>(Queue, options);
    }

    // A queue file of "insert into t" statements for 0 .. count-1.
    void WriteBacklog(int count) {
        QByteArray file;
        for (int i = 0; i < count; ++i)
            file += kInsert.arg(i).toUtf8() + "\r\n";
        QFile f(Queue);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(file);
    }
    static QStringList Numbers(int count) {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << QString::number(i);
        return out;
    }

    QStringList Rows(QSqlDatabase& db) {
        QStringList rows;
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("select v from t order by id")))
            while (q.next())
                rows << q.value(0).toString();
        return rows;
    }

    static bool WriteFile(const QString& path, const QByteArray& data) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }

    bool Drained() { return writer->Pending().isEmpty() && ReadFileBytes(Queue).isEmpty(); }

    // The queue's files as a kill right now would leave them, copied into `dir`.
    void CopyQueueFiles(const QString& dir) {
        for (const QString& name : QDir(home.Path()).entryList({QStringLiteral("pending*")}))
            QFile::copy(home.Path() + u'/' + name, dir + name);
    }

    TScratchHome home;
    QString Queue, Log;
    std::unique_ptr<TBackgroundDBThread> writer;
    int BatchSize = 0; // > 0: statements of a transaction at most, instead of the writer's own
};

TEST_F(BackgroundWriter, DrainsInOrderAfterAnOutage) {
    // The server away: nothing listens where global.cfg points (and with another password).
    TTestDbServer away = Server;
    away.Host = QStringLiteral("127.0.0.1");
    away.Port = UnusedLocalPort();
    PointAt(away, DatabaseName, QStringLiteral("s3cret-Pw"));
    GlobalConfig().WriteString(QStringLiteral("LOGIN.LAST_LOGIN_ID"), QStringLiteral("zhangwei"));
    Start(200, 5);
    const QString statements[] = {kInsert.arg(QStringLiteral("甲")),
                                  kInsert.arg(QStringLiteral("乙")),
                                  kInsert.arg(QStringLiteral("丙"))};
    for (const QString& s : statements)
        writer->AddSQL(s);
    // Durable in queue order, as the next run would send them.
    EXPECT_EQ(TSqlQueueFile::ReadQueue(Queue),
              QStringList(std::begin(statements), std::end(statements)));
    const QString failed = QStringLiteral("后台连接数据库失败: ");
    ASSERT_TRUE(
        WaitFor([&] { return QString::fromUtf8(ReadFileBytes(Log)).count(failed) >= 3; }, 10000));
    EXPECT_EQ(writer->Pending().size(), 3);

    // The server back: global.cfg is read afresh for every attempt.
    PointAt(Server, DatabaseName);
    EXPECT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    EXPECT_EQ(Rows(Db),
              (QStringList{QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")}));

    // Failed connects are logged, paced (not thousands), and never show the password.
    const QString log = QString::fromUtf8(ReadFileBytes(Log));
    EXPECT_LE(log.count(failed), 20);
    EXPECT_FALSE(log.contains(QStringLiteral("s3cret-Pw")));
    // The writer reads global.cfg privately: the GUI's unsaved change is still there.
    EXPECT_EQ(GlobalConfig().ReadString(QStringLiteral("LOGIN.LAST_LOGIN_ID")),
              QStringLiteral("zhangwei"));
}

TEST_F(BackgroundWriter, SendsTheQueueLeftByAPreviousRun) {
    // One empty line, and a statement whose own line break was stored escaped.
    QFile f(Queue);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write((kInsert.arg(QStringLiteral("a")) + QStringLiteral("\r\n\r\n") +
             kInsert.arg(QStringLiteral("b$#13#10c")) + QStringLiteral("\r\n"))
                .toUtf8());
    f.close();
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 10000));
    EXPECT_EQ(Rows(Db), (QStringList{QStringLiteral("a"), QStringLiteral("b\r\nc")}));

    // A statement with CR LF is stored on one line and sent with its CR LF.
    writer.reset();
    QFile::remove(Queue);
    {
        TBackgroundDBThread paused(Queue + QStringLiteral(".x"));
        paused.Stop();
        paused.wait();
        paused.AddSQL(kInsert.arg(QStringLiteral("d\r\ne")));
    }
    EXPECT_EQ(ReadFileBytes(Queue + QStringLiteral(".x")),
              kInsert.arg(QStringLiteral("d$#13#10e")).toUtf8() + "\r\n");
}

// The progress record of a previous run says how many head lines of the queue file were
// already done; it counts only for the exact file it was written for.
TEST_F(BackgroundWriter, HonoursTheProgressOfAPreviousRun) {
    const QByteArray file = (kInsert.arg(QStringLiteral("x")) + QStringLiteral("\r\n") +
                             kInsert.arg(QStringLiteral("y")) + QStringLiteral("\r\n") +
                             kInsert.arg(QStringLiteral("z")) + QStringLiteral("\r\n"))
                                .toUtf8();
    auto write = [](const QString& path, const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    const QString progress = home.Path() + QStringLiteral("/pending.progress");
    write(Queue, file);
    write(progress, ProgressRecord(file, 2));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 10000));
    EXPECT_EQ(Rows(Db), (QStringList{QStringLiteral("z")}));
    writer.reset();

    // A record of another file content is ignored: everything is sent.
    QSqlQuery(Db).exec(QStringLiteral("delete from t"));
    write(Queue, file);
    write(progress, ProgressRecord(file + "x", 2));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 10000));
    EXPECT_EQ(Rows(Db),
              (QStringList{QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")}));
}

// Stopped in the middle of a drain, the writer leaves a queue file that holds exactly the
// statements not yet committed: the next run needs no progress record to send nothing twice.
TEST_F(BackgroundWriter, StopMidDrainLeavesExactlyTheUnsentStatementsInTheFile) {
    BatchSize = 10; // many batches: the stop comes long before the end
    const int count = 3000;
    WriteBacklog(count);
    auto committed = [&] {
        QSqlQuery q(Db);
        return q.exec(QStringLiteral("select count(*) from t")) && q.next() ? q.value(0).toInt()
                                                                            : -1;
    };
    Start();
    ASSERT_TRUE(WaitFor([&] { return committed() >= 20; }, 20000));
    writer.reset();
    const int sent = committed();
    ASSERT_LT(sent, count) << "the drain ended before the stop";

    QByteArray unsent;
    for (int i = sent; i < count; ++i)
        unsent += kInsert.arg(i).toUtf8() + "\r\n";
    EXPECT_EQ(ReadFileBytes(Queue), unsent);

    // Without the progress record the next run still sends each statement once.
    QFile::remove(home.Path() + QStringLiteral("/pending.progress"));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 120000));
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select count(*), count(distinct v) from t")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), count);
    EXPECT_EQ(q.value(1).toInt(), count);
}

TEST_F(BackgroundWriter, ReopensAConnectionKilledOnTheServer) {
    Start(200, 5);
    writer->AddSQL(kInsert.arg(QStringLiteral("1")));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 10000));
    const qint64 own = ConnectionId(Db);
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(
        QStringLiteral("select id from information_schema.processlist where db='%1' and id<>%2")
            .arg(DatabaseName)
            .arg(own)));
    ASSERT_TRUE(q.next());
    KillConnection(Db, q.value(0).toLongLong());
    writer->AddSQL(kInsert.arg(QStringLiteral("2")));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 10000));
    EXPECT_EQ(Rows(Db), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

TEST_F(BackgroundWriter, SetsAsideAStatementTheServerKeepsRejecting) {
    Start(150, 8); // the check between the second and the last refusal has a second
    const QString bad = QStringLiteral("insert into no_such_table(v) values('lost?')");
    writer->AddSQL(bad);
    writer->AddSQL(kInsert.arg(QStringLiteral("after")));
    // While it is retried it stays first, and what follows waits behind it.
    ASSERT_TRUE(WaitFor([&] { return writer->Rejections() >= 2; }, 10000));
    EXPECT_EQ(writer->Pending().size(), 2);
    EXPECT_TRUE(Rows(Db).isEmpty());

    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 10000));
    EXPECT_EQ(Rows(Db), (QStringList{QStringLiteral("after")}));
    const QStringList failed =
        QString::fromUtf8(ReadFileBytes(writer->FailedFile())).split(QStringLiteral("\r\n"));
    ASSERT_EQ(failed.size(), 3); // note, statement, and the end of the last line
    EXPECT_TRUE(failed[0].startsWith(QStringLiteral("-- "))) << failed[0].toStdString();
    EXPECT_TRUE(failed[0].contains(QStringLiteral("[1146]"))) << failed[0].toStdString();
    EXPECT_EQ(failed[1], bad);
    const QString log = QString::fromUtf8(ReadFileBytes(Log));
    EXPECT_EQ(log.count(QStringLiteral("Error]")), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("pending.failed.sql")));
}

// A backlog goes in transactions. A refused statement in one rolls it back and its
// statements go again one at a time, so only the refused one is set aside; a statement that
// commits on its own (DDL) is sent alone.
TEST_F(BackgroundWriter, ABatchWithARefusedStatementIsSentAgainOneByOne) {
    const QString bad = QStringLiteral("insert into no_such_table(v) values('refused')");
    QByteArray file;
    QStringList expected;
    for (int i = 0; i < 250; ++i) {
        QString sql = kInsert.arg(i);
        if (i == 130)
            sql = bad;
        else if (i == 120) // in a batch it would commit the statements before it
            sql = QStringLiteral("create table t2(v int)");
        else if (i == 121)
            sql = QStringLiteral("insert into t2(v) values(121)");
        else
            expected << QString::number(i);
        file += sql.toUtf8() + "\r\n";
    }
    {
        QFile f(Queue);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(file);
    }
    Start(50, 2);
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 30000));
    EXPECT_EQ(Rows(Db), expected);
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from t2 where v=121")).toInt(), 1);
    const QStringList failed =
        QString::fromUtf8(ReadFileBytes(writer->FailedFile())).split(QStringLiteral("\r\n"));
    ASSERT_EQ(failed.size(), 3);
    EXPECT_EQ(failed[1], bad);
}

// A batch goes in one text with its row inserts merged: whatever cannot merge (another column
// list, a value the server computes, updates, deletes, a line of two statements) keeps its
// place among them, so the table ends as one statement after the other would leave it.
TEST_F(BackgroundWriter, ABatchWithMergedRowsKeepsTheOrderOfEveryStatement) {
    const QStringList lines = {
        kInsert.arg(1),
        QStringLiteral("update t set v='1u' where v='1'"),
        kInsert.arg(2),
        QStringLiteral("insert into t(id, v) values(100, 'with id')"),
        kInsert.arg(3),
        QStringLiteral("delete from t where v='2'"),
        QStringLiteral("insert into t(v) values(concat('4', (select count(*) from t t2)))"),
        kInsert.arg(5) + QStringLiteral(";"),
        // Two statements in one line run as both, as they always have.
        kInsert.arg(6) + QStringLiteral("; ") + kInsert.arg(7),
        QStringLiteral("/*row:0123456789abcdef0123456789abcdef*/") + kInsert.arg(8),
        kInsert.arg(QStringLiteral("9;\\'")),
    };
    QByteArray file;
    for (const QString& l : lines)
        file += l.toUtf8() + "\r\n";
    ASSERT_TRUE(WriteFile(Queue, file));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select id, v from t order by id")));
    QStringList rows;
    while (q.next())
        rows << q.value(0).toString() + u' ' + q.value(1).toString();
    EXPECT_EQ(
        rows,
        (QStringList{QStringLiteral("1 1u"), QStringLiteral("100 with id"), QStringLiteral("101 3"),
                     QStringLiteral("102 43"), QStringLiteral("103 5"), QStringLiteral("104 6"),
                     QStringLiteral("105 7"), QStringLiteral("106 8"), QStringLiteral("107 9;'")}));
    EXPECT_FALSE(QFile::exists(writer->FailedFile()));
}

// A row the server refuses among rows merged into one insert: the batch is rolled back and
// sent again one statement at a time, so that only that row is set aside and every other
// arrives once, in order.
TEST_F(BackgroundWriter, ARefusedRowAmongMergedRowsIsSetAsideAlone) {
    const QString dup = QStringLiteral("insert into t(id, v) values(7, 'again')");
    QByteArray file;
    QStringList expected;
    for (int i = 0; i < 40; ++i) {
        QString sql = QStringLiteral("insert into t(id, v) values(%1, '%1')").arg(i + 1);
        if (i == 25) {
            sql = dup; // the key of a row before it in the same insert
        } else {
            expected << QString::number(i + 1);
        }
        file += sql.toUtf8() + "\r\n";
    }
    ASSERT_TRUE(WriteFile(Queue, file));
    Start(50, 2);
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 30000));
    EXPECT_EQ(Rows(Db), expected);
    const QStringList failed =
        QString::fromUtf8(ReadFileBytes(writer->FailedFile())).split(QStringLiteral("\r\n"));
    ASSERT_EQ(failed.size(), 3);
    EXPECT_TRUE(failed[0].contains(QStringLiteral("[1062]"))) << failed[0].toStdString();
    EXPECT_EQ(failed[1], dup);
}

// A connection killed in the middle of a batch commits nothing of it: the batch is sent
// again, whole, on a new connection.
TEST_F(BackgroundWriter, ABatchCutByAKilledConnectionIsSentAgainWhole) {
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("create table t2(v int)")));
    QByteArray file;
    QStringList expected;
    for (int i = 0; i < 80; ++i) {
        if (i == 40) {
            file += "insert into t2(v) values(40)\r\n";
            continue;
        }
        file += kInsert.arg(i).toUtf8() + "\r\n";
        expected << QString::number(i);
    }
    {
        QFile f(Queue);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(file);
    }
    // The batch stops at t2 until the lock goes, with 40 statements done in it.
    QSqlDatabase locker =
        MakeConnection(ConnectionName + QStringLiteral("-lock"), Server, DatabaseName);
    ASSERT_TRUE(locker.open());
    QSqlQuery lock(locker);
    ASSERT_TRUE(lock.exec(QStringLiteral("lock tables t2 write")));
    Start(200, 5);
    qint64 waiting = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            QSqlQuery p(Db);
            p.exec(QStringLiteral("select id from information_schema.processlist where info "
                                  "like 'insert into t2%'"));
            waiting = p.next() ? p.value(0).toLongLong() : 0;
            return waiting != 0;
        },
        20000));
    KillConnection(Db, waiting);
    EXPECT_TRUE(Rows(Db).isEmpty());
    ASSERT_TRUE(lock.exec(QStringLiteral("unlock tables")));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    EXPECT_EQ(Rows(Db), expected);
    EXPECT_EQ(ScalarQuery(Db, QStringLiteral("select count(*) from t2")).toInt(), 1);
    lock = QSqlQuery();
    locker = QSqlDatabase();
    QSqlDatabase::removeDatabase(ConnectionName + QStringLiteral("-lock"));
}

// A kill after the server committed a batch but before the progress record moved: the next
// run asks for the batch's mark and sends the batch again only if it did not arrive.
TEST_F(BackgroundWriter, ABatchCommittedRightBeforeAKillIsSentAgainOnlyIfItDidNotArrive) {
    BatchSize = 100;
    WriteBacklog(250); // batches 0-99, 100-199, 200-249
    const QString killed = home.Path() + QStringLiteral("/killed/");
    ASSERT_TRUE(QDir().mkpath(killed));
    int commits = 0;
    Start(200, 5, [&] {
        if (++commits < 2)
            return true;
        CopyQueueFiles(killed);
        return false;
    });
    ASSERT_TRUE(WaitFor([&] { return writer->isFinished(); }, 20000));
    writer.reset();
    ASSERT_EQ(Rows(Db), Numbers(200));

    struct Case {
        const char* what;
        QStringList undo; // the database as it would be, had the batch not committed
    } cases[] = {
        {"arrived", {}},
        {"not arrived",
         {QStringLiteral("delete from t where cast(v as unsigned) >= 100"),
          QStringLiteral("delete from desktop_sql_batches")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& sql : c.undo)
            ASSERT_TRUE(QSqlQuery(Db).exec(sql));
        const QString dir = home.Path() + u'/' + QString::fromLatin1(c.what) + u'/';
        ASSERT_TRUE(QDir().mkpath(dir));
        for (const QString& name : QDir(killed).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(killed + name, dir + name));
        Queue = dir + QStringLiteral("pending.sql");
        Start();
        ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
        writer.reset();
        EXPECT_EQ(Rows(Db), Numbers(250));
        // The marks do not pile up: only the last batch's is left.
        EXPECT_EQ(
            ScalarQuery(Db, QStringLiteral("select count(*) from desktop_sql_batches")).toInt(), 1);
    }
}

// A statement sent alone carries a mark as well: committed right before a kill (or a
// connection lost while the answer was on its way), it is not sent again.
TEST_F(BackgroundWriter, AStatementAloneCommittedRightBeforeAKillIsNotSentAgain) {
    WriteBacklog(1);
    const QString killed = home.Path() + QStringLiteral("/killed/");
    ASSERT_TRUE(QDir().mkpath(killed));
    Start(200, 5, [&] {
        CopyQueueFiles(killed);
        return false;
    });
    ASSERT_TRUE(WaitFor([&] { return writer->isFinished(); }, 20000));
    writer.reset();
    ASSERT_EQ(Rows(Db), Numbers(1));
    Queue = killed + QStringLiteral("pending.sql");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    writer.reset();
    EXPECT_EQ(Rows(Db), Numbers(1));
}

// A weighing row's mark: a row whose mark is in desktop_sql_batches already arrived (a copy
// queued again after a power cut) and is left out, as is a second copy in the same batch or
// in a later one; the others arrive once, their marks committed with them. Only exactly the
// mark's form is a mark (the queue file is outside input): any other prefix leaves the
// statement to be sent as it stands, and nothing of it reaches the marks.
TEST_F(BackgroundWriter, ARowWhoseMarkArrivedIsLeftOutAndOnlyAWellFormedMarkIsOne) {
    const QString a(32, u'a'), b = QStringLiteral("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(QSqlQuery(Db).exec(
        QStringLiteral("insert into desktop_sql_batches(token) values('%1')").arg(a)));
    auto row = [](const QString& prefix, const char* v) {
        return prefix + kInsert.arg(QLatin1String(v));
    };
    auto marked = [](const QString& mark) {
        return QStringLiteral("/*row:%1*/").arg(mark);
    };
    struct Line {
        QString sql;
        const char* arrives; // the value that reaches t, or none
    } lines[] = {
        {row(marked(a), "arrived before"), nullptr},
        {row(marked(b), "b"), "b"},
        {row(marked(b), "b again"), nullptr},
        {row(marked(a.toUpper()), "upper case"), "upper case"},
        {row(marked(a.left(31)), "short"), "short"},
        {row(marked(a + u'a'), "long"), "long"},
        {row(QStringLiteral("/*row:%1 */").arg(a), "blank"), "blank"},
        {row(QStringLiteral(" ") + marked(a), "leading blank"), "leading blank"},
        {row(QStringLiteral("/*row:%1'x*/").arg(a.left(30)), "quote"), "quote"},
        {row(QStringLiteral("/*row:') or 1=1; delete from t; -- */"), "sql"), "sql"},
        {row(QStringLiteral("/*ROW:%1*/").arg(a), "other word"), "other word"},
    };
    QByteArray file;
    QStringList expected;
    for (const Line& l : lines) {
        file += l.sql.toUtf8() + "\r\n";
        if (l.arrives)
            expected << QString::fromUtf8(l.arrives);
    }
    ASSERT_TRUE(WriteFile(Queue, file));
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    writer->AddSQL(row(marked(b), "b later"));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    writer.reset();
    EXPECT_EQ(Rows(Db), expected);
    // The two row marks and the last batch's mark, nothing else.
    QStringList tokens;
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select token from desktop_sql_batches")));
    while (q.next())
        tokens << q.value(0).toString();
    EXPECT_EQ(tokens.size(), 3) << tokens.join(u' ').toStdString();
    EXPECT_TRUE(tokens.contains(a));
    EXPECT_TRUE(tokens.contains(b));
    for (const QString& t : tokens)
        EXPECT_FALSE(RowMarkOf(QStringLiteral("/*row:%1*/").arg(t)).isEmpty()) << t.toStdString();
}

// Marks older than half a year are deleted once a connection is made; younger ones stay, and
// so does the mark of the last batch, which the record on the disk may still name (here a
// batch left in flight, found committed, its statement not sent again).
TEST_F(BackgroundWriter, MarksOlderThanHalfAYearArePruned) {
    const QByteArray last(16, '\x33');
    const QString old(32, u'1'), young(32, u'2'), lastText = QString::fromLatin1(last.toHex());
    for (const auto& [token, days] :
         {std::pair{old, 181}, std::pair{young, 179}, std::pair{lastText, 200}})
        ASSERT_TRUE(QSqlQuery(Db).exec(
            QStringLiteral("insert into desktop_sql_batches(token, created_at) values('%1', "
                           "now() - interval %2 day)")
                .arg(token)
                .arg(days)));
    {
        TSqlQueueFile left(Queue);
        left.Load();
        ASSERT_TRUE(left.Append(kInsert.arg(QStringLiteral("arrived")), nullptr));
        ASSERT_TRUE(left.BeginBatch(last, 1));
    }
    Start();
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    writer.reset();
    EXPECT_TRUE(Rows(Db).isEmpty());
    QStringList tokens;
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select token from desktop_sql_batches order by token")));
    while (q.next())
        tokens << q.value(0).toString();
    EXPECT_EQ(tokens, (QStringList{young, lastText}));
}

// The power goes while a backlog drains, at each moment that matters to the queue's files:
// once the disk holds only what was synced, the next start sends every statement exactly
// once, also after more statements have joined (and the power has gone once more), so that
// no record left on the disk can come to count statements queued later.
TEST_F(BackgroundWriter, APowerCutWhileABacklogDrainsSendsEveryStatementOnce) {
    BatchSize = 100; // the cases count commits of 100 statements
    using platform::TWriteStep;
    const QString progress = home.Path() + QStringLiteral("/pending.progress");
    const QString log = TAppendLog::SideLogOf(Queue);
    auto named = [](const QString& path, const char* name) {
        return path.endsWith(QLatin1String(name));
    };
    struct Case {
        const char* what;
        int backlog;  // statements synced in the side log, the queue file empty
        int staleFor; // > 0: a record on the disk that counts this many (fits no queue)
        // When the power goes: the number of commits seen, then the write step about to run.
        std::function<bool(int commits, const QString& path, TWriteStep step)> cut;
        int cutAtCommit; // > 0: right after this commit instead
    };
    int truncated = 0, foldedLog = 0;
    const Case cases[] = {
        {"after a batch's commit", 1901, 0, {}, 6},
        {"before the next batch's record is durable", 1901, 0,
         [&](int commits, const QString& path, TWriteStep step) {
             return commits == 6 && step == TWriteStep::Sync && named(path, "pending.progress");
         },
         0},
        {"after the log is cut back, before its record", 300, 0,
         [&](int, const QString& path, TWriteStep step) {
             if (step == TWriteStep::Sync && named(path, "pending.sql.log"))
                 ++truncated; // the one sync of the log in a drain: its cut-back
             return truncated > 0 && step == TWriteStep::Sync && named(path, "pending.progress");
         },
         0},
        {"before a folded backlog's file is in place", 1901, 0,
         [&](int, const QString& path, TWriteStep step) {
             return step == TWriteStep::Rename && named(path, "pending.sql");
         },
         0},
        {"after the folded file and its new log, before its record", 1901, 0,
         [&](int, const QString& path, TWriteStep step) {
             if (step == TWriteStep::Rename && named(path, "pending.sql.log"))
                 ++foldedLog;
             return foldedLog > 0 && step == TWriteStep::Sync && named(path, "pending.progress");
         },
         0},
        {"in the load, before its record is durable", 1901, 2000,
         [&](int, const QString& path, TWriteStep step) {
             return (step == TWriteStep::Sync || step == TWriteStep::Rename) &&
                    named(path, "pending.progress");
         },
         0},
    };
    const int later = 250;
    auto run = [&](const Case& c) {
        truncated = foldedLog = 0;
        ASSERT_TRUE(QSqlQuery(Db).exec(QStringLiteral("delete from t")));
        for (const QString& name : QDir(home.Path()).entryList({QStringLiteral("pending*")}))
            QFile::remove(home.Path() + u'/' + name);
        QByteArray entries = TAppendLog::Header(TLogBase::Of({}));
        for (int i = 0; i < c.backlog; ++i)
            entries += TAppendLog::Frame(kInsert.arg(i).toUtf8());
        ASSERT_TRUE(WriteFile(Queue, {}));
        ASSERT_TRUE(WriteFile(log, entries));
        if (c.staleFor > 0) {
            ASSERT_TRUE(WriteFile(progress, ProgressRecord({}, quint32(c.staleFor))));
        }
        TPowerCut power({Queue, log, progress});
        std::atomic<int> commits = 0;
        if (c.cut)
            power.CutWhen(
                [&](const QString& path, TWriteStep step) { return c.cut(commits, path, step); });
        Start(200, 5, [&] {
            if (++commits == c.cutAtCommit)
                power.Cut();
            return !power.IsCut();
        });
        ASSERT_TRUE(WaitFor([&] { return power.IsCut() || Drained(); }, 60000));
        ASSERT_TRUE(power.IsCut()) << "the drain ended before the cut";
        writer.reset();
        power.Restore();

        // More statements while the database is away, synced, and the power goes again.
        TTestDbServer away = Server;
        away.Port = UnusedLocalPort();
        PointAt(away, DatabaseName);
        Start(600000);
        for (int i = c.backlog; i < c.backlog + later; ++i)
            writer->AddSQL(kInsert.arg(i));
        power.Cut();
        writer.reset();
        power.Restore();

        PointAt(Server, DatabaseName);
        Start();
        ASSERT_TRUE(WaitFor([&] { return Drained(); }, 60000));
        writer.reset();
        const QStringList rows = Rows(Db);
        EXPECT_EQ(rows.size(), c.backlog + later);
        EXPECT_EQ(rows, Numbers(c.backlog + later));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

// A user of this test's database with exactly the given grants (on "t" and the marks
// table), dropped with the fixture.
class RestrictedWriter : public BackgroundWriter {
protected:
    void SetUpDatabase() override {
        BackgroundWriter::SetUpDatabase();
        User = DatabaseName; // unique, and short enough for a user name
        Exec(QStringLiteral("create user '%1'@'%2' identified by 'pw-%1'").arg(User, Server.Host));
    }
    void TearDown() override {
        writer.reset();
        QSqlQuery(Db).exec(QStringLiteral("drop user if exists '%1'@'%2'").arg(User, Server.Host));
        BackgroundWriter::TearDown();
    }
    void Grant(const QString& rights, const QString& table) {
        Exec(QStringLiteral("grant %1 on `%2`.`%3` to '%4'@'%5'")
                 .arg(rights, DatabaseName, table, User, Server.Host));
    }
    void PointAtUser() {
        WriteTestGlobalCfg(Server.Host, Server.Port, DatabaseName, User,
                           QStringLiteral("pw-") + User);
    }
    void Exec(const QString& sql) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }
    int AccessDenied() {
        QSqlQuery q(Db);
        if (!q.exec(QStringLiteral("show global status like 'Access_denied_errors'")) || !q.next())
            return -1;
        return q.value(1).toInt();
    }
    QString LogText() { return QString::fromUtf8(ReadFileBytes(Log)); }

    QString User;
};

// A database set up before the marks existed: the writer creates their table when its user
// may, and a batch a previous run left in flight is sent again (nothing can tell whether it
// arrived); a user who may not create it gets the statement to hand to the administrator,
// once, and its batches go unmarked.
TEST_F(RestrictedWriter, AMissingMarksTableIsCreatedOrTheAdministratorIsToldOnce) {
    for (bool mayCreate : {true, false}) {
        SCOPED_TRACE(mayCreate ? "may create" : "may not create");
        Exec(QStringLiteral("drop table if exists desktop_sql_batches"));
        Exec(QStringLiteral("delete from t"));
        QFile::remove(Log);
        ASSERT_TRUE(OpenLogFile(Log));
        Grant(QStringLiteral("select, insert"), QStringLiteral("t"));
        if (mayCreate)
            Exec(QStringLiteral("grant create, select, insert, delete on `%1`.* to '%2'@'%3'")
                     .arg(DatabaseName, User, Server.Host));
        PointAtUser();
        for (const QString& name : QDir(home.Path()).entryList({QStringLiteral("pending*")}))
            QFile::remove(home.Path() + u'/' + name);
        WriteBacklog(250);
        {
            TSqlQueueFile left(Queue);
            left.Load();
            left.BeginBatch(QByteArray(16, 'k'), 100);
        }
        Start(50);
        ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
        writer.reset();
        EXPECT_EQ(Rows(Db), Numbers(250));
        const QString log = LogText();
        if (mayCreate) {
            EXPECT_EQ(
                ScalarQuery(Db, QStringLiteral("select count(*) from desktop_sql_batches")).toInt(),
                1);
            EXPECT_FALSE(log.contains(QStringLiteral("批量发送不带标记"))) << log.toStdString();
        } else {
            EXPECT_EQ(log.count(QStringLiteral("create table if not exists desktop_sql_batches")),
                      1)
                << log.toStdString();
            EXPECT_EQ(log.count(QStringLiteral("批量发送不带标记")), 1) << log.toStdString();
        }
        Exec(QStringLiteral("revoke all privileges, grant option from '%1'@'%2'")
                 .arg(User, Server.Host));
    }
}

// A user who may read but not write: the rows wait, retried, and the log says once which
// table is refused; once the right is granted they arrive.
TEST_F(RestrictedWriter, APermissionRefusalIsLoggedOnceAndRetriedUntilGranted) {
    Grant(QStringLiteral("select"), QStringLiteral("t"));
    Grant(QStringLiteral("select, insert, delete"), QStringLiteral("desktop_sql_batches"));
    PointAtUser();
    WriteBacklog(3);
    const int deniedBefore = AccessDenied();
    Start(20);
    // Several refusals, each a retry of the writer.
    ASSERT_TRUE(WaitFor([&] { return AccessDenied() >= deniedBefore + 5; }, 20000));
    EXPECT_TRUE(Rows(Db).isEmpty());
    Grant(QStringLiteral("insert"), QStringLiteral("t"));
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000));
    EXPECT_EQ(Rows(Db), Numbers(3));
    const QString log = LogText();
    EXPECT_EQ(log.count(QStringLiteral("没有权限")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("表t的记录")), 1) << log.toStdString();
}

// A backlog costs the server a few statements per batch, not one per row: a user whose
// server allows it 30 data changes an hour gets 600 rows across (each batch: its mark, the
// previous batch's mark and one insert of its rows).
TEST_F(RestrictedWriter, ABacklogOfRowsCostsAFewStatementsPerBatch) {
    Grant(QStringLiteral("select, insert"), QStringLiteral("t"));
    Grant(QStringLiteral("select, insert, delete"), QStringLiteral("desktop_sql_batches"));
    Exec(
        QStringLiteral("alter user '%1'@'%2' with max_updates_per_hour 30").arg(User, Server.Host));
    PointAtUser();
    WriteBacklog(600);
    Start(20);
    ASSERT_TRUE(WaitFor([&] { return Drained(); }, 20000)) << LogText().toStdString();
    EXPECT_EQ(Rows(Db), Numbers(600));
    EXPECT_FALSE(QFile::exists(writer->FailedFile()));
}

TEST_F(BackgroundWriter, AddSQLReportsAQueueFileThatCannotBeWritten) {
    Queue = home.Path() + QStringLiteral("/missing-folder/pending.sql");
    Start();
    writer->Stop();
    writer->wait();
    EXPECT_THROW(writer->AddSQL(kInsert.arg(QStringLiteral("refused"))), EBackgroundDB);
    // Not queued: the caller queues it again, and it is sent once.
    EXPECT_TRUE(writer->Pending().isEmpty());
}

} // namespace
