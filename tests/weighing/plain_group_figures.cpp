#include "plain_group_figures.h"

#include <algorithm>
#include <cmath>

namespace {

__int128 DivideHalfEven(__int128 n, __int128 d) {
    __int128 q = n / d;
    __int128 r = n % d;
    if (r < 0) {
        r += d;
        --q;
    }
    if (2 * r > d || (2 * r == d && q % 2 != 0))
        ++q;
    return q;
}

} // namespace

TWeightStatistics PlainStatistics(const std::vector<Currency>& nets) {
    TWeightStatistics stats;
    if (nets.empty())
        return stats;
    stats.MinNet = Currency::Max();
    stats.MaxNet = Currency::Min();
    __int128 sum = 0;
    for (Currency net : nets) {
        stats.MinNet = std::min(stats.MinNet, net);
        stats.MaxNet = std::max(stats.MaxNet, net);
        sum += net.Raw();
    }
    stats.AvgNet = Currency::FromRaw(int64_t(DivideHalfEven(sum, __int128(nets.size()))));
    long double squares = 0;
    for (Currency net : nets) {
        const __int128 d = __int128(net.Raw()) - stats.AvgNet.Raw();
        const unsigned __int128 m = static_cast<unsigned __int128>(d < 0 ? -d : d);
        const unsigned __int128 square = m * m;
        squares += static_cast<long double>((square + Currency::kScale / 2) / Currency::kScale) *
                   static_cast<long double>(1);
    }
    const double variance =
        double(squares / static_cast<long double>(Currency::kScale)) / double(nets.size());
    stats.StdDevNet =
        Currency::FromDouble(std::sqrt(variance), TRounding::HalfEven).value_or(Currency::Max());
    return stats;
}

void PlainWaste(const std::vector<Currency>& nets, TPreFilterResult& result) {
    result.Count = 0;
    result.WastedWeight = Currency();
    result.WastedPercent = 0;
    Currency lightest = Currency::Max();
    Currency total;
    for (Currency net : nets) {
        if (net < result.RangeMin || !(net < result.RangeMax))
            continue;
        if (result.Count == 0) {
            lightest = net;
        } else if (net < lightest) {
            result.WastedWeight += (lightest - net).MulInt(result.Count);
            lightest = net;
        } else {
            result.WastedWeight += net - lightest;
        }
        ++result.Count;
        total += net;
    }
    if (total != Currency())
        result.WastedPercent = result.WastedWeight.ToDouble() / total.ToDouble() * 100.0;
}

TPreFilterResult PlainPreFilter(const std::vector<Currency>& nets, Currency width) {
    TPreFilterResult result;
    if (nets.empty() || width <= Currency())
        return result;
    std::vector<Currency> sorted = nets;
    std::sort(sorted.begin(), sorted.end());
    std::vector<TGroupedWeight> cells;
    for (Currency net : sorted) {
        if (!cells.empty() && cells.back().Weight == net)
            ++cells.back().Count;
        else
            cells.push_back(TGroupedWeight{net, 1});
    }
    const size_t n = cells.size();
    size_t k = 0, j = 0;
    int32_t sum = 0;
    do {
        while (j < n && cells[j].Weight - cells[k].Weight < width) {
            sum += cells[j].Count;
            ++j;
        }
        if (sum >= result.Count) {
            result.RangeMin = cells[k].Weight;
            result.RangeMax = cells[k].Weight + width;
            result.Count = sum;
        }
        sum -= cells[k].Count;
        ++k;
    } while (j < n);
    PlainWaste(nets, result);
    return result;
}

int PlainCountInRange(const std::vector<Currency>& nets, Currency lo, Currency hi) {
    int n = 0;
    for (Currency net : nets)
        if (lo <= net && net < hi)
            ++n;
    return n;
}

std::vector<int> PlainBins(const std::vector<Currency>& nets, Currency first, Currency width,
                           size_t bins) {
    std::vector<int> counts(bins, 0);
    for (Currency net : nets)
        ++counts[size_t((net - first).Raw() / width.Raw())];
    return counts;
}
