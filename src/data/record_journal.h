// The side log of a record store (the weight groups' files and the partition journal alike):
// each record is one entry, synced before it counts, and its row for the shared table of
// weighing records is queued after it. The mark "<QUEUED SEQ=n/>" (n: the record's number
// among the log's records) says that the row's statement is safe in the queue; a load queues
// again the rows of records without one. A row that cannot be queued stays owed and is
// queued with the next change.
//
// A record stored with StoreRecord costs one sync: its row goes into the queue unsynced, and
// its mark follows only once the queue vouches for the statement (synced or sent), so that
// no mark outlives a statement a power cut took.
#pragma once

#include "config/append_log.h"
#include "data/weight_rec_insert.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

QByteArray QueuedMarkXml(int seq);
// The number a mark entry names; none for any other entry.
std::optional<int> QueuedMarkSeq(const QByteArray& entry);

class TRecordJournal {
public:
    // `queueFailure`: how a row that cannot be queued is logged, before the reason.
    TRecordJournal(const QString& logPath, const QString& queueFailure);

    TAppendLog& Log() { return log_; }
    const TAppendLog& Log() const { return log_; }
    void SetQueueFailureText(const QString& text) { queueFailure_ = text; }

    // What a replayed log says of the rows: each record in order, with the row its insert
    // queues (none: no row for it), and each mark.
    class TReplay {
    public:
        void Record(std::optional<TWeightRecRow> row);
        void Mark(int seq);
        int Records() const { return records_; }

    private:
        friend class TRecordJournal;
        int records_ = 0;
        std::vector<std::pair<int, TWeightRecRow>> unmarked_;
    };
    // The store's state becomes that of a log just read: its records and unmarked rows.
    void Adopt(TReplay replay);

    // Appends the record's entry (synced), then queues its row (none: nothing to queue).
    // Throws EAppendLog when the entry cannot be written; the record is not stored then.
    void AppendRecord(const QByteArray& entry, const std::optional<TWeightRecRow>& row);
    // The same with one sync: the row's statement is queued without one.
    void StoreRecord(const QByteArray& entry, const std::optional<TWeightRecRow>& row);
    // Any other entry. Throws EAppendLog.
    void Append(const QByteArray& entry, bool sync);

    // Queues the owed rows in order; returns how many were queued. Failures are logged and
    // the rest stay owed.
    int QueueOwed();
    int Owed() const { return int(owed_.size()); }
    const QString& LastQueueError() const { return lastQueueError_; }

    // Before the complete file is rewritten and the log restarts: every row queued and its
    // statement durable. False (logged) while a row cannot be queued.
    bool Settle();
    // After the rewrite: the log starts again on the new file (see TAppendLog::Restart).
    void Restart(const TLogBase& base);
    // A store that lets its files go: the log is closed and nothing is owed any more.
    void Forget();

private:
    struct TWaiting {
        int Seq;
        qint64 Ticket;
    };
    void QueueRow(int seq, const TWeightRecRow& row, bool sync);
    // Marks for the rows whose statements the queue now vouches for (plain appends).
    void WriteMarks();

    TAppendLog log_;
    QString queueFailure_;
    int logRecords_ = 0; // records in the current log
    struct TOwed {
        int Seq;
        TWeightRecRow Row;
    };
    std::vector<TOwed> owed_;
    std::vector<TWaiting> waiting_; // queued unsynced, mark still to write
    QString lastQueueError_;
};
