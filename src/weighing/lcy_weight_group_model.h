// A weight group as data: the net weights of the warp-yarn bobbins of one covered-yarn lot and
// twist direction, with their statistics and proposed sorting window. Neither its file nor its
// database rows: the group file is lcy_weight_group_file, the database exchange
// lcy_weight_group_db, the CSV export lcy_weight_csv, and the durable group that ties them
// together lcy_weight_group.
#pragma once

#include "platform/app_error.h"

#include "config/currency.h"
#include "weighing/net_weight_index.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class EWeightGroup : public EAppError {
public:
    using EAppError::EAppError;
};

// The group class under which these groups are stored in the application database.
inline const QString LCY_GROUP_CLASS = QStringLiteral("其它经纱");

class TLCYWeightGroupModel;

struct TLCYWeightRec {
    TLCYWeightGroupModel* Group = nullptr; // not owned; set when the record joins a group
    QDateTime RecTime;
    QString MachineNum;
    QDate ProductDate;
    QString Weighter;
    Currency GrossWeight;
    Currency TubeWeight;

    Currency NetWeight() const { return GrossWeight - TubeWeight; }
};

// What a group is besides its records: its name and product, and the sorting window.
struct TLCYGroupHeader {
    QString GroupName;
    QDateTime CreateTime;
    QString CyNo;
    QString CyDir;
    Currency NetWeightLowLimit;
    Currency FilterMinWeight;
    Currency FilterMaxWeight;
    int32_t NbOfFiltered = 0;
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

class TLCYWeightGroupModel {
public:
    TLCYWeightGroupModel(); // CreateTime = now, everything else empty
    // Records point at their group, so a group is never copied.
    TLCYWeightGroupModel(const TLCYWeightGroupModel&) = delete;
    TLCYWeightGroupModel& operator=(const TLCYWeightGroupModel&) = delete;

    const TLCYGroupHeader& Header() const { return header_; }
    const QString& GroupName() const { return header_.GroupName; }
    const QDateTime& CreateTime() const { return header_.CreateTime; }
    const QString& CyNo() const { return header_.CyNo; }
    const QString& CyDir() const { return header_.CyDir; }
    Currency NetWeightLowLimit() const { return header_.NetWeightLowLimit; }
    Currency FilterMinWeight() const { return header_.FilterMinWeight; }
    Currency FilterMaxWeight() const { return header_.FilterMaxWeight; }
    int32_t NbOfFiltered() const { return header_.NbOfFiltered; }

    // "W<yyyymmdd>T<hhnnss>_<CyNo>_<CyDir>捻".
    void UpdateName();
    void SetCreateTime(const QDateTime& value);
    void SetCyNo(const QString& value);
    void SetCyDir(const QString& value);
    // A name other than the built one (made unique by the caller); kept unchanged.
    void SetGroupName(const QString& value);
    void SetNetWeightLowLimit(Currency value) { header_.NetWeightLowLimit = value; }

    // GroupName made safe as a file name, plus ".xml" / ".csv"; or the name of the file the
    // group was given because that one belongs to another group.
    QString FileName() const;
    // The file the index names for the group (empty: the one made from its name). A new name
    // drops it.
    void SetFileName(const QString& fileName);
    QString CsvFileName() const;

    int Count() const { return int(records_.size()); }
    TLCYWeightRec GetRecord(int index) const; // throws std::out_of_range
    const std::vector<TLCYWeightRec>& Records() const { return records_; }

    int CountInRange(Currency lo, Currency hi) const; // lo <= net < hi
    // How many nets fall into each of `bins` bars of the given width from `first` on; every
    // net lies within them.
    std::vector<int> CountInBins(Currency first, Currency width, size_t bins) const;
    int CountInFilter() const {
        return CountInRange(header_.FilterMinWeight, header_.FilterMaxWeight);
    }

    void Statistics(TWeightStatistics& stats) const;
    // The window of the given width that holds the most bobbins (the heavier one on a
    // tie), with its waste. A width of 0 or less, or no records, gives all zeros.
    void EvaluatePreFilter(TPreFilterResult& result, Currency width) const;
    // Count, WastedWeight and WastedPercent of the window [RangeMin, RangeMax).
    void ComputeWaste(TPreFilterResult& result) const;

protected:
    // For an owner that keeps the group durable: the header and records taken over as they
    // are (a file read back, a definition or the records of the database), the name as given
    // and the file name as it was.
    void Assign(const TLCYGroupHeader& header, std::vector<TLCYWeightRec> records);
    void AssignRecords(std::vector<TLCYWeightRec> records);
    // The owner's changes of the records; each keeps the figures above up to date at a cost
    // that does not grow with the group.
    void PushRecord(const TLCYWeightRec& rec);
    void PopRecord();              // a record is there
    void SetLastNet(Currency net); // the last record's gross follows; a record is there
    void SwapRecords(std::vector<TLCYWeightRec>& records); // the group's for these

    TLCYGroupHeader header_;
    QString fileName_; // empty: made from the name

private:
    std::vector<TLCYWeightRec> recs_;
    // The nets ordered; const methods bring its proposed window to the width asked for.
    mutable TNetWeightIndex index_;

protected:
    // The records, for reading: they change only through the calls above.
    const std::vector<TLCYWeightRec>& records_ = recs_;
};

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
