// The durable weight group: the group's data (lcy_weight_group_model) kept in its group file
// and side log (lcy_weight_group_file), each record's row queued for the shared table of
// weighing records and the definition uploaded (lcy_weight_group_db). The index of groups is
// lcy_weight_groups.
#pragma once

#include "config/append_log.h"
#include "config/currency.h"
#include "data/record_journal.h"
#include "data/recording_step.h"
#include "weighing/lcy_weight_group_model.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TLCYWeightGroup : public TLCYWeightGroupModel {
public:
    // The side log is folded into the group file once it grows past this.
    static constexpr int64_t kCompactLogBytes = 4 << 20;

    TLCYWeightGroup();
    ~TLCYWeightGroup(); // CloseFiles (failures are logged)

    // Every change below is made durable by one entry appended to the group file's side
    // log ("<file>.log") before the call returns; the file itself is rewritten whole only
    // when the group is compacted. A change that cannot be written throws EWeightGroup and
    // leaves the group as it was.

    // Appends the record, then queues its database row; returns the new record's index. A
    // row that cannot be queued yet is logged and queued again with the next change, the
    // next compaction or the next load: the log knows which records it has not seen queued.
    int AddRecord(const TLCYWeightRec& rec);
    // The same with one sync (the weighing screen's recording step): the row is queued
    // unsynced and the log's mark for it follows once the queue vouches for it.
    int StoreRecord(const TLCYWeightRec& rec);
    // The weighing screen's recording step: StoreRecord's writing done on the storage thread,
    // so that the GUI thread never waits for the disk. Once it is stored the record joins
    // the group and `done` runs on `context`'s thread with its index; when it cannot be
    // stored, with -1 and the error text, the group as it was. The group's other changes
    // first wait for the stores in flight. Throws EWeightGroup when the side log cannot be
    // opened (the record is not stored then).
    void StoreRecordLater(const TLCYWeightRec& rec, QObject* context,
                          std::function<void(int index, const QString& error)> done);
    // The weighing screen's recording step: the record's one storage job (its side log entry
    // synced, its row queued, the group file rewritten there when the log has grown past
    // kCompactLogBytes). Once stored the record joins the group; its Correct follows a
    // bobbin that settles again, on screen and on the disk. Throws EWeightGroup when the side
    // log cannot be opened.
    TBobbinJob RecordJob(const TLCYWeightRec& rec);
    // Rows of records kept in the file whose queueing failed so far, and why it failed last.
    int OwedRows() const { return journal_ ? journal_->Owed() : 0; }
    QString LastQueueError() const { return journal_ ? journal_->LastQueueError() : QString(); }
    // Corrects the last record's net weight in memory only (it rides along with the next
    // durable change); an index outside the records does nothing.
    void UpdateLastNetWeight(int index, Currency net);
    // The same for the record of the last StoreRecordLater, stored or still on its way (the
    // stores in flight are waited for); nothing when it could not be stored or another
    // record came after it.
    void UpdateLastStoredNetWeight(Currency net);
    void DeleteLast();
    void ClearRecords(); // rewrites the file
    // The records of the group's database row (FetchServerRecords) take the place of the
    // group's, and the file is rewritten; nothing changes when the row has none.
    void DownloadRecords();

    // A changed window bound resets NbOfFiltered, is written and queues the definition
    // upload, neither synced: the window follows from the records.
    void SetFilterMinWeight(Currency value);
    void SetFilterMaxWeight(Currency value);
    // Both bounds at once, written and uploaded once: the weighing screen moves the window
    // with nearly every bobbin.
    void SetFilterWindow(Currency minWeight, Currency maxWeight);
    int32_t SetNbOfFiltered(int32_t n); // written when n differs
    int32_t IncNbOfFiltered() { return SetNbOfFiltered(NbOfFiltered() + 1); }
    // The warp-yarn sorting screen's recording step: one passed bobbin more in NbOfFiltered,
    // its entry synced on the storage thread after what was handed over before; the count
    // shown changes once it is stored. A bobbin before it that could not be counted is not
    // in the count it writes. Throws EWeightGroup when the side log cannot be opened.
    TBobbinJob FilteredBobbinJob();
    int32_t ResetNbOfFiltered() { return SetNbOfFiltered(0); }

    // Compaction: the whole group atomically to WeightDataFolder() + FileName(), after
    // which the side log starts afresh. Writing failures throw EWeightGroup.
    void SaveToFile();
    // Reads the file and replays its side log (a torn last entry is dropped), changing
    // neither: tools read a group the program may be writing. False when the file cannot
    // be read, the group then unchanged; `error` gets the operator's text
    // ("读入称重记录失败：…") for the caller to show.
    bool LoadFromFile(const QString& path, QString* error = nullptr);
    // The owner's side of a load: opens the side log for appending (cutting off a torn
    // tail) and queues again the database rows of the records the log shows as appended
    // but not queued (a crash came between the two); returns how many. Throws EWeightGroup.
    int OpenForAppending();
    // SaveToFile when the side log holds anything (or a correction waits).
    void Compact();
    // Compact, then the side log goes: the group file alone holds the group.
    void CloseFiles();
    // The group's files are about to be deleted: the rows still owed are queued (throws
    // EWeightGroup when they cannot be) and the side log is let go without writing the file.
    void DropFiles();
    // Where the side log was set aside when it was opened and found not to continue the
    // group's file ("" when it was not); asking clears it.
    QString TakeSetAsideLog() { return std::exchange(setAsideLog_, QString()); }
    // The side log's path, and how many entries it holds now.
    QString SideLogFile() const;
    int SideLogEntries() const;
    // SaveToFile, then the definition queued for upload.
    void SaveAndUpload();

