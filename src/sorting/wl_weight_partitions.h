// The program's partition rules: the list as its file (WPRules.xml) holds it, the bobbins'
// counters durable in the file's side log, the copy in the application database kept in
// step.
#pragma once

#include "config/append_log.h"
#include "sorting/wl_partition_rules.h"
#include "sorting/wl_partition_rules_file.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class TWeightRecSet;
struct TAfterRecord;

class TWLWeightPartitionRules : public TWLPartitionRuleList {
public:
    // Empty; LoadFromFile reads the file.
    explicit TWLWeightPartitionRules(const QString& fileName);
    TWLWeightPartitionRules(const TWLWeightPartitionRules&) = delete;
    TWLWeightPartitionRules& operator=(const TWLWeightPartitionRules&) = delete;

    const QString FileName;

    // Queues its deletion from the database, then removes it from the list.
    void DeleteRule(TWLWeightPartitionRule* rule);

    // Frees the rule once the file without it is written; then queues its deletion from the
    // database. Throws EWeightPartition, and the rule stays, when the file cannot be written.
    void DeleteAndSave(TWLWeightPartitionRule* rule);

    // Clears the list and reads the file when it exists, then the counters its side log
    // holds. A damaged file, or one whose root element has another name, throws
    // EWeightPartition; the list is empty then and SaveToFile refuses to overwrite the file
    // until a load succeeds.
    void LoadFromFile();
    bool LoadFailed() const { return loadFailed_; }
    // Why the program's list did not load ("读入分组规则失败：…"), the first time it is asked
    // for; empty after that and when it loaded. The screen that asks shows it.
    QString TakeLoadErrorReport();
    // Writes the list atomically (the counters' side log starts afresh). Throws
    // EWeightPartition.
    void SaveToFile();
    QByteArray ToXml() const;
    // Merges the database's rules into the list; false when the database cannot be reached.
    bool LoadFromDB();

    // The counters of the weighing, each change durable before the call returns: one entry
    // in the rules file's side log ("<file>.log"), folded into the file when it is written
    // whole. A change that cannot be written throws EWeightPartition and is undone.
    int32_t CountBobbin(TWLWeightPartitionRule* rule, int index, bool isClassA);
    // CountBobbin with its entry written on the storage thread after what was posted before,
    // so that the weighing screen does not wait for the disk: `done` runs on `context`'s
    // thread with the new count, or with -1 and the error text (the counter as it was).
    // `place` is the journal record of the bobbin (none: a bobbin the journal does not
    // hold). With it, the entry names the record and is not synced once the side log names
    // a place durably: a power cut may take the latest counter entries, and CatchUpCounts
    // counts again the journal's records after the last place the log still names.
    void CountBobbinLater(TWLWeightPartitionRule* rule, int index, bool isClassA,
                          const std::optional<TJournalPlace>& place, QObject* context,
                          std::function<void(int32_t count, const QString& error)> done);
    // The counter of a bobbin in the partitioned weighing screen's storage job, written on the
    // storage thread right after its record (TWeightRecSet::BobbinJob) with the counts as
    // they stand then: a bobbin before it that could not be counted is not in them. The
    // counter shown changes once it is stored. `withPlace`: the entry names the bobbin's
    // journal record (see CountBobbinLater). A list not in step with its file is written
    // whole at the join instead, on the GUI thread (rare: after rules were downloaded).
    TAfterRecord CountPart(TWLWeightPartitionRule* rule, int index, bool isClassA, bool withPlace);
    // Counts the journal's records after the place the counters have counted through, as the
    // weighing counts a bobbin (its rule, class and band); then the side log names the
    // journal's last record durably. A journal the place does not belong to (begun afresh)
    // is only taken up from its end. Returns how many bobbins were counted. Throws
    // EWeightPartition when the counters cannot be written (they are as they were then).
    int CatchUpCounts(const TWeightRecSet& journal);
    const std::optional<TJournalPlace>& CountedThrough() const { return counted_; }
    void ResetCounts(TWLWeightPartitionRule* rule, bool isClassA);
    // At a clean end, once the file holds every counter: the side log goes.
    void RemoveCountLog() {
        FlushCounts();
        countLog_.Remove();
    }

    static constexpr int64_t kCompactLogBytes = 1 << 20;

private:
    void OpenCountLog(const TLogBase& base);
    // The place the counters have counted through, synced into the side log.
    void WritePlace();
    void WriteCounts(const TWLWeightPartitionRule* rule, bool isClassA);
    // Waits for the counter entries on the storage thread.
    void FlushCounts();

    // The counts log folded on the storage thread, after the entries posted before.
    void CompactLater();

    bool loadFailed_ = false;
    // Counters of bobbins on their way, by rule, class and band ("name/A/2"), not yet in the
    // rules: they are in the counts the next bobbin writes. Changed counters (a reset, a
    // load) begin a new generation; what was on its way before is not joined.
    std::map<QString, int32_t> onTheirWay_;
    uint64_t countsGen_ = 0;
    // Counters of the run on its way that could not be written (storage thread only).
    std::shared_ptr<std::map<QString, int32_t>> countsLost_;
    int64_t countLogBytes_ = 0; // what the log holds since it started, as far as posted
    QString unreportedLoadError_;
    friend TWLWeightPartitionRules& WeightPartitionRules();
    TAppendLog countLog_;
    // The list is what the file and its side log hold, so a counter change is one entry;
    // otherwise (rules downloaded, say) the next change writes the file whole.
    bool inStep_ = false;
    int countsPosted_ = 0; // counter entries handed to the storage thread, `done` not yet run
    // The journal record the counters have counted through, and whether the side log names
    // one durably (the first place of a log is synced, those after it need not be).
    std::optional<TJournalPlace> counted_;
    bool placeInLog_ = false;
};

// The program's list: created and loaded on first use (a damaged file is logged, leaves the
// list empty and is reported through TakeLoadErrorReport). FinalizeWeightPartitionRules writes the
// file (unless it did not load) and releases the list at program end; other lists never write on
// their own.
TWLWeightPartitionRules& WeightPartitionRules();
void FinalizeWeightPartitionRules();
