// The background SQL writer: finished statements whose result nobody waits for (weighing
// records, group definitions, partition rules) are queued in "pending.sql" and sent to the
// application database one by one, in order, on a thread and connection of their own, as
// soon as the database can be reached. The queue survives restarts.
#pragma once

#include "data/db_client_lib.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <stdexcept>

class EBackgroundDB : public std::runtime_error {
public:
    explicit EBackgroundDB(const QString& message);
};

struct TBackgroundDBOptions {
    int RetryDelayMs = 1000; // pause after a failed pass
    int MaxRejections = 5;   // server rejections of one statement before it is set aside
};

class TBackgroundDBThread : public QThread {
public:
    // Loads the queue from pendingFile (missing: empty) and starts the thread.
    explicit TBackgroundDBThread(const QString& pendingFile,
                                 const TBackgroundDBOptions& options = {});
    ~TBackgroundDBThread() override; // stops after the statement in hand; the rest stays queued

    // Queues a complete statement (every value already a literal) and rewrites the queue
    // file. Throws EBackgroundDB when the file cannot be written; the statement then stays
    // queued in memory.
    void AddSQL(const QString& sql);
    void Stop(); // asks the loop to end; wait() for it

    QString PendingFile() const { return pendingFile_; }
    QString FailedFile() const;   // "pending.failed.sql" beside the queue
    QString ProgressFile() const; // "pending.progress" beside the queue
    QStringList Pending() const;  // the queue as stored (line breaks escaped)

    static QString Escape(const QString& sql);    // CR LF -> "$#13#10"
    static QString Unescape(const QString& line); // and back

protected:
    void run() override;

private:
    enum class TOutcome { Done, ConnectionLost, Transient, Rejected };

    void LoadLocked();
    bool WritePendingLocked(QString* error);
    void WriteProgressLocked();
    void HeadDoneLocked();
    bool EnsureConnection(bool* fresh);
    TOutcome Execute(const QString& sql, QString* error);
    bool SetAside(const QString& sql, const QString& error);
    void Pause();

    const QString pendingFile_;
    const QString globalCfgFile_;
    const TBackgroundDBOptions options_;
    const QString connectionName_;

    mutable QMutex lock_; // queue and files; never held while a statement runs
    QWaitCondition queued_;
    QWaitCondition stopped_;
    bool stop_ = false;
    QStringList pending_;
    // The queue file lags behind the queue while it drains: its first headDone_ lines are
    // done, as the progress file records. It is rewritten when the queue changes otherwise,
    // when it runs empty, and every few seconds.
    int headDone_ = 0;
    quint32 fileCrc_ = 0;
    qint64 fileSize_ = 0;
    QElapsedTimer sinceRewrite_;
    QFile progress_;

    // Writer thread only.
    QSqlDatabase db_;
    TDBClientLibrary lib_;
    int rejections_ = 0;
};

// The program's writer, created (queue loaded, thread started) on first use.
TBackgroundDBThread& BackgroundDB();
// Program end: stops the writer and releases it; queued statements stay in the file.
void FinalizeBackgroundDB();
