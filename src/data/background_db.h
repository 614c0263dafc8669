// The background SQL writer: finished statements whose result nobody waits for (weighing
// records, group definitions, partition rules) are queued in "pending.sql" and sent to the
// application database in order, on a thread and connection of their own, as soon as the
// database can be reached; a backlog goes in transactions of up to 1000 statements, each with
// a mark of its own in `desktop_sql_batches` that commits with it, so that after a crash the
// server tells whether the batch in flight arrived. A transaction goes to the server in one
// round trip, its row inserts into the same columns merged into one insert (data/sql_batch.h).
// A weighing row's statement carries a mark of its own as well (data/row_mark.h), committed
// with the row: a copy of it queued again after a crash is left out. The queue survives
// restarts.
#pragma once

#include "data/db_client_lib.h"
#include "data/sql_batch.h"
#include "data/sql_queue.h"

#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>

#include "platform/app_error.h"

class EBackgroundDB : public EAppError {
public:
    using EAppError::EAppError;
};

struct TBackgroundDBOptions {
    int RetryDelayMs = 1000; // pause after a failed pass
    int MaxRejections = 5;   // server rejections of one statement before it is set aside
    // Statements of one transaction at most: a backlog drains with one commit (one flush of
    // the server's log) and one round trip per batch.
    int BatchSize = 1000;
    // Tests: runs after a batch committed, before the progress record moves; false ends the
    // writer there, as a kill would.
    std::function<bool()> AfterCommit;
};

class TBackgroundDBThread : public QThread {
public:
    // Loads the queue from pendingFile (missing: empty) and starts the thread.
    explicit TBackgroundDBThread(const QString& pendingFile,
                                 const TBackgroundDBOptions& options = {});
    // Stops after the statements in hand; the rest stays queued, in "pending.sql" alone.
    ~TBackgroundDBThread() override;

    // Queues a complete statement (every value already a literal); durable when the call
    // returns (one synced append) unless `sync` is false: then it survives a killed process,
    // and a power cut only once Durable() says so. Throws EBackgroundDB when it cannot be
    // written; the statement is then not queued at all (the caller queues it again later).
    // Returns the statement's ticket.
    qint64 AddSQL(const QString& sql, bool sync = true);
    // Whether the statement of `ticket` is durable in the queue or was done (a statement of
    // an earlier writer: its queue was written whole when it ended).
    bool Durable(qint64 ticket) const;
    // Every statement queued so far made durable. Throws EBackgroundDB.
    void SyncQueue();

    void Stop(); // asks the loop to end; wait() for it

    QString PendingFile() const { return queue_.PendingFile(); }
    QString FailedFile() const { return queue_.FailedFile(); }
    QString ProgressFile() const { return queue_.ProgressFile(); }
    QStringList Pending() const; // the queue as stored (line breaks escaped)
    // Times the server has refused a statement sent alone, since the start.
    int Rejections() const { return rejectionsSeen_; }

protected:
    void run() override;

private:
    enum class TOutcome { Done, ConnectionLost, Transient, Rejected, Unmarked };
    enum class TMarks { Unknown, On, Off }; // whether the connection's database has the table

    bool EnsureConnection(bool* fresh);
    void ReadSession();
    TOutcome SettleMarks(QString* error);
    void PruneMarks(const QByteArray& oldMark);
    void MarksOff(const QString& why);
    void LogRefusalOnce(const QString& error);
    QStringList TakeBatch(const QStringList& lines, std::vector<TStatementShape>* shapes) const;
    TOutcome Execute(const QString& sql, QString* error);
    TOutcome ExecuteBatch(const QStringList& batch, const std::vector<TStatementShape>& shapes,
                          const QByteArray& mark, const QByteArray& oldMark, QString* error);
    TOutcome ExecuteAlone(const QString& sql, QString* error);
    TOutcome Failed(const QSqlError& e, const QString& sql, QString* error);
    // The kind of failure, noted for the retry (no rollback: autocommit statements).
    TOutcome Classified(const QSqlError& e, const QString& sql, QString* error);
    TOutcome MarksFailed(const QSqlError& e, QString* error);
    void Done(int count);
    bool SetAside(const QString& sql, const QString& error);
    void Pause();

    const QString globalCfgFile_;
    const TBackgroundDBOptions options_;
    const QString connectionName_;

    mutable QMutex lock_; // the queue and its files; never held while a statement runs
    QWaitCondition queued_;
    QWaitCondition stopped_;
    bool stop_ = false;
    TSqlQueueFile queue_;
    const qint64 generation_; // tickets of an earlier writer were closed with it

    // Writer thread only.
    QSqlDatabase db_;
    TDBClientLibrary lib_;
    // The session is strict (a row that a single insert would refuse fails a merged insert
    // as well, instead of going in with a default), so its row inserts may merge.
    bool strict_ = false;
    qsizetype maxChars_ = 0; // of a batch's statements: within the server's packet limit
    int rejections_ = 0;
    std::atomic<int> rejectionsSeen_{0};
    int singles_ = 0; // statements still to send one at a time after a rejected batch
    TMarks marks_ = TMarks::Unknown;
    bool marksOffLogged_ = false;
    bool createMarksLogged_ = false;
    bool pruned_ = false; // on this connection
    bool pruneLogged_ = false;
    // The last statement the server refused, and its error code.
    int failedCode_ = 0;
    QString failedSql_;
    QSet<QString> loggedRefusals_; // error code and table of refusals already logged
};

// The program's writer, created (queue loaded, thread started) on first use.
TBackgroundDBThread& BackgroundDB();
// Program end: stops the writer and releases it; queued statements stay in the file.
void FinalizeBackgroundDB();
