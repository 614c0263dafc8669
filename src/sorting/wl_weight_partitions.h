// Partition rules of the customer 维络's products: for a class A and a class B yarn, weight
// bands that each weighed bobbin is sorted into and counted; the program-wide list of rules
// with its file (WPRules.xml) and its copy in the application database. And the journal of
// the partitioned weighing (weights_rec.xml), whose records also go to the shared table of
// weighing records.
#pragma once

#include "config/append_log.h"
#include "config/currency.h"
#include "platform/app_error.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QXmlStreamWriter;
class QDomElement;
class TSQLTransaction;

// A damaged rules or journal file, or one that cannot be written; the message names the file.
class EWeightPartition : public EAppError {
public:
    using EAppError::EAppError;
};

// One weight band: MinW inclusive, MaxW exclusive.
struct TWeightRange {
    Currency MinW;
    Currency MaxW;
    int32_t Count = 0;

    // The smaller of the two becomes the minimum; the counter starts at 0.
    static TWeightRange Make(Currency a, Currency b);
    bool Contains(Currency w) const { return MinW <= w && w < MaxW; }
    bool Overlaps(const TWeightRange& other) const {
        return Contains(other.MinW) || other.Contains(MinW);
    }
    bool IsNegative() const { return MinW < Currency() || MaxW < Currency(); }
};
using TWeightRanges = std::vector<TWeightRange>;

class TWLWeightPartitionRule;

// One line of a rule: the class A band and the matching class B band.
struct TWeightRangePair {
    TWLWeightPartitionRule* Rule = nullptr; // not owned
    TWeightRange RangeA;
    TWeightRange RangeB;

    bool HasNegative() const { return RangeA.IsNegative() || RangeB.IsNegative(); }
    bool Overlaps(const TWeightRangePair& other) const {
        return RangeA.Overlaps(other.RangeA) || RangeB.Overlaps(other.RangeB);
    }
};

// The direction texts a rule stores: the captions of the editor's direction buttons.
inline const QString kDirS = QStringLiteral("S捻");
inline const QString kDirZ = QStringLiteral("Z捻");
inline const QString kDirNone = QStringLiteral("无捻");

class TWLWeightPartitionRule {
public:
    static constexpr int kCapacityStep = 4;

    explicit TWLWeightPartitionRule(const QString& name = {});
    // Pairs point at their rule, so a rule is never copied.
    TWLWeightPartitionRule(const TWLWeightPartitionRule&) = delete;
    TWLWeightPartitionRule& operator=(const TWLWeightPartitionRule&) = delete;

    QString RuleName; // compared exactly
    QString CyNoA;
    QString CyDirA;
    QString CyNoB;
    QString CyDirB;
    Currency WeightRatio; // B/A; 0: class B bands are entered by hand
    int32_t RangeCount = 0;
    // The first RangeCount entries are in use; the length is the capacity (steps of 4).
    std::vector<TWeightRangePair> RangePairs;

    int AddRangePair(Currency aMin, Currency aMax, Currency bMin, Currency bMax);
    void ClearRanges() { RangeCount = 0; }
    // Selection sort on the class A minimum, the earliest of equal minimums first at each
    // step; whole pairs move (not a stable sort).
    void SortRanges();
    TWeightRanges ClassRanges(bool isClassA) const;
    // Not found with index -1 when there are no pairs or w lies below the first band of the
    // class; otherwise the first band that holds w, or RangeCount when none does.
    bool FindRange(bool isClassA, Currency w, int& index) const;
    TWeightRange GetRange(int index, bool isClassA) const; // throws std::out_of_range
    int32_t GetCount(int index, bool isClassA) const;
    int32_t IncCount(int index, bool isClassA);
    void ResetCounts(bool isClassA);
    QString GetCyNo(bool isClassA) const { return isClassA ? CyNoA : CyNoB; }
    QString GetCyDir(bool isClassA) const { return isClassA ? CyDirA : CyDirB; }

    void SaveToXML(QXmlStreamWriter& xml) const;
    void LoadFromXML(const QDomElement& e); // throws EWeightPartition

    // Queued through the background writer.
    void SaveToDB() const;
    void DeleteFromDB() const;
    // The pairs from wl_wp_ranges, in the caller's transaction; counters start at 0.
    void LoadRangesFromDB(TSQLTransaction& trans);

private:
    TWeightRangePair& PairAt(int index);
    const TWeightRangePair& PairAt(int index) const;
};

// A line of the editor's grid as checked before a save: its group number (row number) and
// the four bounds as typed, not yet put in order. Empty lines are not passed.
struct TRangeLine {
    int Group = 0;
    Currency AMin, AMax, BMin, BMax;
};
// The first negative bound or overlap is shown as an error box and answers false.
bool ValidateRangePairs(const std::vector<TRangeLine>& lines);

// A class B bound from a class A bound with the B/A ratio: ratio × a rounded to four
// decimals, then up to a whole gram (as the grid shows every bound). Out of range gives
// nullopt.
std::optional<Currency> DeriveTypedBoundB(double ratio, Currency a);

inline const QString kRulesRootElement = QStringLiteral("WEIGHT_PARTITION_RULES");

