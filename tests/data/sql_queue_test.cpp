// The background writer's queue file on its own: no server needed.
#include "config/error_words.h"
#include "data/sql_queue.h"

#include "config/append_log.h"
#include "config/date_time.h"
#include "platform/write_faults.h"

#include "power_cut.h"
#include "queue_test_support.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>

namespace {

const QString kInsert = QStringLiteral("insert into t(v) values('%1')");

class SqlQueue : public ::testing::Test {
protected:
    QString Path() const { return dir.filePath(QStringLiteral("pending.sql")); }
    QString Progress() const { return dir.filePath(QStringLiteral("pending.progress")); }
    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void Write(const QString& path, const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    QStringList Reloaded() {
        TSqlQueueFile q(Path());
        q.Load();
        return q.Lines();
    }

    QTemporaryDir dir;
};

// What the queue vouches for: a statement appended without a sync only once the queue is
// synced or the statement is done; one that a failing append did not queue, never.
TEST_F(SqlQueue, AStatementIsDurableOnlyOnceSyncedOrDone) {
    TSqlQueueFile q(Path());
    q.Load();
    QString error;
    ASSERT_TRUE(q.Append(kInsert.arg(1), &error, false));
    const qint64 first = q.LastOrdinal();
    ASSERT_TRUE(q.Append(kInsert.arg(2), &error, false));
    const qint64 second = q.LastOrdinal();
    EXPECT_LT(q.DurableUpTo(), first);
    q.HeadDone(); // sent: the first needs no sync any more
    EXPECT_GE(q.DurableUpTo(), first);
    EXPECT_LT(q.DurableUpTo(), second);
    ASSERT_TRUE(q.Sync(&error)) << error.toStdString();
    EXPECT_GE(q.DurableUpTo(), second);
    ASSERT_TRUE(q.Append(kInsert.arg(3), &error)); // synced as it is written
    EXPECT_GE(q.DurableUpTo(), q.LastOrdinal());

    const qint64 durable = q.DurableUpTo();
    THookGuard full(
        platform::SetWriteFaultHook([](const QString&, platform::TWriteStep) { return ENOSPC; }),
        &platform::SetWriteFaultHook);
    EXPECT_FALSE(q.Append(kInsert.arg(4), &error, false));
    EXPECT_EQ(q.DurableUpTo(), durable);
    EXPECT_EQ(q.LastOrdinal(), durable) << "a statement not queued gets no number";
}

TEST_F(SqlQueue, EveryStatementComesBackAsItWasQueued) {
    const QString cases[] = {
        kInsert.arg(QStringLiteral("a\r\nb")),    // its own line break
        kInsert.arg(QStringLiteral("x$#13#10y")), // the escape's text as a value
        kInsert.arg(QStringLiteral("$#36#")),         kInsert.arg(QStringLiteral("$$##$")),
        kInsert.arg(QStringLiteral("lone\r and \n")), QString(),
    };
    TSqlQueueFile q(Path());
    q.Load();
    for (const QString& sql : cases) {
        EXPECT_EQ(TSqlQueueFile::Unescape(TSqlQueueFile::Escape(sql)), sql) << sql.toStdString();
        QString error;
        ASSERT_TRUE(q.Append(sql, &error)) << error.toStdString();
    }
    EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()), q.Lines());
    q.Close();
    // One line each, whatever they hold, in the file alone.
    EXPECT_EQ(Read(Path()).count("\r\n"), qsizetype(std::size(cases)));
    EXPECT_FALSE(QFile::exists(q.LogFile()));
    TSqlQueueFile back(Path());
    back.Load();
    ASSERT_EQ(back.Lines().size(), qsizetype(std::size(cases)));
    for (const QString& sql : cases) {
        EXPECT_EQ(back.Head(), sql);
        back.HeadDone();
    }
    EXPECT_TRUE(back.IsEmpty());
    EXPECT_EQ(Read(Path()), QByteArray()); // rewritten once empty

    // A file of an earlier build: "$#13#10" stands for the line break.
    Write(Path(), kInsert.arg(QStringLiteral("b$#13#10c")).toUtf8() + "\r\n");
    EXPECT_EQ(TSqlQueueFile::Unescape(Reloaded().value(0)), kInsert.arg(QStringLiteral("b\r\nc")));
}

