// A weight group: the net weights of the warp-yarn bobbins of one covered-yarn lot and twist
// direction, with their statistics and proposed sorting window. Its XML file is read and
// written in lcy_weight_group_file.cpp, its CSV export and record lines live in
// lcy_weight_csv, its copy in the application database (definitions, the packed `weights`
// column and one row per weighing) in lcy_weight_group_db.cpp; the index of groups is
// lcy_weight_groups.
#pragma once

#include "platform/app_error.h"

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

class EWeightGroup : public EAppError {
public:
    using EAppError::EAppError;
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
    // False when the file cannot be read, the group then unchanged; `error` gets the
    // operator's text ("读入称重记录失败：…") for the caller to show.
    bool LoadFromFile(const QString& path, QString* error = nullptr);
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
    friend class TLCYWeightGroups; // fills a group from a downloaded definition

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

// The group file and the CSV export are replaced atomically; a failure throws EWeightGroup.
void WriteDataFile(const QString& path, const QByteArray& data);
QString Weight1(Currency value); // one decimal, as the files and the database keep weights

// The process capability of the nets against the window [lo, hi):
// min(hi - mean, mean - lo) / (3 × standard deviation), from Statistics(). None without
// records, without spread or without a window.
std::optional<double> ProcessCapability(const TWeightStatistics& stats, Currency lo, Currency hi);

// The width of the proposed sorting window the weighing screen starts with, in grams.
inline constexpr Currency kDefaultPreFilterWidth = Currency::FromGrams(10);