private:
    friend class TLCYWeightGroups; // fills a group from a downloaded definition

    void TrimItemXml(); // after records went
    // The window and the count of picked bobbins, written as one entry.
    void ChangeHeader(Currency minWeight, Currency maxWeight, int32_t filtered, bool sync);
    int AddToLog(const TLCYWeightRec& rec, bool oneSync);
    // The compaction on the storage thread: the group file written from `items`, the log
    // started again on it; its base, or none (logged) when it could not be done.
    static std::optional<TLogBase> CompactHere(TRecordJournal& journal,
                                               const TLCYGroupHeader& header,
                                               const std::vector<QByteArray>& items,
                                               const QString& path);
    // The stores in flight waited for, and those done joined to the records.
    void FinishStores();
    // Joins the stores handed over up to `last` (all: nullptr), each of which has run.
    void JoinStored(const void* last);
    // The side log, opened (EnsureLog), with the group's text for rows that cannot be queued.
    TRecordJournal& Journal();
    // Opens the side log (or compacts) before the first change after a load or a save.
    void EnsureLog();
    // Appends `ops` (after a waiting correction of the last net) as one entry; throws
    // EWeightGroup.
    void AppendEntry(QByteArray ops, bool sync = true);
    void CompactIfLarge();
    QString SavePath() const;

    // The group file's elements are formatted once and cut back to the records when records
    // go. The storage thread adds those of the records it stores (and rewrites the file from
    // them).
    std::shared_ptr<TRecordDisk> disk_ = std::make_shared<TRecordDisk>();
    std::vector<QByteArray>& itemXml_ = disk_->Items;

    // The side log of the file this group was last read from or written to.
    std::unique_ptr<TRecordJournal> journal_;
    QString diskPath_;                 // that file
    std::optional<TLogBase> diskBase_; // ... as read or written
    bool lastChanged_ = false;         // a correction of the last net not yet written
    QString setAsideLog_;
    // Records and counts handed to the storage thread, in order; Result (and Count) are set
    // there (empty: stored).
    struct TStoring {
        TLCYWeightRec Rec;
        bool Filtered = false; // a passed bobbin's count, no record
        uint64_t HeaderGen = 0;
        int32_t Count = -1;
        bool WithLast = false;
        std::shared_ptr<std::optional<QString>> Result = std::make_shared<std::optional<QString>>();
        int Index = -1;
        std::optional<Currency> Correction; // settled again while on its way
        std::optional<TLogBase> Compacted;  // the group file the storage thread wrote after it
    };
    // Changes of the header made here: a count in flight from before one is not joined.
    uint64_t headerGen_ = 0;
    // How many counts of the run in flight could not be written (read and written on the
    // storage thread only): the counts after them are that much lower.
    std::shared_ptr<int32_t> countsLost_;
    std::deque<std::shared_ptr<TStoring>> storing_;
    std::shared_ptr<TStoring> lastHanded_;   // the last one handed over
    std::shared_ptr<TLCYWeightGroup*> self_; // lets a late `done` see that the group is gone
};