TEST_F(SqlQueue, AProgressRecordCountsOnlyWhenWholeAndForThisFile) {
    const QByteArray file = (kInsert.arg(QStringLiteral("x")) + QStringLiteral("\r\n") +
                             kInsert.arg(QStringLiteral("y")) + QStringLiteral("\r\n") +
                             kInsert.arg(QStringLiteral("z")) + QStringLiteral("\r\n"))
                                .toUtf8();
    const QStringList all = {kInsert.arg(QStringLiteral("x")), kInsert.arg(QStringLiteral("y")),
                             kInsert.arg(QStringLiteral("z"))};
    struct Case {
        const char* what;
        QByteArray record;
        QStringList left;
    } cases[] = {
        {"two done", ProgressRecord(file, 2), {kInsert.arg(QStringLiteral("z"))}},
        {"all done", ProgressRecord(file, 3), {}},
        {"torn", ProgressRecord(file, 2).left(13), all},
        {"bit flipped", ProgressRecord(file, 2).replace(16, 1, "\x01"), all},
        {"another file", ProgressRecord(file + "x", 2), all},
        {"more than the file", ProgressRecord(file, 4), all},
        {"2^31", ProgressRecord(file, 0x80000000u), all},
        {"2^32 - 1", ProgressRecord(file, 0xFFFFFFFFu), all},
        {"none", QByteArray(), all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(Path(), file);
        QFile::remove(Progress());
        if (!c.record.isEmpty())
            Write(Progress(), c.record);
        EXPECT_EQ(Reloaded(), c.left);
    }
}

TEST_F(SqlQueue, AStopAfterSomeStatementsResumesAfterThem) {
    {
        TSqlQueueFile q(Path());
        q.Load();
        for (const char* v : {"1", "2", "3"})
            ASSERT_TRUE(q.Append(kInsert.arg(QLatin1String(v)), nullptr));
        q.HeadDone(); // sent; the log still holds it, the record says so
        EXPECT_EQ(TAppendLog::Read(q.LogFile(), TLogBase::Absent()).Entries.size(), 3u);
        EXPECT_TRUE(q.Lags());
    }
    EXPECT_EQ(Reloaded(),
              (QStringList{kInsert.arg(QStringLiteral("2")), kInsert.arg(QStringLiteral("3"))}));

    // A record torn by a crash only means that the first one is sent again.
    Write(Progress(), Read(Progress()).left(10));
    EXPECT_EQ(Reloaded().size(), 3);
}

// A crash after the log was cut back, before the new record was written: the old record no
// longer fits and is ignored, and it must not come back to count the statements queued later.
TEST_F(SqlQueue, ARecordLeftByACrashInARewriteNeverCountsLaterStatements) {
    QByteArray stale;
    {
        TSqlQueueFile q(Path());
        q.Load();
        for (const char* v : {"a", "b"})
            ASSERT_TRUE(q.Append(kInsert.arg(QLatin1String(v)), nullptr));
        q.HeadDone(1);
        stale = Read(Progress()); // one of the two in the log sent
        q.HeadDone(1);            // the queue ran empty: log cut back, record rewritten
    }
    Write(Progress(), stale);
    const QStringList later = {kInsert.arg(QStringLiteral("c")), kInsert.arg(QStringLiteral("d"))};
    {
        TSqlQueueFile q(Path());
        q.Load();
        EXPECT_TRUE(q.IsEmpty());
        for (const QString& sql : later)
            ASSERT_TRUE(q.Append(sql, nullptr));
        // Killed: nothing is sent, the queue is not closed.
    }
    EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()), later);
    EXPECT_EQ(Reloaded(), later);
}

