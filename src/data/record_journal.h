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
//
// Each row's statement carries a row mark (data/row_mark.h) made from the record's place in
// the log and the statement itself: a row queued again after a crash carries the mark of its
// first copy, and the writer leaves it out when that copy has arrived. The rows given for a
// record must therefore be exactly what a replay of its entry gives.
#pragma once

#include "config/append_log.h"
#include "data/recording_step.h"
#include "data/weight_rec_insert.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QObject;
class QXmlStreamAttributes;

QByteArray QueuedMarkXml(int seq);
// The mark written at once for a statement the queue holds unsynced: it names the boot it was
// written in, and counts only while the machine has not been restarted since (a killed
// program leaves the unsynced statement in the queue; a power cut may have taken it).
QByteArray QueuedInBootMarkXml(int seq, const QByteArray& bootId);
// The number a mark entry names; none for any other entry, and none for a mark of an earlier
// boot.
std::optional<int> QueuedMarkSeq(const QByteArray& entry);
std::optional<int> QueuedMarkSeq(const QXmlStreamAttributes& attributes);

class TRecordJournal {
public:
    // `queueFailure`: how a row that cannot be queued is logged, before the reason.
    TRecordJournal(const QString& logPath, const QString& queueFailure);
    TRecordJournal(const TRecordJournal&) = delete;
    TRecordJournal& operator=(const TRecordJournal&) = delete;
    ~TRecordJournal(); // after the stores posted for it

    // Every call but StoreRecordLater first waits for the stores posted for this journal.
    TAppendLog& Log() {
        WaitIdle();
        return log_;
    }
    const TAppendLog& Log() const {
        WaitIdle();
        return log_;
    }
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
    // The store's state becomes that of a log just read (continuing the complete file
    // `base`): its records and unmarked rows.
    void Adopt(TReplay replay, const TLogBase& base);

    // Appends the record's entry (synced), then queues its row (none: nothing to queue).
    // Throws EAppendLog when the entry cannot be written; the record is not stored then.
    void AppendRecord(const QByteArray& entry, const std::optional<TWeightRecRow>& row);
    // The same with one sync: the row's statement is queued without one.
    void StoreRecord(const QByteArray& entry, const std::optional<TWeightRecRow>& row);
    // StoreRecord on the storage thread (RecordStorage()), which sets `result` to the error
    // text (empty: stored) before WaitIdle returns; then `done` on `context`'s thread with it.
    void StoreRecordLater(QByteArray entry, std::optional<TWeightRecRow> row,
                          std::shared_ptr<std::optional<QString>> result, QObject* context,
                          std::function<void(const QString& error)> done);
    // `run`, to be run on the storage thread by whoever posts it, counted as a store posted
    // for this journal from now until it has run (the journal's other calls wait for it).
    // There it may call the journal as the GUI thread would.
    template <class F> auto Counted(F run) {
        {
            std::lock_guard lock(storeMutex_);
            ++storesPosted_;
        }
        return [this, run = std::move(run)]() mutable {
            struct TRun {
                const TRecordJournal* journal;
                ~TRun() { journal->StoreRan(); }
            } ran{this};
            return run();
        };
    }
    // Stores posted for this journal have not run yet (never waits).
    bool Busy() const {
        std::lock_guard lock(storeMutex_);
        return storesPosted_ > 0;
    }
    // Waits until the stores posted for this journal have run (on the storage thread itself:
    // returns at once).
    void WaitIdle() const;
    // Any other entry. Throws EAppendLog.
    void Append(const QByteArray& entry, bool sync);
    // An unsynced entry on the storage thread, after the stores posted before it; a failure
    // is logged.
    void AppendLater(QByteArray entry);

    // Queues the owed rows in order; returns how many were queued. Failures are logged and
    // the rest stay owed.
    int QueueOwed();
    int Owed() const {
        WaitIdle();
        return int(owed_.size());
    }
    const QString& LastQueueError() const {
        WaitIdle();
        return lastQueueError_;
    }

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
    int QueueOwedRows();
    void AppendEntry(const QByteArray& entry, bool sync);
    void Store(const QByteArray& entry, const std::optional<TWeightRecRow>& row);
    // `store` on the storage thread, counted as posted until it has run.
    void Post(std::function<void()> store, QObject* context,
              std::function<void(const QString& error)> done);
    void StoreRan() const;
    // Marks for the rows whose statements the queue now vouches for (plain appends).
    void WriteMarks();
    void MarkWithoutRow(int seq);

    TAppendLog log_;
    TLogBase base_; // what the log continues, also before it is opened
    QString queueFailure_;
    int logRecords_ = 0; // records in the current log
    struct TOwed {
        int Seq;
        TWeightRecRow Row;
    };
    std::vector<TOwed> owed_;
    std::vector<TWaiting> waiting_; // queued unsynced, mark still to write
    QString lastQueueError_;
    mutable std::mutex storeMutex_;
    mutable std::condition_variable stored_;
    mutable int storesPosted_ = 0; // not yet run
};

// What the storage thread keeps of a store's records on the disk: the file's element of each
// (may lag behind the records; the GUI thread touches them only while no record is on its
// way), and how many records of the run in flight could not be stored.
struct TRecordDisk {
    std::vector<QByteArray> Items;
    int Lost = 0;
};

// One record of the run in flight, for StoreRunRecord on the storage thread.
struct TRunRecord {
    int Planned = -1; // its index if those before it in the run are stored
    QByteArray Entry;
    std::optional<TWeightRecRow> Row;
    QByteArray Item; // its element of the file
    // The entry could not be written (the record counts as lost already): throws the
    // store's own error with the text.
    std::function<void(const QString& error)> Lost;
    // Before its element joins: may set the elements before it (they are `index` long or
    // shorter).
    std::function<void(std::vector<QByteArray>& items, int index)> BeforeItem;
};

struct TRunStored {
    TStoredBobbin Stored; // its index and a row left owed
    bool Fold = false;    // the elements are complete and the log has grown past the bound
};

// Stores the record's entry and row, then its element once the elements have come up to it.
TRunStored StoreRunRecord(TRecordJournal& journal, TRecordDisk& disk, const TRunRecord& rec,
                          int64_t foldLogBytes);