class TWLWeightPartitionRules {
public:
    // Empty; LoadFromFile reads the file.
    explicit TWLWeightPartitionRules(const QString& fileName);
    TWLWeightPartitionRules(const TWLWeightPartitionRules&) = delete;
    TWLWeightPartitionRules& operator=(const TWLWeightPartitionRules&) = delete;

    const QString FileName;

    int Count() const { return int(rules_.size()); }
    TWLWeightPartitionRule* Items(int index) const { return rules_.at(size_t(index)).get(); }
    int IndexOf(const TWLWeightPartitionRule* rule) const;
    TWLWeightPartitionRule* Add(std::unique_ptr<TWLWeightPartitionRule> rule);
    void Remove(TWLWeightPartitionRule* rule); // frees it
    void Clear();

    TWLWeightPartitionRule* FindRule(const QString& name, bool createIfMissing);
    TWLWeightPartitionRule* CreateRule(const QString& name); // ratio 1.09, appended
    void DeleteRule(TWLWeightPartitionRule* rule);           // DeleteFromDB, then Remove

    // Frees the rule once the file without it is written; then queues its deletion from the
    // database. Throws EWeightPartition, and the rule stays, when the file cannot be written.
    void DeleteAndSave(TWLWeightPartitionRule* rule);

    // Clears the list and reads the file when it exists, then the counters its side log
    // holds. A damaged file, or one whose root element has another name, throws
    // EWeightPartition; the list is empty then and SaveToFile refuses to overwrite the file
    // until a load succeeds.
    void LoadFromFile();
    bool LoadFailed() const { return loadFailed_; }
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
    void ResetCounts(TWLWeightPartitionRule* rule, bool isClassA);
    // At a clean end, once the file holds every counter: the side log goes.
    void RemoveCountLog() { countLog_.Remove(); }

    static constexpr int64_t kCompactLogBytes = 1 << 20;

private:
    void OpenCountLog(const TLogBase& base);
    void WriteCounts(const TWLWeightPartitionRule* rule, bool isClassA);
    void ReplayCounts(const std::vector<QByteArray>& entries);

    std::vector<std::unique_ptr<TWLWeightPartitionRule>> rules_;
    bool loadFailed_ = false;
    TAppendLog countLog_;
    // The list is what the file and its side log hold, so a counter change is one entry;
    // otherwise (rules downloaded, say) the next change writes the file whole.
    bool inStep_ = false;
};

// The program's list: created and loaded on first use (a damaged file is shown to the
// operator once and leaves the list empty). FinalizeWeightPartitionRules writes the file
// (unless it did not load) and releases the list at program end; other lists never write
// on their own.
TWLWeightPartitionRules& WeightPartitionRules();
void FinalizeWeightPartitionRules();

// ---------------------------------------------------------------------------------------
// The journal of the partitioned weighing

// One weighed bobbin. GrossW holds the net weight (reading minus tube).
struct TWeightRec {
    QString RuleName;
    QString CyClass;        // "A" or "B"
    QString ProductMachine; // without "BF"
    QDate ProductDate;
    Currency GrossW;
    Currency TareW;
    QDateTime WeighingTime;
    QString Weighter; // not kept in the file
};

// The day a production date that does not read is taken as.
inline const QDate kDayZero = QDate(1899, 12, 30);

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
    // The journal, or nullptr after an error box naming the damaged file.
    static std::unique_ptr<TWeightRecSet> Open(const QString& fileName = DefaultFileName());

    const QString FileName;
    QString LogFileName() const { return log_.Path(); }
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
    // Reads the file, then replays the side log's records that followed it (a torn last one
    // is dropped); a replayed record without its mark has its insert queued again (it may
    // arrive twice), and replayed records are folded into the file at once. A child of the
    // root that is not an element throws EWeightPartition, and nothing is written.
    void LoadFromFile();
    // Writes every record atomically, then starts the side log afresh. Throws
    // EWeightPartition, also while an insert is owed (the log still names it).
    void SaveToFile();
    QByteArray ToXml() const;
    // Queues the insert of the record's row, unless its rule is no longer in the list.
    static void InsertIntoDB(const TWeightRec& rec);

    // One record as its WEIGHT element (the side log's entries are these too).
    static QByteArray RecordXml(const TWeightRec& rec);
    // The records of a journal file and its side log, read without changing either (the
    // program may be running). Throws EWeightPartition.
    static std::vector<TWeightRec> ReadRecords(const QString& fileName);
    // CSV in the configured code page, like the weight group export. Throws EWeightPartition.
    static void ExportCsv(const std::vector<TWeightRec>& records, const QString& path);
    void ExportCsv(const QString& path) const { ExportCsv(records_, path); }

    // Inserts not yet queued (their marks are missing from the side log), and why the last
    // attempt failed.
    int Owed() const { return int(owed_.size()); }
    const QString& LastQueueError() const { return lastQueueError_; }

private:
    struct TOwed {
        int Seq; // the record's number among the side log's records
        TWeightRec Rec;
    };
    void Grow();
    void QueueOwed();

    std::vector<TWeightRec> records_;
    std::vector<TOwed> owed_;
    int logRecords_ = 0;
    QString lastQueueError_;
    int32_t capacity_ = kCapacityStep;
    bool modified_ = false;
    bool loaded_ = false;
    TAppendLog log_;
};