// The batch in flight and the mark of the last committed batch are kept in the progress
// record, across restarts and rewrites of the queue file.
TEST_F(SqlQueue, TheBatchInFlightAndTheLastMarkSurviveARestart) {
    QByteArray file;
    for (int i = 0; i < 5; ++i)
        file += kInsert.arg(i).toUtf8() + "\r\n";
    Write(Path(), file);
    const QByteArray a(16, 'a'), b(16, '\x01');
    struct Step {
        const char* what;
        std::function<void(TSqlQueueFile&)> act;
        qsizetype left;
        int batchCount;
        QByteArray batchToken, oldMark;
    } steps[] = {
        {"named", [&](TSqlQueueFile& q) { q.BeginBatch(a, 3); }, 5, 3, a, {}},
        {"committed", [](TSqlQueueFile& q) { q.BatchDone(); }, 2, 0, {}, a},
        {"next named", [&](TSqlQueueFile& q) { q.BeginBatch(b, 2); }, 2, 2, b, a},
        {"rewritten at the end", [](TSqlQueueFile& q) { q.Close(); }, 2, 2, b, a},
        {"rolled back, one sent alone",
         [](TSqlQueueFile& q) {
             q.DropBatch();
             q.HeadDone();
         },
         1,
         0,
         {},
         a},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            TSqlQueueFile q(Path());
            q.Load();
            step.act(q);
        }
        TSqlQueueFile q(Path());
        q.Load();
        EXPECT_EQ(q.Lines().size(), step.left);
        EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()).size(), step.left);
        EXPECT_EQ(q.BatchCount(), step.batchCount);
        EXPECT_EQ(q.BatchToken(), step.batchToken);
        EXPECT_EQ(q.OldMark(), step.oldMark);
    }
    // Torn, the record counts nothing and names no batch.
    Write(Path(), file);
    {
        TSqlQueueFile q(Path());
        q.Load();
        q.BeginBatch(a, 3);
    }
    Write(Progress(), Read(Progress()).left(40));
    TSqlQueueFile q(Path());
    q.Load();
    EXPECT_EQ(q.Lines().size(), 5);
    EXPECT_EQ(q.BatchCount(), 0);
}

// The queue file replaced while a batch is in flight (a failed append is being made good, or
// the program ends): wherever the power goes in the replacement, the record on the disk
// still names the batch for the file the disk holds, so that the next start asks whether it
// arrived instead of sending it blindly.
TEST_F(SqlQueue, ABatchInFlightStaysNamedWhereverAPowerCutTakesARewrite) {
    using platform::TWriteStep;
    const QByteArray a(16, 'a'), b(16, 'b');
    struct Case {
        const char* what;
        const char* file; // the write step the power goes before
        TWriteStep step;
    } cases[] = {
        {"before the new file is in place", "pending.sql", TWriteStep::Rename},
        {"before its new log is in place", "pending.sql.log", TWriteStep::Rename},
        {"before the new record is durable", "pending.progress", TWriteStep::Sync},
    };
    QStringList statements;
    for (int i = 0; i < 5; ++i)
        statements << kInsert.arg(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& f : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(dir.filePath(f));
        TPowerCut power({Path(), TAppendLog::SideLogOf(Path()), Progress()});
        {
            TSqlQueueFile q(Path());
            q.Load();
            ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("sent")), nullptr));
            ASSERT_TRUE(q.BeginBatch(b, 1));
            q.BatchDone();
            for (const QString& sql : statements)
                ASSERT_TRUE(q.Append(sql, nullptr));
            ASSERT_TRUE(q.BeginBatch(a, 2));
            bool renamed = false; // the record's sync that counts comes after the renames
            power.CutWhen([&](const QString& path, TWriteStep step) {
                renamed = renamed || step == TWriteStep::Rename;
                return path.endsWith(QLatin1String(c.file)) && step == c.step &&
                       (step == TWriteStep::Rename || renamed);
            });
            q.Rewrite(nullptr);
            ASSERT_TRUE(power.IsCut());
        }
        power.Restore();
        TSqlQueueFile q(Path());
        q.Load();
        EXPECT_EQ(q.Lines(), statements);
        EXPECT_EQ(q.BatchCount(), 2);
        EXPECT_EQ(q.BatchToken(), a);
        EXPECT_EQ(q.OldMark(), b);
    }
}

TEST_F(SqlQueue, ARefusedStatementIsSetAsideWithItsReason) {
    TManualClock clock(QDateTime(QDate(2026, 12, 15), QTime(8, 30)));
    THookGuard clockHook(SetClock(&clock), &SetClock);
    TSqlQueueFile q(Path());
    QString error;
    ASSERT_TRUE(
        q.SetAside(kInsert.arg(QStringLiteral("a\r\nb")), QStringLiteral("[1064]\r\nbad"), &error));
    ASSERT_TRUE(
        q.SetAside(kInsert.arg(QStringLiteral("c")), QStringLiteral("[1146] gone"), &error));
    EXPECT_EQ(QString::fromUtf8(Read(q.FailedFile())),
              QStringLiteral("-- 2026-12-15 08:30:00 [1064]  bad\r\n") +
                  kInsert.arg(QStringLiteral("a$#13#10b")) +
                  QStringLiteral("\r\n-- 2026-12-15 08:30:00 [1146] gone\r\n") +
                  kInsert.arg(QStringLiteral("c")) + QStringLiteral("\r\n"));
}

