// A weight group: the net weights of the warp-yarn bobbins of one covered-yarn lot and twist
// direction, with their statistics and proposed sorting window. Its XML file is read and
// written in lcy_weight_group_file.cpp, its CSV export and record lines live in
// lcy_weight_csv, its copy in the application database (definitions, the packed `weights`
// column and one row per weighing) in lcy_weight_group_db.cpp; the index of groups is
// lcy_weight_groups.
#pragma once

#include "platform/app_error.h"

#include "config/append_log.h"
#include "config/currency.h"
#include "data/record_journal.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class EWeightGroup : public EAppError {
public:
    using EAppError::EAppError;
};

// The group class under which these groups are stored in the application database.
inline const QString LCY_GROUP_CLASS = QStringLiteral("其它经纱");

class TLCYWeightGroup;

struct TLCYWeightRec {
    TLCYWeightGroup* Group = nullptr; // not owned; set when the record joins a group
    QDateTime RecTime;
    QString MachineNum;
    QDate ProductDate;
    QString Weighter;
    Currency GrossWeight;
    Currency TubeWeight;

    Currency NetWeight() const { return GrossWeight - TubeWeight; }
};

struct TWeightStatistics {
    Currency MinNet;
    Currency MaxNet;
    Currency AvgNet;
    Currency StdDevNet; // population standard deviation
};

struct TPreFilterResult {
    Currency RangeMin; // inclusive
    Currency RangeMax; // exclusive
    int32_t Count = 0;
    Currency WastedWeight;
    double WastedPercent = 0;
};

// One histogram cell: how many records have exactly this net weight.
struct TGroupedWeight {
    Currency Weight;
    int32_t Count = 0;
};

class TLCYWeightGroup {
public:
    // The side log is folded into the group file once it grows past this.
    static constexpr int64_t kCompactLogBytes = 4 << 20;

    TLCYWeightGroup(); // CreateTime = now, everything else empty
    TLCYWeightGroup(const TLCYWeightGroup&) = delete;
    TLCYWeightGroup& operator=(const TLCYWeightGroup&) = delete;
    ~TLCYWeightGroup(); // CloseFiles (failures are logged)

    void Clear();

    const QString& GroupName() const { return groupName_; }
    const QDateTime& CreateTime() const { return createTime_; }
    const QString& CyNo() const { return cyNo_; }
    const QString& CyDir() const { return cyDir_; }
    Currency NetWeightLowLimit() const { return netWeightLowLimit_; }
    Currency FilterMinWeight() const { return filterMinWeight_; }
    Currency FilterMaxWeight() const { return filterMaxWeight_; }
    int32_t NbOfFiltered() const { return nbOfFiltered_; }

    // "W<yyyymmdd>T<hhnnss>_<CyNo>_<CyDir>捻".
    void UpdateName();
    void SetCreateTime(const QDateTime& value);
    void SetCyNo(const QString& value);
    void SetCyDir(const QString& value);
    // A name other than the built one (made unique by the caller); kept unchanged.
    void SetGroupName(const QString& value);
    void SetNetWeightLowLimit(Currency value) { netWeightLowLimit_ = value; }

    // GroupName made safe as a file name, plus ".xml" / ".csv"; or the name of the file the
    // group was given because that one belongs to another group.
    QString FileName() const;
    // The file the index names for the group (empty: the one made from its name). A new name
    // drops it.
    void SetFileName(const QString& fileName);
    QString CsvFileName() const;

    int Count() const { return int(weights_.size()); }
    TLCYWeightRec GetRecord(int index) const; // throws std::out_of_range
    const std::vector<TLCYWeightRec>& Records() const { return weights_; }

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
    // Rows of records kept in the file whose queueing failed so far, and why it failed last.
    int OwedRows() const { return journal_ ? journal_->Owed() : 0; }
    QString LastQueueError() const { return journal_ ? journal_->LastQueueError() : QString(); }
    // Corrects the last record's net weight in memory only (it rides along with the next
    // durable change); an index outside the records does nothing.
    void UpdateLastNetWeight(int index, Currency net);
    void DeleteLast();
    void ClearRecords(); // rewrites the file

    // A changed window bound resets NbOfFiltered, is written and queues the definition
    // upload, neither synced: the window follows from the records.
    void SetFilterMinWeight(Currency value);
    void SetFilterMaxWeight(Currency value);
    // Both bounds at once, written and uploaded once: the weighing screen moves the window
    // with nearly every bobbin.
    void SetFilterWindow(Currency minWeight, Currency maxWeight);
    int32_t SetNbOfFiltered(int32_t n); // written when n differs
    int32_t IncNbOfFiltered() { return SetNbOfFiltered(nbOfFiltered_ + 1); }
    int32_t ResetNbOfFiltered() { return SetNbOfFiltered(0); }

    int CountInRange(Currency lo, Currency hi) const; // lo <= net < hi
    int CountInFilter() const { return CountInRange(filterMinWeight_, filterMaxWeight_); }

