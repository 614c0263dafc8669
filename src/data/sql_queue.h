// The background writer's queue on disk: "pending.sql" holds one finished statement a line
// (line breaks escaped); a statement queued since the file was last rewritten is one entry
// of its side log "pending.sql.log"; "pending.progress" counts the head statements (of the
// file, then of the log) done since the last rewrite and names the batch in flight by the
// mark it commits with; "pending.failed.sql" keeps the statements the server refused for
// good.
// Not thread-safe: the writer serialises every call.
#pragma once

#include "config/append_log.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>

class TSqlQueueFile {
public:
    explicit TSqlQueueFile(const QString& pendingFile);
    TSqlQueueFile(const TSqlQueueFile&) = delete;
    TSqlQueueFile& operator=(const TSqlQueueFile&) = delete;
    ~TSqlQueueFile();

    QString PendingFile() const { return pendingFile_; }
    QString LogFile() const { return log_.Path(); } // "pending.sql.log"
    QString FailedFile() const;                     // "pending.failed.sql" beside the queue
    QString ProgressFile() const;                   // "pending.progress" beside the queue

    // The queue the previous run left: the file and its side log (a torn last entry is
    // dropped), without the head statements its progress record counts, when the record is
    // whole and fits. Opens the log for appending. Throws EAppendLog when the log is damaged.
    void Load();
    // The same, read only: what the next run would send (tools, tests); a batch in flight
    // is among it, though the next run skips it if its mark shows that it arrived.
    static QStringList ReadQueue(const QString& pendingFile);

    const QStringList& Lines() const { return lines_; } // as stored (escaped)
    bool IsEmpty() const { return lines_.isEmpty(); }
    QString Head() const { return Unescape(lines_.first()); }
    QString At(qsizetype i) const { return Unescape(lines_.at(i)); }

    // One entry of the side log, synced unless `sync` is false; false with `error` set when
    // it cannot be written, and then the statement is not queued at all.
    bool Append(const QString& sql, QString* error, bool sync = true);
    // Every statement queued so far made durable; false with `error` set.
    bool Sync(QString* error);

    // Statements are numbered in the order they joined the queue since Load (those loaded
    // first): the number of Lines()[i], of the statement appended last, and the number up
    // to which every statement is either durable in the files or done.
    qint64 Ordinal(qsizetype i) const { return done_ + i + 1; }
    qint64 LastOrdinal() const { return done_ + lines_.size(); }
    qint64 DurableUpTo() const { return std::max(done_, durable_); }
    // The first `count` statements are done (without a mark: the statements that were sent
    // alone unmarked, set aside or empty): one small write of the progress record, synced
    // unless `sync` is false; the file is rewritten when the queue runs empty and when the
    // done head has grown past what is still to send (failures go to the log).
    void HeadDone(int count = 1, bool sync = true);
    // A batch of the first `count` statements is about to be sent with the mark `token`
    // (16 bytes) in its transaction: the progress record names it, durably, so that after a
    // crash or a power cut the server can be asked whether it committed. False (logged) when
    // the record cannot be made durable: the batch must not be sent then.
    bool BeginBatch(const QByteArray& token, int count);
    // The named batch committed: its statements are done, and its mark is the one still in
    // the database (the next batch deletes it).
    void BatchDone();
    // The named batch did not commit; its statements stay at the head.
    void DropBatch() { batchCount_ = 0; }
    int BatchCount() const { return batchCount_; } // 0: no batch named
    QByteArray BatchToken() const { return batchToken_; }
    QByteArray OldMark() const { return oldMark_; } // empty: none left in the database

    // The file and its log hold more than the queue, or the log holds part of it.
    bool Lags() const;
    // The file rewritten to hold exactly the queue; the log starts again on it.
    bool Rewrite(QString* error);
    // Clean end: the file alone holds the queue and the log goes.
    void Close();
    // Adds the statement with a comment line (time and `note`) to the failed file.
    bool SetAside(const QString& sql, const QString& note, QString* error);

    // A statement on one line and back: CR LF becomes "$#13#10"; a "$" that starts a "$#"
    // becomes "$#36#", so a statement that holds such a text itself comes back unchanged.
    static QString Escape(const QString& sql);
    static QString Unescape(const QString& line);

private:
    // The progress record for the queue as it stands (and, with `next`, for the file about to
    // replace the queue file as well), synced unless `sync` is false. False (logged, and the
    // record removed) when it cannot be written.
    bool WriteProgress(bool sync, const TLogBase* next = nullptr);
    void CloseProgress();
    // A rewrite's end: the log starts again on `base` (opened again when `reopen`), and the
    // record counts nothing of it.
    bool Restarted(const TLogBase& base, bool reopen);

    const QString pendingFile_;
    QStringList lines_;
    // The file and log lag behind the queue while it drains: their first headDone_
    // statements are done, as the progress record says.
    int headDone_ = 0;
    qint64 done_ = 0;    // statements done since Load
    qint64 durable_ = 0; // ordinal up to which the files are synced
    // lines_ is exactly the file and its log after headDone_; false after a failed append
    // (the log may keep a piece of it), until a rewrite succeeds.
    bool inSync_ = true;
    quint32 fileCrc_ = 0;
    qint64 fileSize_ = 0;
    bool fileExists_ = false;
    int batchCount_ = 0;
    QByteArray batchToken_;
    QByteArray oldMark_;
    TAppendLog log_;
    int progressFd_ = -1; // "pending.progress", open for rewriting in place
};
