#include "weighing/net_weight_index.h"

#include "weighing/lcy_weight_group_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr int64_t kExactNet = int64_t(1) << 40;
constexpr int64_t kExactCount = int64_t(1) << 22;

int64_t Residue(int64_t raw) {
    const int64_t r = raw % Currency::kScale;
    return r < 0 ? r + Currency::kScale : r;
}

bool Wide(int64_t raw) {
    return raw <= -kExactNet || raw >= kExactNet;
}

} // namespace

TNetWeightIndex::TNetWeightIndex() = default;

bool TNetWeightIndex::Exact() const {
    return wide_ == 0 && count_ < kExactCount;
}

uint32_t TNetWeightIndex::Random() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return uint32_t(rng_ >> 32);
}

int32_t TNetWeightIndex::NewNode(int64_t key, int64_t cnt) {
    int32_t t;
    if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
    } else {
        t = int32_t(nodes_.size());
        nodes_.emplace_back();
    }
    TNode& n = nodes_[size_t(t)];
    n = TNode();
    n.Key = key;
    n.Cnt = cnt;
    n.Prio = Random();
    n.SubCnt = cnt;
    n.SubSum = uint64_t(key) * uint64_t(cnt);
    n.BestKey = key;
    return t;
}

void TNetWeightIndex::FreeNode(int32_t t) {
    free_.push_back(t);
}

void TNetWeightIndex::Apply(int32_t t, int64_t d) {
    if (t < 0)
        return;
    TNode& n = nodes_[size_t(t)];
    n.Val += d;
    n.Best += d;
    n.Lazy += d;
}

void TNetWeightIndex::Push(int32_t t) {
    TNode& n = nodes_[size_t(t)];
    if (n.Lazy == 0)
        return;
    const int64_t d = std::exchange(n.Lazy, 0);
    Apply(n.L, d);
    Apply(n.R, d);
}

void TNetWeightIndex::Pull(int32_t t) {
    TNode& n = nodes_[size_t(t)];
    n.SubCnt = n.Cnt;
    n.SubSum = uint64_t(n.Key) * uint64_t(n.Cnt);
    n.Best = n.Val;
    n.BestKey = n.Key;
    // On a tie the heavier key wins: the right subtree's keys are heavier than n's, the
    // left's lighter.
    auto gather = [&](int32_t child, bool heavier) {
        if (child < 0)
            return;
        const TNode& c = nodes_[size_t(child)];
        n.SubCnt += c.SubCnt;
        n.SubSum += c.SubSum;
        if (c.Best > n.Best || (heavier && c.Best == n.Best)) {
            n.Best = c.Best;
            n.BestKey = c.BestKey;
        }
    };
    gather(n.L, false);
    gather(n.R, true);
}

void TNetWeightIndex::Split(int32_t t, __int128 bound, int32_t& l, int32_t& r) {
    if (t < 0) {
        l = r = -1;
        return;
    }
    Push(t);
    if (nodes_[size_t(t)].Key < bound) {
        int32_t rest;
        Split(nodes_[size_t(t)].R, bound, rest, r);
        nodes_[size_t(t)].R = rest;
        Pull(t);
        l = t;
    } else {
        int32_t rest;
        Split(nodes_[size_t(t)].L, bound, l, rest);
        nodes_[size_t(t)].L = rest;
        Pull(t);
        r = t;
    }
}

int32_t TNetWeightIndex::Merge(int32_t l, int32_t r) {
    if (l < 0)
        return r;
    if (r < 0)
        return l;
    if (nodes_[size_t(l)].Prio > nodes_[size_t(r)].Prio) {
        Push(l);
        const int32_t m = Merge(nodes_[size_t(l)].R, r);
        nodes_[size_t(l)].R = m;
        Pull(l);
        return l;
    }
    Push(r);
    const int32_t m = Merge(l, nodes_[size_t(r)].L);
    nodes_[size_t(r)].L = m;
    Pull(r);
    return r;
}