    void Statistics(TWeightStatistics& stats) const;
    // The window of the given width that holds the most bobbins (the heavier one on a
    // tie), with its waste. A width of 0 or less, or no records, gives all zeros.
    void EvaluatePreFilter(TPreFilterResult& result, Currency width) const;
    // Count, WastedWeight and WastedPercent of the window [RangeMin, RangeMax).
    void ComputeWaste(TPreFilterResult& result) const;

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
    // The side log's path, and how many entries it holds now.
    QString SideLogFile() const;
    int SideLogEntries() const;
    void SaveAndUpload();

    // The CSV export in the configured code page ("csv.encoding" of the program's
    // configuration, GBK by default). Throws EWeightGroup when it cannot be written.
    void ExportCsv(const QString& path) const;
    // The bytes ExportCsv writes; throws EWeightGroup when the code page is unknown.
    QByteArray CsvData() const;
    static QString RecordToCsvLine(const TLCYWeightRec& rec);

    // Database exchange. The statements run at once throw EDatabaseError. A queued upload
    // without `sync` survives a killed process but not a power cut.
    void UploadDefinition(bool queued, bool sync = true) const;
    void InsertRecordToDB(const TLCYWeightRec& rec) const; // always queued; throws EBackgroundDB
    TWeightRecRow RowOf(const TLCYWeightRec& rec) const;
    void UploadRecords() const;
    bool HasServerRecords() const;
    void DownloadRecords();
    // The records packed as the `weights` column: record lines joined by ";".
    QString EncodeRecords() const;

private:
    friend class TLCYWeightGroups; // fills a group from a downloaded definition

    void TrimItemXml() const; // after records went
    // The side log's entries; each is one or more elements.
    static QByteArray ItemXml(const TLCYWeightRec& r);
    QByteArray ProductXml() const;
    QByteArray LastXml() const;
    // The window and the count of picked bobbins, written as one entry.
    void ChangeHeader(Currency minWeight, Currency maxWeight, int32_t filtered, bool sync);
    int AddToLog(const TLCYWeightRec& rec, bool oneSync);
    // The stores in flight waited for, and those done joined to the records.
    void FinishStores();
    void JoinStored();
    // The side log, opened (EnsureLog), with the group's text for rows that cannot be queued.
    TRecordJournal& Journal();
    // Opens the side log (or compacts) before the first change after a load or a save.
    void EnsureLog();
    // Appends `ops` (after a waiting correction of the last net) as one entry; throws
    // EWeightGroup.
    void AppendEntry(QByteArray ops, bool sync = true);
    void CompactIfLarge();
    QString SavePath() const;

    QString groupName_;
    QString fileName_; // empty: made from groupName_
    QDateTime createTime_;
    QString cyNo_;
    QString cyDir_;
    Currency netWeightLowLimit_;
    Currency filterMinWeight_;
    Currency filterMaxWeight_;
    int32_t nbOfFiltered_ = 0;
    std::vector<TLCYWeightRec> weights_;
    // The group file's element of each record, formatted once; may lag behind weights_
    // and is cut back to it when records go.
    mutable std::vector<QByteArray> itemXml_;

    // The side log of the file this group was last read from or written to.
    std::unique_ptr<TRecordJournal> journal_;
    QString diskPath_;                 // that file
    std::optional<TLogBase> diskBase_; // ... as read or written
    bool lastChanged_ = false;         // a correction of the last net not yet written
    // Records handed to the storage thread, in order; Result is set there (empty: stored).
    struct TStoring {
        TLCYWeightRec Rec;
        bool WithLast = false;
        std::shared_ptr<std::optional<QString>> Result = std::make_shared<std::optional<QString>>();
        int Index = -1;
    };
    std::deque<std::shared_ptr<TStoring>> storing_;
    std::shared_ptr<TLCYWeightGroup*> self_; // lets a late `done` see that the group is gone
};

// The group file and the CSV export are replaced atomically; a failure throws EWeightGroup.
void WriteDataFile(const QString& path, const QByteArray& data);
QString Weight1(Currency value); // one decimal, as the files and the database keep weights
// Whether the database's weight columns (12 digits, one decimal) can hold the value.
bool StorableWeight(Currency value);

// A mean as Statistics() rounds it: sum / count to four decimals, ties to even; count > 0.
Currency RoundedMean(Currency sum, int64_t count);

// Statistics() of net weights given as distinct values with their counts (cells with a
// count of 0 or less are left out).
TWeightStatistics CellStatistics(const std::vector<TGroupedWeight>& cells);

// The process capability of the nets against the window [lo, hi):
// min(hi - mean, mean - lo) / (3 × standard deviation), from Statistics(). None without
// records, without spread or without a window.
std::optional<double> ProcessCapability(const TWeightStatistics& stats, Currency lo, Currency hi);

// The width of the proposed sorting window the weighing screen starts with, in grams.
inline constexpr Currency kDefaultPreFilterWidth = Currency::FromGrams(10);
