// The net weights of a group kept ordered, so that the figures the weighing screen shows
// with every bobbin (statistics, the proposed window and its waste, the histogram's bars)
// cost the same at 100 000 records as at 1 000: a treap of the distinct nets with their
// counts, sums and, for one window width, how many nets each window starting at a net holds.
//
// The figures are those of the plain passes over the records to the last digit, as long as
// the nets stay in the range of real bobbins (|net| < 2^40 raw units, under 2^22 records):
// sums then fit 64 bits and the statistics' sum of squares is an integer a long double holds
// exactly. Outside it Exact() is false and the group falls back to the passes.
#pragma once

#include "config/currency.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

struct TWeightStatistics;

class TNetWeightIndex {
public:
    TNetWeightIndex();

    void Add(Currency net);
    void Remove(Currency net); // a net that is in the index
    void Assign(const std::vector<Currency>& nets);
    void Clear();

    int64_t Count() const { return count_; }
    bool Exact() const;

    // Nets with lo <= net < hi. Exact for any values.
    int64_t CountInRange(Currency lo, Currency hi) const;
    // Statistics() of the records; false (stats unusable) when the figures would not be
    // exact, outside Exact() or with a spread so wide that the plain pass rounds its sum.
    bool Statistics(TWeightStatistics& stats) const;
    // The window [RangeMin, RangeMin + width) of the most nets, the heavier on a tie, with
    // its count; needs Exact(), a width > 0 and nets.
    void BestWindow(Currency width, Currency& rangeMin, int32_t& count);
    // The count, the waste (excess over the lightest) and the total of the nets in [lo, hi);
    // needs Exact().
    void Waste(Currency lo, Currency hi, int32_t& count, Currency& wasted, Currency& total) const;

private:
    struct TNode {
        int64_t Key = 0;
        int64_t Cnt = 0; // nets of exactly this weight
        uint32_t Prio = 0;
        int32_t L = -1, R = -1;
        int64_t SubCnt = 0;  // nets in the subtree
        uint64_t SubSum = 0; // their sum, wrapping (trusted only when Exact())
        int64_t Val = 0;     // nets in [Key, Key + width_)
        int64_t Lazy = 0;    // still to add to the children's Val
        int64_t Best = 0;    // the largest Val in the subtree ...
        int64_t BestKey = 0; // ... at the heaviest key that has it
    };

    int32_t NewNode(int64_t key, int64_t cnt);
    void FreeNode(int32_t t);
    void Apply(int32_t t, int64_t d);
    void Push(int32_t t);
    void Pull(int32_t t);
    // Keys below `bound` to `l`, the others to `r`.
    void Split(int32_t t, __int128 bound, int32_t& l, int32_t& r);
    int32_t Merge(int32_t l, int32_t r);
    int32_t Build(const std::vector<std::pair<int64_t, int64_t>>& cells, size_t from, size_t to,
                  int depth);
    // Every Val for width_, from the cells in order.
    void RecomputeWindows();
    void CollectCells(int32_t t, std::vector<int32_t>& out);
    void PullAll(int32_t t);
    // Nets (count, wrapping sum) below `bound`.
    void Below(__int128 bound, int64_t& cnt, uint64_t& sum) const;
    // The lightest key >= lo, if any.
    bool LowerBound(int64_t lo, int64_t& key) const;
    void Change(Currency net, int64_t d);
    uint32_t Random();

    std::vector<TNode> nodes_;
    std::vector<int32_t> free_;
    int32_t root_ = -1;
    int64_t width_ = 0; // the width Val is kept for; 0: none
    uint64_t rng_ = 0x9e3779b97f4a7c15ull;

    int64_t count_ = 0;
    int64_t wide_ = 0;     // nets outside the exact range
    __int128 sum_ = 0;     // of all nets
    __int128 squares_ = 0; // of the nets' squares (raw units), of the nets in the exact range
    // How many nets end in each residue of a gram (raw % kScale): what the rounding of each
    // squared deviation to four decimals depends on.
    std::map<int32_t, int64_t> residues_;
};