// A statement whose append failed is not queued: the caller queues it again later, so
// nothing of it may stay behind, in memory or in the files, whichever write failed.
TEST_F(SqlQueue, AFailedAppendLeavesNothingBehind) {
    using platform::TWriteStep;
    struct Case {
        const char* what;
        QString suffix;
        TWriteStep step;
        int err, times;
    } cases[] = {
        {"log append, full disk", QStringLiteral("pending.sql.log"), TWriteStep::Write, ENOSPC, 1},
        {"log sync, I/O error", QStringLiteral("pending.sql.log"), TWriteStep::Sync, EIO, 1},
        // After the first failure every append rewrites the file until one succeeds.
        {"three in a row", QStringLiteral("pending.sql.log"), TWriteStep::Write, ENOSPC, 3},
        {"the rewrite after", QStringLiteral("pending.sql"), TWriteStep::Rename, EACCES, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir scratch;
        const QString path = scratch.filePath(QStringLiteral("pending.sql"));
        TSqlQueueFile q(path);
        q.Load();
        ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("before")), nullptr));
        QStringList expected{kInsert.arg(QStringLiteral("before"))};
        {
            // The rewrite case: a first failed append on the log, then the file fails too.
            TWriteFaultGuard first(
                c.step == TWriteStep::Rename
                    ? FailWrites(QStringLiteral("pending.sql.log"), TWriteStep::Write, ENOSPC, 1)
                    : platform::TWriteFaultHook());
            if (c.step == TWriteStep::Rename) {
                EXPECT_FALSE(q.Append(kInsert.arg(QStringLiteral("first")), nullptr));
            }
        }
        TWriteFaultGuard fault(FailWrites(c.suffix, c.step, c.err, c.times));
        int failed = 0;
        for (int i = 0; i < 6; ++i) {
            const QString sql = kInsert.arg(i);
            QString error;
            if (q.Append(sql, &error)) {
                expected.append(sql);
            } else {
                ++failed;
                EXPECT_TRUE(error.contains(SystemErrorWords(c.err))) << error.toStdString();
            }
            ASSERT_EQ(q.Lines(), expected);
            ASSERT_EQ(TSqlQueueFile::ReadQueue(path), expected);
        }
        EXPECT_GT(failed, 0);
        q.HeadDone(1);
        expected.removeFirst();
        q.Close();
        TSqlQueueFile reloaded(path);
        reloaded.Load();
        EXPECT_EQ(reloaded.Lines(), expected);
    }
}

// Between any two calls the files say exactly what is queued: appends, batches done,
// the rewrites when the queue runs empty and while a long backlog drains.
TEST_F(SqlQueue, TheFilesAlwaysHoldExactlyTheQueue) {
    // A backlog the previous run left, so that a long drain folds its head away.
    QByteArray backlog;
    int next = 0;
    for (; next < 2500; ++next)
        backlog += kInsert.arg(next).toUtf8() + "\r\n";
    Write(Path(), backlog);
    TSqlQueueFile q(Path());
    q.Load();
    auto append = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(q.Append(kInsert.arg(next++), nullptr));
    };
    struct Step {
        int append, done;
    } steps[] = {{3, 0},    {0, 100}, {0, 1100}, {7, 0}, {0, 1}, {0, 99},
                 {0, 1000}, {0, 210}, {1, 0},    {0, 1}, {2, 2}, {3, 1}};
    for (const Step& step : steps) {
        append(step.append);
        for (int left = step.done; left > 0;) {
            const int n = std::min(left, 100);
            q.HeadDone(n);
            left -= n;
            ASSERT_EQ(TSqlQueueFile::ReadQueue(Path()), q.Lines()) << next << " queued";
        }
        ASSERT_EQ(TSqlQueueFile::ReadQueue(Path()), q.Lines()) << next << " queued";
    }
    // The queue ran empty and was refilled, and the long drain folded its head away.
    EXPECT_LT(Read(Path()).size(), 2000);
    q.Close();
    EXPECT_EQ(Reloaded(), q.Lines());
    EXPECT_EQ(Read(Path()).count("\r\n"), 2);
    EXPECT_FALSE(QFile::exists(q.LogFile()));
}

