// Partition rules of the customer 维络's products: for a class A and a class B yarn, weight
// bands that each weighed bobbin is sorted into and counted, and a list of such rules. What
// they are, without their file or their database rows.
#pragma once

#include "config/currency.h"
#include "platform/app_error.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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
// The first negative bound or overlap, in the operator's words; empty when there is none.
// The bands are compared as they will be stored, each put in order.
QString ValidateRangePairs(const std::vector<TRangeLine>& lines);

// Class B bounds from class A bounds with the B/A ratio. A typed bound: ratio × a rounded to
// four decimals, then up to a whole gram. A ratio change: (ratio to four decimals) × a cut
// to four decimals (the editor writes it with one decimal). Out of range gives nullopt.
std::optional<Currency> DeriveTypedBoundB(double ratio, Currency a);
std::optional<Currency> DeriveRatioBoundB(double ratio, Currency a);

// Rules in the order they were added, each under its own name.
class TWLPartitionRuleList {
public:
    TWLPartitionRuleList() = default;
    TWLPartitionRuleList(const TWLPartitionRuleList&) = delete;
    TWLPartitionRuleList& operator=(const TWLPartitionRuleList&) = delete;

    int Count() const { return int(rules_.size()); }
    TWLWeightPartitionRule* Items(int index) const { return rules_.at(size_t(index)).get(); }
    int IndexOf(const TWLWeightPartitionRule* rule) const;
    TWLWeightPartitionRule* Add(std::unique_ptr<TWLWeightPartitionRule> rule);
    void Remove(TWLWeightPartitionRule* rule); // frees it
    void Clear();

    TWLWeightPartitionRule* FindRule(const QString& name, bool createIfMissing);
    TWLWeightPartitionRule* CreateRule(const QString& name); // ratio 1.09, appended

protected:
    // For an owner that must put a rule back where it was.
    std::unique_ptr<TWLWeightPartitionRule> Take(int index);
    void Insert(int index, std::unique_ptr<TWLWeightPartitionRule> rule);
    void Replace(std::vector<std::unique_ptr<TWLWeightPartitionRule>> rules);

private:
    std::vector<std::unique_ptr<TWLWeightPartitionRule>> rules_;
};
