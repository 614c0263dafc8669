// Weight groups: the net weights of the warp-yarn bobbins of one covered-yarn lot and twist
// direction, their statistics and proposed sorting window, the group's XML file, the index
// of groups (group_list.txt), the CSV export, and the shared copy in the application
// database (definitions, the packed `weights` column and one row per weighing).
#pragma once

#include "config/currency.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class EWeightGroup : public std::runtime_error {
public:
    explicit EWeightGroup(const QString& message);
    QString Message() const { return message_; }

private:
    QString message_;
};

// The group class under which these groups are stored in the application database.
inline const QString LCY_GROUP_CLASS = QStringLiteral("其它经纱");

// One weighed bobbin into the shared table of weighing records (warp-yarn groups and the
// partition journal alike).
inline const QString kInsertWeightRecSQL = QStringLiteral(
    "insert into lcy_weight_rec(cy_no, cy_dir, product_date, machine_num, gross_w, tube_w, "
    "weighter, rec_time) values(:cy_no, :cy_dir, :product_date, :machine_num, :gross_w, "
    ":tube_w, :weighter, :rec_time)");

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
    TLCYWeightGroup(); // CreateTime = now, everything else empty
    TLCYWeightGroup(const TLCYWeightGroup&) = delete;
    TLCYWeightGroup& operator=(const TLCYWeightGroup&) = delete;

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

    // GroupName made safe as a file name, plus ".xml" / ".csv".
    QString FileName() const;
    QString CsvFileName() const;

    int Count() const { return int(weights_.size()); }
    TLCYWeightRec GetRecord(int index) const; // throws std::out_of_range
    const std::vector<TLCYWeightRec>& Records() const { return weights_; }

    // Appends, rewrites the group file and queues the record's database row; returns the
    // new record's index.
    int AddRecord(const TLCYWeightRec& rec);
    // Corrects the last record's net weight in memory only (the next save writes it); an
    // index outside the records does nothing.
    void UpdateLastNetWeight(int index, Currency net);
    void DeleteLast();
    void ClearRecords();

    // A changed window bound resets NbOfFiltered, rewrites the file and queues the
    // definition upload.
    void SetFilterMinWeight(Currency value);
    void SetFilterMaxWeight(Currency value);
    // Both bounds at once, saved and uploaded once: the weighing screen moves the window
    // with nearly every bobbin.
    void SetFilterWindow(Currency minWeight, Currency maxWeight);
    int32_t SetNbOfFiltered(int32_t n); // rewrites the file when n differs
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

    // WeightDataFolder() + FileName(). Writing failures throw EWeightGroup.
    void SaveToFile() const;
    // A failure is shown to the operator ("读入称重记录失败：…") and answers false; the
    // group is then unchanged.
    bool LoadFromFile(const QString& path);
    void SaveAndUpload() const;

    // The CSV export in the configured code page ("csv.encoding" of the program's
    // configuration, GBK by default). Throws EWeightGroup when it cannot be written.
    void ExportCsv(const QString& path) const;
    // The bytes ExportCsv writes; throws EWeightGroup when the code page is unknown.
    QByteArray CsvData() const;
    static QString RecordToCsvLine(const TLCYWeightRec& rec);

    // Database exchange. The statements run at once throw EDatabaseError.
    void UploadDefinition(bool queued) const;
    void InsertRecordToDB(const TLCYWeightRec& rec) const; // always queued
    void UploadRecords() const;
    bool HasServerRecords() const;
    void DownloadRecords();
    // The records packed as the `weights` column: record lines joined by ";".
    QString EncodeRecords() const;

private:
    friend class TLCYWeightGroups;

    void TrimItemXml() const; // after records went

    QString groupName_;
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
};

// A line of the `weights` column (or of the CSV export) back to a record; false, and the
// record untouched, unless it has exactly seven fields with a readable time, date and
// gross and tube weights. The net weight (field 6) is ignored.
bool CsvLineToRecord(const QString& line, TLCYWeightRec& rec);
// The `weights` text cut into record lines: ";" and line breaks separate except inside
// double quotes; empty pieces are dropped.
QStringList SplitRecordLines(const QString& text);

// The program's folder of group files, "称重记录/" in the program configuration folder
// (with a trailing "/"); created when missing.
QString WeightDataFolder();

class TLCYWeightGroups {
public:
    TLCYWeightGroups(); // reads WeightDataFolder() + "group_list.txt" when it exists
    TLCYWeightGroups(const TLCYWeightGroups&) = delete;
    TLCYWeightGroups& operator=(const TLCYWeightGroups&) = delete;
    ~TLCYWeightGroups(); // SaveIndex (failures are logged), then the groups are freed

    QString IndexFile() const { return indexFile_; }
    void LoadIndex();
    // Writes the index, or deletes the file when no group is left. Throws EWeightGroup.
    void SaveIndex() const;

    // Name lookups in the index ignore letter case.
    bool Exists(const QString& name) const;
    QString UniqueName(const QString& base) const;
    // Takes the group over, sets its index line, saves the index; returns its position in
    // the index.
    int Add(std::unique_ptr<TLCYWeightGroup> group);
    void Remove(const QString& name);
    // A loaded group of exactly that name, or one loaded from its file; nullptr when the
    // name or the file is missing or the file does not load (the operator was told).
    TLCYWeightGroup* Find(const QString& name);
    void FillNames(QStringList& names) const;

    // New definitions of the application database become local groups; returns how many,
    // or -1 when the database cannot be connected.
    int DownloadDefinitions();

    // Index lines "name=file name", newest first.
    QStringList IndexLines() const;
    int LoadedCount() const { return int(groups_.size()); }

private:
    int IndexOf(const QString& name) const;
    void SortIndex();

    QString indexFile_;
    std::vector<std::pair<QString, QString>> index_; // name, file name
    std::vector<std::unique_ptr<TLCYWeightGroup>> groups_;
};

// The process capability of the nets against the window [lo, hi):
// min(hi - mean, mean - lo) / (3 × standard deviation), from Statistics(). None without
// records, without spread or without a window.
std::optional<double> ProcessCapability(const TWeightStatistics& stats, Currency lo, Currency hi);

// The program's list, created on first use; FinalizeWeightGroups releases it at program end.
TLCYWeightGroups& WeightGroups();
void FinalizeWeightGroups();

// The program configuration key of the CSV export's code page, and its default.
inline const QString kCsvEncodingKey = QStringLiteral("csv.encoding");
inline const QString kDefaultCsvEncoding = QStringLiteral("GBK");
// The configured code page of the CSV exports, or the default.
QString CsvEncoding();

// The width of the proposed sorting window the weighing screen starts with, in grams.
inline constexpr Currency kDefaultPreFilterWidth = Currency::FromGrams(10);
