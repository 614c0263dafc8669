// The background writer's queue file on its own: no server needed.
#include "data/sql_queue.h"

#include "config/date_time.h"

#include "queue_test_support.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>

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

TEST_F(SqlQueue, EveryStatementComesBackAsItWasQueued) {
    const QString cases[] = {
        kInsert.arg(QStringLiteral("a\r\nb")),    // its own line break
        kInsert.arg(QStringLiteral("x$#13#10y")), // the escape's text as a value
        kInsert.arg(QStringLiteral("$#36#")),         kInsert.arg(QStringLiteral("$$##$")),
        kInsert.arg(QStringLiteral("lone\r and \n")), QString(),
    };
    TSqlQueueFile q(Path());
    for (const QString& sql : cases) {
        EXPECT_EQ(TSqlQueueFile::Unescape(TSqlQueueFile::Escape(sql)), sql) << sql.toStdString();
        QString error;
        ASSERT_TRUE(q.Append(sql, &error)) << error.toStdString();
    }
    // One line each, whatever they hold.
    EXPECT_EQ(Read(Path()).count("\r\n"), qsizetype(std::size(cases)));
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
        q.HeadDone(); // sent; the file still holds it, the record says so
        EXPECT_EQ(Read(Path()).count("\r\n"), 3);
        EXPECT_TRUE(q.Lags());
    }
    EXPECT_EQ(Reloaded(),
              (QStringList{kInsert.arg(QStringLiteral("2")), kInsert.arg(QStringLiteral("3"))}));

    // A record torn by a crash only means that the first one is sent again.
    Write(Progress(), Read(Progress()).left(10));
    EXPECT_EQ(Reloaded().size(), 3);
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

TEST_F(SqlQueue, AFileThatCannotBeWrittenIsAnErrorAndTheStatementStaysQueued) {
    TSqlQueueFile q(dir.filePath(QStringLiteral("missing/pending.sql")));
    QString error;
    EXPECT_FALSE(q.Append(kInsert.arg(QStringLiteral("a")), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("写入"))) << error.toStdString();
    EXPECT_EQ(q.Lines(), QStringList{kInsert.arg(QStringLiteral("a"))});
}

} // namespace
