// The journal of the partitioned weighing (weights_rec.xml): every weighed bobbin, durable
// in the file's side log before it counts, and its row queued for the shared table of
// weighing records.
#pragma once

#include "config/append_log.h"
#include "data/record_journal.h"
#include "data/recording_step.h"
#include "sorting/wl_partition_rules.h"
#include "sorting/wl_partition_rules_file.h"
#include "sorting/wl_weight_rec.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What follows a record in its storage job (its band's counter). `Write` runs on the storage
// thread once the record is stored, with its place, and returns the count it wrote (an
// EAppError it throws: not counted); `Join` on the GUI thread, whatever became of the bobbin.
struct TAfterRecord {
    std::function<int32_t(const TJournalPlace& place)> Write;
    std::function<void(TStoredBobbin& stored, const TJournalPlace& place)> Join;
};

class TWeightRecSet {
public:
    static constexpr int kCapacityStep = 100;
    // The side log is folded into the file once it grows past this.
    static constexpr int64_t kCompactLogBytes = 4 << 20;

    // Loads the file and its side log (see LoadFromFile); throws EWeightPartition.
    explicit TWeightRecSet(const QString& fileName = DefaultFileName());
    TWeightRecSet(const TWeightRecSet&) = delete;
    TWeightRecSet& operator=(const TWeightRecSet&) = delete;
    // SaveToFile, then the side log goes (failures are logged and the log is kept).
    ~TWeightRecSet();

    // The program configuration folder + "weights_rec.xml".
    static QString DefaultFileName();
    // The journal, or nullptr with `error` set to the report for the operator
    // ("读入称重记录失败：…", naming the damaged file); the failure is logged.
    static std::unique_ptr<TWeightRecSet> Open(const QString& fileName, QString* error);

    const QString FileName;
    QString LogFileName() const { return journal_.Log().Path(); }
    int32_t Capacity() const { return capacity_; }
    int32_t Count() const { return int32_t(records_.size()); }
    const TWeightRec& Records(int index) const { return records_.at(size_t(index)); }
    bool Modified() const { return modified_; }

    // Appends in memory only; returns the index.
    int AddRecord(const TWeightRec& rec);
    // AddRecord made durable in the side log before it returns, then InsertIntoDB, then a
    // mark in the log that the insert is queued. Throws EWeightPartition when the log cannot
    // be written (the record is not added then). A record whose insert could not be queued
    // stays owed: it is queued again with the next record, and its mark is what a load looks
    // for.
    int AddAndInsert(const TWeightRec& rec);
    // The same with one sync (the weighing screen's recording step): the insert is queued
    // unsynced and its mark follows once the queue vouches for it.
    int Store(const TWeightRec& rec);
    // Store's writing on the storage thread, so that the GUI thread never waits for the
    // disk: once stored the record joins the journal and `done` runs on `context`'s thread
    // with its index, or with -1 and the error text (the journal as it was). The journal's
    // other calls first wait for the stores in flight.
    void StoreLater(const TWeightRec& rec, QObject* context,
                    std::function<void(int index, const QString& error)> done);
    // The partitioned weighing screen's recording step: the record's one storage job (its
    // side log entry synced, its row queued, the file rewritten there when the log has grown
    // past kCompactLogBytes), then `after`. Once stored the record joins the journal.
    TBobbinJob BobbinJob(const TWeightRec& rec, TAfterRecord after);
    // Reads the file, then replays the side log's records that followed it (a torn last one
    // is dropped); a replayed record without its mark has its insert queued again (it may
    // arrive twice), and replayed records are folded into the file at once. A child of the
    // root that is not an element throws EWeightPartition, and nothing is written. A date
    // that does not read keeps its record, with the text as it was, and is logged with the
    // file and the record's number.
    void LoadFromFile();
    // Writes every record atomically, then starts the side log afresh. Throws
    // EWeightPartition, also while an insert is owed (the log still names it).
    void SaveToFile();
    QByteArray ToXml() const;
    // Queues the insert of the record's row, unless it has none (see RowOf).
    static void InsertIntoDB(const TWeightRec& rec);
    // The row of the record's insert: with the lot the record carries (read from the side
    // log), or else that of its rule now; none when its rule is no longer in the list, or
    // when its production date or time of weighing did not read (no row goes out with a day
    // it was not made on).
    static std::optional<TWeightRecRow> RowOf(const TWeightRec& rec);

    // The records of a journal file and its side log, read without changing either (the
    // program may be running). Throws EWeightPartition.
    static std::vector<TWeightRec> ReadRecords(const QString& fileName);

    // Inserts not yet queued (their marks are missing from the side log), and why the last
    // attempt failed.
    int Owed() const { return journal_.Owed(); }
    const QString& LastQueueError() const { return journal_.LastQueueError(); }

private:
    // A record's side log entry and the row it queues, that row as a load reads it back.
    struct TLogged {
        QByteArray Entry;
        std::optional<TWeightRecRow> Row;
    };
    TLogged Logged(const TWeightRec& rec) const;
    void Grow();
    int Added(const TWeightRec& rec);
    int Push(const TWeightRec& rec);
    void FinishStores();
    // Joins the stores handed over up to `last` (all: nullptr), each of which has run.
    void JoinStored(const void* last);
    // The fold on the storage thread: the file written from `items`, the log started again.
    // Failures are logged.
    static void CompactHere(TRecordJournal& journal, const std::vector<QByteArray>& items,
                            const QString& fileName);

    struct TStoring {
        TWeightRec Rec;
        std::shared_ptr<std::optional<QString>> Result = std::make_shared<std::optional<QString>>();
        int Index = -1;
        // What follows the record, joined with it whoever joins it (the screen may be gone).
        std::function<void(TStoredBobbin&, const TJournalPlace&)> After;
        TStoredBobbin Stored; // what the storage thread did, set there before Result
        QString Time;         // of the record's place
    };
    // The storage thread adds the elements of the records it stores and rewrites the file
    // from them.
    std::shared_ptr<TRecordDisk> disk_ = std::make_shared<TRecordDisk>();
    // Fills disk_ from the records (after a load or a save).
    void FormatItems();
    std::deque<std::shared_ptr<TStoring>> storing_;
    std::shared_ptr<TWeightRecSet*> self_ = std::make_shared<TWeightRecSet*>(this);

    std::vector<TWeightRec> records_;
    int32_t capacity_ = kCapacityStep;
    bool modified_ = false;
    bool loaded_ = false;
    TRecordJournal journal_;
};
