#include "sorting/wl_partition_rules.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QString kNegativeText =
    QStringLiteral("第%1组克重范围小于0。\r\n这样是不允许的，请改正后再保存。");
const QString kOverlapText =
    QStringLiteral("第%1组和第%2组的克重范围有交叉。\r\n这样是不允许的，请改正后再保存。");

} // namespace

// ---------------------------------------------------------------------------------------
// Bands and rules

TWeightRange TWeightRange::Make(Currency a, Currency b) {
    TWeightRange r;
    r.MinW = std::min(a, b);
    r.MaxW = std::max(a, b);
    return r;
}

TWLWeightPartitionRule::TWLWeightPartitionRule(const QString& name)
    : RuleName(name), WeightRatio(Currency::FromRaw(10900)), RangePairs(kCapacityStep) {}

int TWLWeightPartitionRule::AddRangePair(Currency aMin, Currency aMax, Currency bMin,
                                         Currency bMax) {
    if (RangeCount == int32_t(RangePairs.size()))
        RangePairs.resize(RangePairs.size() + kCapacityStep);
    TWeightRangePair& p = RangePairs[size_t(RangeCount)];
    p.Rule = this;
    p.RangeA = TWeightRange::Make(aMin, aMax);
    p.RangeB = TWeightRange::Make(bMin, bMax);
    return RangeCount++;
}

void TWLWeightPartitionRule::SortRanges() {
    for (int p = 0; p < RangeCount - 1; ++p) {
        int min = p;
        for (int i = p + 1; i < RangeCount; ++i) {
            if (RangePairs[size_t(i)].RangeA.MinW < RangePairs[size_t(min)].RangeA.MinW)
                min = i;
        }
        if (min != p)
            std::swap(RangePairs[size_t(p)], RangePairs[size_t(min)]);
    }
}

TWeightRanges TWLWeightPartitionRule::ClassRanges(bool isClassA) const {
    TWeightRanges ranges;
    ranges.reserve(size_t(RangeCount));
    for (int i = 0; i < RangeCount; ++i)
        ranges.push_back(isClassA ? RangePairs[size_t(i)].RangeA : RangePairs[size_t(i)].RangeB);
    return ranges;
}

bool TWLWeightPartitionRule::FindRange(bool isClassA, Currency w, int& index) const {
    index = -1;
    if (RangeCount <= 0)
        return false;
    const TWeightRanges ranges = ClassRanges(isClassA);
    if (w < ranges.front().MinW)
        return false;
    index = 0;
    while (index < RangeCount && !ranges[size_t(index)].Contains(w))
        ++index;
    return index < RangeCount;
}

TWeightRangePair& TWLWeightPartitionRule::PairAt(int index) {
    if (index < 0 || index >= RangeCount)
        throw std::out_of_range("TWLWeightPartitionRule: range index");
    return RangePairs[size_t(index)];
}

const TWeightRangePair& TWLWeightPartitionRule::PairAt(int index) const {
    if (index < 0 || index >= RangeCount)
        throw std::out_of_range("TWLWeightPartitionRule: range index");
    return RangePairs[size_t(index)];
}

TWeightRange TWLWeightPartitionRule::GetRange(int index, bool isClassA) const {
    const TWeightRangePair& p = PairAt(index);
    return isClassA ? p.RangeA : p.RangeB;
}

int32_t TWLWeightPartitionRule::GetCount(int index, bool isClassA) const {
    return GetRange(index, isClassA).Count;
}

int32_t TWLWeightPartitionRule::IncCount(int index, bool isClassA) {
    TWeightRangePair& p = PairAt(index);
    return ++(isClassA ? p.RangeA : p.RangeB).Count;
}

void TWLWeightPartitionRule::ResetCounts(bool isClassA) {
    for (int i = 0; i < RangeCount; ++i)
        (isClassA ? RangePairs[size_t(i)].RangeA : RangePairs[size_t(i)].RangeB).Count = 0;
}

QString ValidateRangePairs(const std::vector<TRangeLine>& lines) {
    auto pairOf = [](const TRangeLine& l) {
        // As the pair will be stored: a band typed the wrong way round (1100, 1040) is put in
        // order first, or it would contain nothing and overlap no other band.
        TWeightRangePair p;
        p.RangeA = TWeightRange::Make(l.AMin, l.AMax);
        p.RangeB = TWeightRange::Make(l.BMin, l.BMax);
        return p;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const TWeightRangePair pi = pairOf(lines[i]);
        if (pi.HasNegative()) {
            return kNegativeText.arg(lines[i].Group);
        }
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const TWeightRangePair pj = pairOf(lines[j]);
            if (pj.HasNegative()) {
                return kNegativeText.arg(lines[j].Group);
            }
            if (pi.Overlaps(pj)) {
                return kOverlapText.arg(lines[i].Group).arg(lines[j].Group);
            }
        }
    }
    return {};
}

std::optional<Currency> DeriveTypedBoundB(double ratio, Currency a) {
    const auto product = Currency::FromDouble(ratio * a.ToDouble(), TRounding::HalfAwayFromZero);
    if (!product)
        return std::nullopt;
    try {
        return product->RoundTo(0, TRounding::Up);
    } catch (const std::overflow_error&) {
        return std::nullopt;
    }
}

std::optional<Currency> DeriveRatioBoundB(double ratio, Currency a) {
    const auto r = Currency::FromDouble(ratio, TRounding::HalfAwayFromZero);
    if (!r)
        return std::nullopt;
    try {
        return a.Mul(*r, TRounding::TowardZero);
    } catch (const std::overflow_error&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------
// The list of rules

int TWLPartitionRuleList::IndexOf(const TWLWeightPartitionRule* rule) const {
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].get() == rule)
            return int(i);
    }
    return -1;
}

TWLWeightPartitionRule* TWLPartitionRuleList::Add(std::unique_ptr<TWLWeightPartitionRule> rule) {
    rules_.push_back(std::move(rule));
    return rules_.back().get();
}

void TWLPartitionRuleList::Remove(TWLWeightPartitionRule* rule) {
    const int i = IndexOf(rule);
    if (i >= 0)
        rules_.erase(rules_.begin() + i);
}

void TWLPartitionRuleList::Clear() {
    rules_.clear();
}

TWLWeightPartitionRule* TWLPartitionRuleList::FindRule(const QString& name, bool createIfMissing) {
    for (const auto& r : rules_) {
        if (r->RuleName == name)
            return r.get();
    }
    return createIfMissing ? CreateRule(name) : nullptr;
}

TWLWeightPartitionRule* TWLPartitionRuleList::CreateRule(const QString& name) {
    return Add(std::make_unique<TWLWeightPartitionRule>(name));
}

std::unique_ptr<TWLWeightPartitionRule> TWLPartitionRuleList::Take(int index) {
    std::unique_ptr<TWLWeightPartitionRule> rule = std::move(rules_.at(size_t(index)));
    rules_.erase(rules_.begin() + index);
    return rule;
}

void TWLPartitionRuleList::Insert(int index, std::unique_ptr<TWLWeightPartitionRule> rule) {
    rules_.insert(rules_.begin() + index, std::move(rule));
}

void TWLPartitionRuleList::Replace(std::vector<std::unique_ptr<TWLWeightPartitionRule>> rules) {
    rules_ = std::move(rules);
}