void TNetWeightIndex::Change(Currency net, int64_t d) {
    const int64_t x = net.Raw();
    int32_t below, rest, same, above;
    Split(root_, x, below, rest);
    Split(rest, __int128(x) + 1, same, above);
    if (same < 0 && d < 0) {
        root_ = Merge(below, above);
        throw std::logic_error("TNetWeightIndex::Remove: the net is not in the index");
    }
    count_ += d;
    sum_ += __int128(d) * x;
    if (Wide(x))
        wide_ += d;
    else
        squares_ += __int128(d) * x * x;
    int64_t& residue = residues_[int32_t(Residue(x))];
    residue += d;
    if (residue == 0)
        residues_.erase(int32_t(Residue(x)));

    if (width_ > 0) {
        // The windows that start within one width below the net hold it.
        int32_t far, near;
        Split(below, __int128(x) - width_ + 1, far, near);
        Apply(near, d);
        below = Merge(far, near);
    }
    if (same < 0) {
        same = NewNode(x, 1);
        if (width_ > 0) {
            int32_t inside, beyond;
            Split(above, __int128(x) + width_, inside, beyond);
            TNode& n = nodes_[size_t(same)];
            n.Val = n.Best = 1 + (inside >= 0 ? nodes_[size_t(inside)].SubCnt : 0);
            above = Merge(inside, beyond);
        }
    } else if (nodes_[size_t(same)].Cnt + d == 0) {
        FreeNode(same);
        same = -1;
    } else {
        TNode& n = nodes_[size_t(same)];
        n.Cnt += d;
        if (width_ > 0)
            n.Val += d;
        Pull(same);
    }
    root_ = Merge(Merge(below, same), above);
}

void TNetWeightIndex::Add(Currency net) {
    Change(net, 1);
}

void TNetWeightIndex::Remove(Currency net) {
    Change(net, -1);
}

void TNetWeightIndex::Clear() {
    nodes_.clear();
    free_.clear();
    root_ = -1;
    count_ = 0;
    wide_ = 0;
    sum_ = 0;
    squares_ = 0;
    residues_.clear();
}

int32_t TNetWeightIndex::Build(const std::vector<std::pair<int64_t, int64_t>>& cells, size_t from,
                               size_t to, int depth) {
    if (from >= to)
        return -1;
    const size_t mid = from + (to - from) / 2;
    const int32_t t = NewNode(cells[mid].first, cells[mid].second);
    // Priorities fall with the depth, so the balanced tree is a treap that later nets join.
    nodes_[size_t(t)].Prio =
        (uint32_t(31 - std::min(depth, 31)) << 27) | (nodes_[size_t(t)].Prio & 0x7FFFFFFu);
    const int32_t l = Build(cells, from, mid, depth + 1);
    const int32_t r = Build(cells, mid + 1, to, depth + 1);
    nodes_[size_t(t)].L = l;
    nodes_[size_t(t)].R = r;
    Pull(t);
    return t;
}

void TNetWeightIndex::Assign(const std::vector<Currency>& nets) {
    Clear();
    std::vector<int64_t> raw;
    raw.reserve(nets.size());
    for (Currency net : nets) {
        const int64_t x = net.Raw();
        raw.push_back(x);
        sum_ += x;
        if (Wide(x))
            ++wide_;
        else
            squares_ += __int128(x) * x;
        ++residues_[int32_t(Residue(x))];
    }
    count_ = int64_t(raw.size());
    std::sort(raw.begin(), raw.end());
    std::vector<std::pair<int64_t, int64_t>> cells;
    for (int64_t x : raw) {
        if (!cells.empty() && cells.back().first == x)
            ++cells.back().second;
        else
            cells.emplace_back(x, 1);
    }
    nodes_.reserve(cells.size());
    root_ = Build(cells, 0, cells.size(), 0);
    if (width_ > 0)
        RecomputeWindows();
}

void TNetWeightIndex::CollectCells(int32_t t, std::vector<int32_t>& out) {
    if (t < 0)
        return;
    Push(t);
    CollectCells(nodes_[size_t(t)].L, out);
    out.push_back(t);
    CollectCells(nodes_[size_t(t)].R, out);
}

void TNetWeightIndex::PullAll(int32_t t) {
    if (t < 0)
        return;
    PullAll(nodes_[size_t(t)].L);
    PullAll(nodes_[size_t(t)].R);
    Pull(t);
}

void TNetWeightIndex::RecomputeWindows() {
    std::vector<int32_t> cells;
    cells.reserve(nodes_.size());
    CollectCells(root_, cells);
    size_t j = 0;
    int64_t sum = 0;
    for (size_t k = 0; k < cells.size(); ++k) {
        const int64_t from = nodes_[size_t(cells[k])].Key;
        while (j < cells.size() && __int128(nodes_[size_t(cells[j])].Key) - from < width_) {
            sum += nodes_[size_t(cells[j])].Cnt;
            ++j;
        }
        nodes_[size_t(cells[k])].Val = sum;
        sum -= nodes_[size_t(cells[k])].Cnt;
    }
    PullAll(root_);
}