// A crash in the middle of an append: the statement being queued is lost (its AddSQL never
// returned), every one before it is kept, and the queue goes on after it.
TEST_F(SqlQueue, ATornLastEntryIsDroppedAtEveryByte) {
    const QStringList head = {kInsert.arg(QStringLiteral("first")),
                              kInsert.arg(QStringLiteral("第二"))};
    const QString last = kInsert.arg(QStringLiteral("torn\r\nhere"));
    {
        // One statement in the file, then the rest in the log.
        TSqlQueueFile q(Path());
        q.Load();
        ASSERT_TRUE(q.Append(head[0], nullptr));
        ASSERT_TRUE(q.Rewrite(nullptr));
        ASSERT_TRUE(q.Append(head[1], nullptr));
        ASSERT_TRUE(q.Append(last, nullptr));
    }
    const QString log = TAppendLog::SideLogOf(Path());
    const QByteArray whole = Read(log);
    const qsizetype entry = TAppendLog::Frame(TSqlQueueFile::Escape(last).toUtf8()).size();
    for (qsizetype cut = whole.size() - entry; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        Write(log, whole.left(cut));
        EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()), head);
        TSqlQueueFile q(Path());
        q.Load();
        ASSERT_EQ(q.Lines(), head);
        ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("after")), nullptr));
        EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()),
                  head + QStringList{kInsert.arg(QStringLiteral("after"))});
    }
    Write(log, whole);
    EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()), head + QStringList{TSqlQueueFile::Escape(last)});
}

// A log whose header is damaged (not a crash: it is written atomically) is kept aside and
// the queue goes on with the file.
TEST_F(SqlQueue, ADamagedLogIsSetAsideAndTheFileStillLoads) {
    Write(Path(), kInsert.arg(QStringLiteral("a")).toUtf8() + "\r\n");
    Write(TAppendLog::SideLogOf(Path()), "garbage that is no log header");
    TSqlQueueFile q(Path());
    q.Load();
    EXPECT_EQ(q.Lines(), QStringList{kInsert.arg(QStringLiteral("a"))});
    EXPECT_EQ(Read(q.LogFile() + QStringLiteral(".damaged")), "garbage that is no log header");
    ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("b")), nullptr));
    EXPECT_EQ(TSqlQueueFile::ReadQueue(Path()), q.Lines());
}

// Links planted at the queue's files: the queue goes on with files of its own, and what
// the links point to is never written.
TEST_F(SqlQueue, LinksAtTheQueueFilesAreNeverWrittenThrough) {
    QTemporaryDir outside;
    const QString target = outside.filePath(QStringLiteral("precious"));
    Write(target, "keep me");
    for (const QString& name : {QStringLiteral("pending.progress"), QStringLiteral("pending.sql"),
                                QStringLiteral("pending.sql.log")}) {
        SCOPED_TRACE(name.toStdString());
        for (const QString& f : QDir(dir.path()).entryList(QDir::Files | QDir::System))
            QFile::remove(dir.filePath(f));
        ASSERT_TRUE(QFile::link(target, dir.filePath(name)));
        {
            TSqlQueueFile q(Path());
            q.Load();
            ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("a")), nullptr));
            ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("b")), nullptr));
            q.HeadDone();
            EXPECT_EQ(q.Lines(), QStringList{kInsert.arg(QStringLiteral("b"))});
        }
        EXPECT_EQ(Read(target), "keep me");
        EXPECT_EQ(Reloaded(), QStringList{kInsert.arg(QStringLiteral("b"))});
        EXPECT_EQ(Read(target), "keep me");
    }
}

// Whatever the umask, the queue's files are its owner's alone.
TEST_F(SqlQueue, TheFilesAreOwnerOnlyUnderAnyUmask) {
    struct TUmask {
        mode_t old = ::umask(0);
        ~TUmask() { ::umask(old); }
    } open;
    TSqlQueueFile q(Path());
    q.Load();
    ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("a")), nullptr));
    ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("b")), nullptr));
    q.HeadDone();
    ASSERT_TRUE(q.Rewrite(nullptr));
    ASSERT_TRUE(q.Append(kInsert.arg(QStringLiteral("c")), nullptr));
    for (const QString& f : {Path(), Progress(), q.LogFile()}) {
        SCOPED_TRACE(f.toStdString());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

} // namespace
