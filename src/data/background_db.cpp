#include "data/background_db.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/record_storage.h"
#include "data/row_mark.h"
#include "data/trans_query.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <memory>

namespace {

// Codes after which the connection is not worth keeping: client-side failures (2000-2999),
// "connection was killed", "server shutdown in progress" and MySQL's idle disconnect.
bool IsConnectionError(int code) {
    return code == 0 || (code >= 2000 && code < 3000) || code == 1927 || code == 1053 ||
           code == 4031;
}

// Server errors that say nothing about the statement: locks, capacity, permissions and the
// server's own state. Retried without end, like an unreachable server.
bool IsTransientError(int code) {
    switch (code) {
    case 1021: // disk full
    case 1040: // too many connections
    case 1044: // access denied to the database
    case 1045: // access denied
    case 1049: // unknown database
    case 1114: // table full
    case 1142: // command denied
    case 1143: // column access denied
    case 1203: // too many connections of the user
    case 1205: // lock wait timeout
    case 1213: // deadlock
    case 1290: // server option (read-only)
    case 1792: // read-only transaction
    case 1836: // read-only mode
        return true;
    default:
        return false;
    }
}

// For the log: the client's own words.
QString ErrorOf(const QSqlError& e) {
    return QStringLiteral("[%1] %2").arg(DatabaseErrorCode(e)).arg(DatabaseErrorOriginal(e));
}

int CodeOf(const QSqlError& e) {
    return DatabaseErrorCode(e);
}

constexpr int kMarkSize = 16;

QByteArray NewMark() {
    QByteArray mark(kMarkSize, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(mark.data()),
                                          kMarkSize / int(sizeof(quint32)));
    return mark;
}

QString MarkText(const QByteArray& mark) {
    return QString::fromLatin1(mark.toHex());
}

constexpr int kDuplicateKey = 1062;
// Marks older than this are deleted, once per connection: nothing asks for them any more.
constexpr int kMarkDays = 180;

// "?, ?, ?" for an IN list: the values are bound.
QString Placeholders(qsizetype count) {
    QString out;
    out.reserve(count * 3);
    for (qsizetype i = 0; i < count; ++i)
        out += i > 0 ? QStringLiteral(", ?") : QStringLiteral("?");
    return out;
}

// Plain data changes. Anything else may end a transaction on its own (DDL, LOCK, SET, a
// statement hidden in an executable comment), so it is sent alone.
bool IsBatchable(const QString& sql) {
    QStringView s(sql);
    qsizetype i = 0;
    const qsizetype n = s.size();
    for (;;) {
        while (i < n && s[i].isSpace())
            ++i;
        if (s.mid(i).startsWith(u"/*") && !s.mid(i).startsWith(u"/*!") &&
            !s.mid(i).startsWith(u"/*M!")) {
            const qsizetype end = s.indexOf(u"*/", i + 2);
            if (end < 0)
                return false;
            i = end + 2;
        } else if (s.mid(i).startsWith(u"-- ") || s.mid(i).startsWith(u"#")) {
            while (i < n && s[i] != u'\n')
                ++i;
        } else {
            break;
        }
    }
    qsizetype end = i;
    while (end < n && s[end].isLetter())
        ++end;
    const QStringView word = s.mid(i, end - i);
    for (const char16_t* dml : {u"insert", u"update", u"delete", u"replace"})
        if (word.compare(QStringView(dml), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The table a data change writes to, for the administrator reading the log ("" when the
// statement is not a plain one).
QString TableOf(const QString& sql) {
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(?:insert|replace)\s+(?:ignore\s+)?(?:into\s+)?([`\w.]+)|)"
                       R"(^\s*update\s+(?:ignore\s+)?([`\w.]+)|^\s*delete\s+from\s+([`\w.]+))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch m = re.match(sql);
    for (int i = 1; i <= 3; ++i)
        if (!m.captured(i).isEmpty())
            return m.captured(i).remove(u'`');
    return QString();
}

// Refusals that an administrator ends by granting a right: retried like any transient
// error, but said in the log, as nothing else shows why rows stay queued.
bool IsPermissionError(int code) {
    return code == 1044 || code == 1045 || code == 1142 || code == 1143;
}

const QString kCreateMarks =
    QStringLiteral("create table if not exists desktop_sql_batches (token char(32) not null, "
                   "created_at datetime not null default current_timestamp, primary key (token), "
                   "key created_at (created_at)) engine=InnoDB default charset=utf8mb4");

std::unique_ptr<TBackgroundDBThread> gWriter;

// A ticket: the writer's generation above the statement's ordinal in its queue.
constexpr int kTicketShift = 40;
std::atomic<qint64> gGenerations{0};

} // namespace

TBackgroundDBThread::TBackgroundDBThread(const QString& pendingFile,
                                         const TBackgroundDBOptions& options)
    : globalCfgFile_(GlobalConfig().FileName()), options_(options), connectionName_([] {
          static QAtomicInt n;
          return QStringLiteral("BackgroundDB#%1").arg(n.fetchAndAddRelaxed(1) + 1);
      }()),
      queue_(pendingFile), generation_(++gGenerations) {
    {
        QMutexLocker locker(&lock_);
        queue_.Load();
    }
    setStackSize(4194304);
    start();
}

TBackgroundDBThread::~TBackgroundDBThread() {
    Stop();
    wait();
    // While the program is not running the queue file alone says what is still to be sent:
    // no side log or progress record has to be trusted (or can be lost) between two runs.
    QMutexLocker locker(&lock_);
    queue_.Close();
}

QStringList TBackgroundDBThread::Pending() const {
    QMutexLocker locker(&lock_);
    return queue_.Lines();
}

void TBackgroundDBThread::Stop() {
    QMutexLocker locker(&lock_);
    stop_ = true;
    queued_.wakeAll();
    stopped_.wakeAll();
}

qint64 TBackgroundDBThread::AddSQL(const QString& sql, bool sync) {
    QMutexLocker locker(&lock_);
    QString error;
    const bool written = queue_.Append(sql, &error, sync);
    queued_.wakeAll();
    if (!written)
        throw EBackgroundDB(error);
    return (generation_ << kTicketShift) + queue_.LastOrdinal();
}

bool TBackgroundDBThread::Durable(qint64 ticket) const {
    if (ticket >> kTicketShift != generation_)
        return true;
    QMutexLocker locker(&lock_);
    return (ticket & ((qint64(1) << kTicketShift) - 1)) <= queue_.DurableUpTo();
}

void TBackgroundDBThread::SyncQueue() {
    QMutexLocker locker(&lock_);
    QString error;
    if (!queue_.Sync(&error))
        throw EBackgroundDB(error);
}

void TBackgroundDBThread::Pause() {
    QMutexLocker locker(&lock_);
    if (!stop_)
        stopped_.wait(&lock_, options_.RetryDelayMs);
}

bool TBackgroundDBThread::EnsureConnection(bool* fresh) {
    *fresh = false;
    if (db_.isValid() && db_.isOpen())
        return true;
    try {
        if (!lib_.Enabled()) {
            const QString path = TAppConfig::DBClientLibPath();
            if (QFileInfo::exists(path))
                lib_.Enable(path);
        }
        // The driver opens every connection for several statements in one text (a batch's).
        if (!db_.isValid()) {
            db_ = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), connectionName_);
            db_.setConnectOptions(QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10"));
        }
        // A private copy of global.cfg, read afresh for every attempt: it sees the edits of
        // other programs without dropping changes the GUI thread has not saved yet.
        TDBParams params;
        TGlobalConfig(globalCfgFile_).GetAppDBParams(params);
        ApplyDBParams(db_, params);
        OpenConnection(db_);
        ReadSession();
        *fresh = true;
        return true;
    } catch (const EDatabaseError& e) {
        LogError(QStringLiteral("后台连接数据库失败: %1").arg(e.Message()));
    } catch (const EDBClientLibrary& e) {
        LogError(QStringLiteral("后台连接数据库失败: %1").arg(e.Message()));
    }
    return false;
}

void TBackgroundDBThread::ReadSession() {
    // Unknown: no merged rows, and batches of modest size (the smallest limit of servers in
    // use is 1 MB).
    strict_ = false;
    qint64 packet = 1 << 20;
    QSqlQuery q(db_);
    if (q.exec(QStringLiteral("select @@session.sql_mode, @@global.max_allowed_packet")) &&
        q.next()) {
        const QStringList mode = q.value(0).toString().toUpper().split(u',');
        strict_ = mode.contains(QStringLiteral("STRICT_TRANS_TABLES")) ||
                  mode.contains(QStringLiteral("STRICT_ALL_TABLES"));
        packet = std::max<qint64>(q.value(1).toLongLong(), 4096);
    }
    // Characters of statements that are up to three bytes each in UTF-8, with room for the
    // marks and the words around them.
    maxChars_ = qsizetype(std::min<qint64>(packet, 16 << 20) / 4);
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::Failed(const QSqlError& e, const QString& sql,
                                                          QString* error) {
    db_.rollback(); // also when the connection is gone: the server drops the transaction
    return Classified(e, sql, error);
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::Classified(const QSqlError& e,
                                                              const QString& sql, QString* error) {
    *error = ErrorOf(e);
    const int code = CodeOf(e);
    failedCode_ = code;
    failedSql_ = sql;
    if (IsConnectionError(code))
        return TOutcome::ConnectionLost;
    return IsTransientError(code) ? TOutcome::Transient : TOutcome::Rejected;
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::MarksFailed(const QSqlError& e, QString* error) {
    const TOutcome outcome = Failed(e, QString(), error);
    // A row's mark committed in the meantime (another writer on the same rows): asked again
    // with the next try.
    if (outcome == TOutcome::ConnectionLost || failedCode_ == kDuplicateKey)
        return outcome == TOutcome::ConnectionLost ? outcome : TOutcome::Transient;
    MarksOff(*error);
    return TOutcome::Unmarked;
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::Execute(const QString& sql, QString* error) {
    // The session runs in autocommit: one statement is one transaction, committed by the
    // server when it succeeds and rolled back when it fails, in a single round trip.
    QSqlQuery q(db_);
    if (q.exec(sql))
        return TOutcome::Done;
    return Classified(q.lastError(), sql, error);
}

bool TBackgroundDBThread::SetAside(const QString& sql, const QString& error) {
    QMutexLocker locker(&lock_);
    QString failure;
    if (!queue_.SetAside(sql, error, &failure)) {
        LogError(failure);
        return false;
    }
    QString note = error;
    note.replace(u'\r', u' ').replace(u'\n', u' ');
    LogError(QStringLiteral("后台执行SQL被数据库拒绝%1次，已移入%2: %3")
                 .arg(options_.MaxRejections)
                 .arg(queue_.FailedFile(), note));
    return true;
}

QStringList TBackgroundDBThread::TakeBatch(const QStringList& lines,
                                           std::vector<TStatementShape>* shapes) const {
    // Empty lines ride along (nothing to send, but done with the batch).
    QStringList batch{TSqlQueueFile::Unescape(lines.first())};
    shapes->assign(1, ShapeOf(batch.first()));
    if (singles_ > 0 || !IsBatchable(batch.first()) || !shapes->front().Single)
        return batch;
    qsizetype chars = batch.first().size();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QString sql = TSqlQueueFile::Unescape(lines[i]);
        if (sql.isEmpty()) {
            batch.append(std::move(sql));
            shapes->emplace_back();
            continue;
        }
        if (!IsBatchable(sql))
            break;
        const TStatementShape shape = ShapeOf(sql);
        // One at a time is how the server reads any other statement.
        if (!shape.Single || chars + sql.size() > maxChars_)
            break;
        chars += sql.size();
        batch.append(std::move(sql));
        shapes->push_back(shape);
    }
    return batch;
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::ExecuteBatch(
    const QStringList& batch, const std::vector<TStatementShape>& shapes, const QByteArray& mark,
    const QByteArray& oldMark, QString* error) {
    const qsizetype n = batch.size();
    // Rows whose mark is in the database arrived already: copies queued again after a crash,
    // done without being sent. The marks of the others commit with them.
    QStringList rowMarks(n);
    QStringList asked;
    if (!mark.isEmpty()) {
        QSet<QString> seen;
        for (qsizetype i = 0; i < n; ++i) {
            rowMarks[i] = RowMarkOf(batch[i]);
            if (!rowMarks[i].isEmpty() && !seen.contains(rowMarks[i])) {
                seen.insert(rowMarks[i]);
                asked << rowMarks[i];
            }
        }
    }
    // The rows' marks go in without asking first: a copy that arrived before (queued again
    // after a crash) makes their insert fail on its key, and only then are they asked for,
    // in a round trip of its own.
    for (const bool ask : {false, true}) {
        QSet<QString> there;
        if (ask) {
            QSqlQuery q(db_);
            q.prepare(QStringLiteral("select token from desktop_sql_batches where token in (%1)")
                          .arg(Placeholders(asked.size())));
            for (const QString& m : std::as_const(asked))
                q.addBindValue(m);
            if (!q.exec())
                return MarksFailed(q.lastError(), error);
            while (q.next())
                there.insert(q.value(0).toString());
        }
        std::vector<bool> arrived(size_t(n), false);
        QString tokens;
        if (!mark.isEmpty())
            tokens = QStringLiteral("('%1')").arg(MarkText(mark));
        for (qsizetype i = 0; i < n; ++i) {
            if (rowMarks[i].isEmpty())
                continue;
            if (there.contains(rowMarks[i])) {
                arrived[size_t(i)] = true;
            } else {
                there.insert(rowMarks[i]); // a second copy in the same batch goes once
                tokens += QStringLiteral(", ('%1')").arg(rowMarks[i]);
            }
        }
        TBatchText text(strict_);
        text.AddOwn(QStringLiteral("start transaction"));
        // The batch's own mark first: a database that refuses it costs no statement of the
        // batch. The previous batch's mark goes in the same transaction, as the progress
        // record has moved past that batch before this one is sent.
        const int marksFrom = text.Pieces();
        if (!mark.isEmpty()) {
            text.AddOwn(QStringLiteral("insert into desktop_sql_batches(token) values ") + tokens);
            if (!oldMark.isEmpty())
                text.AddOwn(QStringLiteral("delete from desktop_sql_batches where token = '%1'")
                                .arg(MarkText(oldMark)));
        }
        const int marksTo = text.Pieces();
        // A text that is not exactly one statement (a batch of its own) is sent as it stands,
        // between the marks and the commit.
        const bool alone = n == 1 && !arrived[0] && !batch[0].isEmpty() && !shapes[0].Single;
        if (!alone) {
            for (qsizetype i = 0; i < n; ++i)
                if (!arrived[size_t(i)] && !batch[i].isEmpty())
                    text.Add(batch[i], shapes[size_t(i)], int(i));
            text.AddOwn(QStringLiteral("commit"));
        }

        // The server runs the pieces in order and stops at the first that fails: the answers
        // that came tell which one it was.
        QSqlQuery q(db_);
        int done = 0;
        if (q.exec(text.Text())) {
            ++done;
            while (done < text.Pieces() && q.nextResult())
                ++done;
        }
        if (done == text.Pieces()) {
            // No answer is left; one more would be a statement read differently here, and
            // its failure (no commit after it) counts.
            while (q.nextResult()) {
            }
            if (q.lastError().type() != QSqlError::NoError)
                return Failed(q.lastError(), QString(), error);
            return alone ? ExecuteAlone(batch[0], error) : TOutcome::Done;
        }
        const QSqlError e = q.lastError();
        if (done >= marksFrom && done < marksTo) {
            if (!ask && !asked.isEmpty() && CodeOf(e) == kDuplicateKey) {
                db_.rollback();
                continue;
            }
            return MarksFailed(e, error);
        }
        const int first = text.FirstOf(done);
        return Failed(e, first >= 0 ? batch[first] : QString(), error);
    }
    return TOutcome::Transient; // not reached: the second pass asks
}

TBackgroundDBThread::TOutcome TBackgroundDBThread::ExecuteAlone(const QString& sql,
                                                                QString* error) {
    QSqlQuery q(db_);
    bool ok = q.exec(sql);
    while (ok && q.nextResult()) {
    }
    if (ok && q.lastError().type() != QSqlError::NoError)
        ok = false;
    if (!ok)
        return Failed(q.lastError(), sql, error);
    QSqlQuery commit(db_);
    if (!commit.exec(QStringLiteral("commit")))
        return Failed(commit.lastError(), QString(), error);
    return TOutcome::Done;
}

void TBackgroundDBThread::LogRefusalOnce(const QString& error) {
    const QString table = TableOf(failedSql_);
    const QString key = QString::number(failedCode_) + u' ' + table;
    if (loggedRefusals_.contains(key))
        return;
    loggedRefusals_.insert(key);
    LogError(QStringLiteral("后台执行SQL被数据库拒绝（没有权限），表%1的记录留在队列中，"
                            "授权后继续发送: %2")
                 .arg(table.isEmpty() ? QStringLiteral("?") : table, error));
}

void TBackgroundDBThread::MarksOff(const QString& why) {
    marks_ = TMarks::Off;
    if (!marksOffLogged_) {
        marksOffLogged_ = true;
        LogError(QStringLiteral("应用数据库不能使用表desktop_sql_batches，批量发送不带标记，"
                                "崩溃后可能重复发送一批: %1")
                     .arg(why));
    }
}

// Once per connection: whether its database keeps marks, and what became of the batch that
// a previous run (or a lost connection) left in flight.
TBackgroundDBThread::TOutcome TBackgroundDBThread::SettleMarks(QString* error) {
    QByteArray token;
    {
        QMutexLocker locker(&lock_);
        if (queue_.BatchCount() > 0)
            token = queue_.BatchToken();
    }
    QSqlQuery q(db_);
    auto ask = [&] {
        q.prepare(QStringLiteral("select count(*) from desktop_sql_batches where token = :token"));
        q.bindValue(QStringLiteral(":token"), token.isEmpty() ? QString() : MarkText(token));
        return q.exec() && q.next();
    };
    bool asked = ask();
    // A database set up before the marks existed (a user without rights on a table is not
    // told whether it exists): created here when this user may (no transaction is open, so
    // the implicit commit of the DDL costs nothing); otherwise the administrator is told
    // what to run.
    if (const int code = asked ? 0 : CodeOf(q.lastError()); code == 1146 || code == 1142) {
        QSqlQuery create(db_);
        if (create.exec(kCreateMarks)) {
            LogInfo(QStringLiteral("已在应用数据库中创建表desktop_sql_batches"));
            asked = ask();
        } else if (!createMarksLogged_) {
            createMarksLogged_ = true;
            LogError(QStringLiteral("应用数据库的表desktop_sql_batches不能使用，也不能创建（%1），"
                                    "服务器重启时一批记录可能重复发送。请数据库管理员执行：%2；"
                                    "并授予此用户对该表的select, insert, delete权限")
                         .arg(ErrorOf(create.lastError()), kCreateMarks));
        }
    }
    if (!asked) {
        const QSqlError e = q.lastError();
        *error = ErrorOf(e);
        const int code = CodeOf(e);
        if (IsConnectionError(code))
            return TOutcome::ConnectionLost;
        // A busy server decides later; a database without the table (or without the right to
        // read it) never will: its batches go unmarked, and the one in flight again.
        if (!token.isEmpty() && IsTransientError(code) && code != 1142 && code != 1143)
            return TOutcome::Transient;
        MarksOff(*error);
        QMutexLocker locker(&lock_);
        queue_.DropBatch();
        return TOutcome::Done;
    }
    marks_ = TMarks::On;
    QByteArray oldMark;
    {
        const bool committed = !token.isEmpty() && q.value(0).toInt() > 0;
        QMutexLocker locker(&lock_);
        if (committed) {
            const int count = queue_.BatchCount();
            queue_.BatchDone();
            singles_ = std::max(0, singles_ - count);
        } else if (!token.isEmpty()) {
            queue_.DropBatch();
        }
        oldMark = queue_.OldMark();
    }
    if (!pruned_) {
        pruned_ = true;
        PruneMarks(oldMark);
    }
    return TOutcome::Done;
}

void TBackgroundDBThread::PruneMarks(const QByteArray& oldMark) {
    // The last batch's mark stays whatever its age: the next batch deletes it, and until
    // then a record on the disk may still name it.
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("delete from desktop_sql_batches where created_at < now() - "
                             "interval %1 day%2")
                  .arg(kMarkDays)
                  .arg(oldMark.isEmpty() ? QString() : QStringLiteral(" and token <> :old")));
    if (!oldMark.isEmpty())
        q.bindValue(QStringLiteral(":old"), MarkText(oldMark));
    if (!q.exec() && !pruneLogged_) {
        pruneLogged_ = true;
        LogError(QStringLiteral("应用数据库的表desktop_sql_batches中的旧标记未能删除: %1")
                     .arg(ErrorOf(q.lastError())));
    }
}

void TBackgroundDBThread::Done(int count) {
    QMutexLocker locker(&lock_);
    if (queue_.BatchCount() == count)
        queue_.BatchDone();
    else
        queue_.HeadDone(count);
    singles_ = std::max(0, singles_ - count);
}

void TBackgroundDBThread::run() {
    for (;;) {
        bool inFlight = false;
        {
            QMutexLocker locker(&lock_);
            while (!stop_ && queue_.IsEmpty())
                queued_.wait(&lock_);
            if (stop_)
                break;
            inFlight = queue_.BatchCount() > 0;
            // Empty lines are done without a server (nothing to send), but not while a batch
            // in flight still counts them.
            if (!inFlight && queue_.Head().isEmpty()) {
                queue_.HeadDone(1, false); // done again after a power cut: nothing is sent
                singles_ = std::max(0, singles_ - 1);
                continue;
            }
        }
        bool fresh = false;
        if (!EnsureConnection(&fresh)) {
            Pause();
            continue;
        }
        if (fresh) {
            marks_ = TMarks::Unknown;
            pruned_ = false;
        }
        failedCode_ = 0;
        failedSql_.clear();
        QString error;
        TOutcome outcome = TOutcome::Done;
        QStringList batch;
        std::vector<TStatementShape> shapes;
        bool stopHere = false;
        if (marks_ == TMarks::Unknown || inFlight) {
            // Nothing is sent before the batch in flight is settled; the head may move.
            outcome = SettleMarks(&error);
        } else {
            QByteArray mark, oldMark;
            bool recorded = true;
            QStringList lines;
            {
                // The head only moves on this thread: the batch is read outside the lock.
                QMutexLocker locker(&lock_);
                lines = queue_.Lines().first(std::min<qsizetype>(
                    singles_ > 0 ? 1 : std::max(1, options_.BatchSize), queue_.Lines().size()));
            }
            batch = TakeBatch(lines, &shapes);
            {
                QMutexLocker locker(&lock_);
                // A statement alone gets its mark too: a connection lost while its answer
                // was on the way must not send a committed row again.
                if (marks_ == TMarks::On && IsBatchable(batch.first())) {
                    mark = NewMark();
                    oldMark = queue_.OldMark();
                    recorded = queue_.BeginBatch(mark, int(batch.size()));
                }
            }
            if (!recorded) {
                // Sent without a durable record, a batch could come again after a power cut.
                batch.clear();
                Pause();
                continue;
            }
            outcome = batch.size() == 1 && mark.isEmpty()
                          ? Execute(batch.first(), &error)
                          : ExecuteBatch(batch, shapes, mark, oldMark, &error);
            if (outcome != TOutcome::Done && outcome != TOutcome::ConnectionLost &&
                !mark.isEmpty()) {
                QMutexLocker locker(&lock_);
                queue_.DropBatch(); // rolled back
            }
        }
        switch (outcome) {
        case TOutcome::Done:
            if (batch.isEmpty())
                break;
            if (options_.AfterCommit && !options_.AfterCommit()) {
                stopHere = true;
                break;
            }
            // The progress record moves once per commit: after a crash the mark tells
            // whether the transaction arrived; a statement sent without one (it may commit
            // on its own, or the database keeps no marks) is counted by a synced record, and
            // sent twice only when the power goes between its commit and that sync.
            rejections_ = 0;
            Done(int(batch.size()));
            break;
        case TOutcome::Unmarked:
            break; // sent again at once, without a mark
        case TOutcome::ConnectionLost:
            // Nothing of a transaction cut short was committed; one cut at its commit may
            // have been: the next connection asks for its mark before anything is sent. An
            // unmarked statement goes again: at once unless this connection was new already.
            CloseConnection(db_);
            if (fresh)
                Pause();
            break;
        case TOutcome::Transient:
            if (IsPermissionError(failedCode_))
                LogRefusalOnce(error);
            Pause();
            break;
        case TOutcome::Rejected:
            if (batch.size() > 1) {
                // Rolled back: one at a time now, so the refused statement is found and
                // only it is retried and set aside.
                singles_ = int(batch.size());
            } else {
                ++rejectionsSeen_;
                if (++rejections_ < options_.MaxRejections) {
                    Pause();
                } else if (SetAside(batch.first(), error)) {
                    rejections_ = 0;
                    Done(1);
                } else {
                    Pause();
                }
            }
            break;
        }
        if (stopHere)
            break;
    }
    if (db_.isValid()) {
        CloseConnection(db_);
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName_);
    }
}

TBackgroundDBThread& BackgroundDB() {
    if (!gWriter)
        gWriter = std::make_unique<TBackgroundDBThread>(TAppConfig::ProgramConfigDir() +
                                                        QStringLiteral("pending.sql"));
    return *gWriter;
}

void FinalizeBackgroundDB() {
    FlushRecordStorage(); // a store in flight may still queue its row
    gWriter.reset();
}