void TNetWeightIndex::Below(__int128 bound, int64_t& cnt, uint64_t& sum) const {
    cnt = 0;
    sum = 0;
    for (int32_t t = root_; t >= 0;) {
        const TNode& n = nodes_[size_t(t)];
        if (n.Key < bound) {
            cnt += n.Cnt;
            sum += uint64_t(n.Key) * uint64_t(n.Cnt);
            if (n.L >= 0) {
                cnt += nodes_[size_t(n.L)].SubCnt;
                sum += nodes_[size_t(n.L)].SubSum;
            }
            t = n.R;
        } else {
            t = n.L;
        }
    }
}

bool TNetWeightIndex::LowerBound(int64_t lo, int64_t& key) const {
    bool found = false;
    for (int32_t t = root_; t >= 0;) {
        const TNode& n = nodes_[size_t(t)];
        if (n.Key >= lo) {
            key = n.Key;
            found = true;
            t = n.L;
        } else {
            t = n.R;
        }
    }
    return found;
}

int64_t TNetWeightIndex::CountInRange(Currency lo, Currency hi) const {
    if (!(lo < hi))
        return 0;
    int64_t below, upTo;
    uint64_t sum;
    Below(lo.Raw(), below, sum);
    Below(hi.Raw(), upTo, sum);
    return upTo - below;
}

bool TNetWeightIndex::Statistics(TWeightStatistics& stats) const {
    stats = TWeightStatistics();
    if (count_ == 0)
        return true;
    if (!Exact())
        return false;
    int32_t t = root_;
    while (nodes_[size_t(t)].L >= 0)
        t = nodes_[size_t(t)].L;
    stats.MinNet = Currency::FromRaw(nodes_[size_t(t)].Key);
    t = root_;
    while (nodes_[size_t(t)].R >= 0)
        t = nodes_[size_t(t)].R;
    stats.MaxNet = Currency::FromRaw(nodes_[size_t(t)].Key);
    stats.AvgNet = RoundedMean(Currency::FromRaw(int64_t(sum_)), count_);

    // The sum over the nets of d² rounded to four decimals (d = net - mean, raw units):
    // (d² + s/2) div s = (d² + s/2 - (d² + s/2) mod s) / s, and (d² + s/2) mod s depends on
    // d mod s alone, that is on the net's residue.
    const __int128 a = stats.AvgNet.Raw();
    const __int128 squares = squares_ - 2 * a * sum_ + __int128(count_) * a * a;
    const int64_t s = Currency::kScale;
    const int64_t aRes = Residue(stats.AvgNet.Raw());
    __int128 rest = 0;
    for (const auto& [residue, n] : residues_) {
        const int64_t e = Residue(residue - aRes);
        rest += __int128((e * e + s / 2) % s) * n;
    }
    const __int128 rounded = (squares + __int128(s / 2) * count_ - rest) / s;
    // The plain pass adds the rounded squares in a long double: exact below this, the sum
    // the same whatever the order.
    if (rounded >= __int128(1) << std::numeric_limits<long double>::digits)
        return false;
    const long double sumSquares = static_cast<long double>(rounded);
    const double variance =
        double(sumSquares / static_cast<long double>(Currency::kScale)) / double(count_);
    stats.StdDevNet =
        Currency::FromDouble(std::sqrt(variance), TRounding::HalfEven).value_or(Currency::Max());
    return true;
}

void TNetWeightIndex::BestWindow(Currency width, Currency& rangeMin, int32_t& count) {
    if (width.Raw() != width_) {
        width_ = width.Raw();
        RecomputeWindows();
    }
    const TNode& root = nodes_[size_t(root_)];
    rangeMin = Currency::FromRaw(root.BestKey);
    count = int32_t(root.Best);
}

void TNetWeightIndex::Waste(Currency lo, Currency hi, int32_t& count, Currency& wasted,
                            Currency& total) const {
    count = 0;
    wasted = total = Currency();
    if (!(lo < hi))
        return;
    int64_t below, upTo;
    uint64_t sumBelow, sumUpTo;
    Below(lo.Raw(), below, sumBelow);
    Below(hi.Raw(), upTo, sumUpTo);
    int64_t lightest = 0;
    if (upTo == below || !LowerBound(lo.Raw(), lightest))
        return;
    count = int32_t(upTo - below);
    total = Currency::FromRaw(int64_t(sumUpTo - sumBelow));
    wasted = total - Currency::FromRaw(lightest).MulInt(count);
}
