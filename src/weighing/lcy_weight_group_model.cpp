#include "weighing/lcy_weight_group_model.h"

#include "config/date_time.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>
#include <stdexcept>

QString Weight1(Currency value) {
    return FormatCurrency(value, 1);
}

bool StorableWeight(Currency value) {
    // DECIMAL(12,1): up to 99 999 999 999.9 once rounded to the one decimal written.
    constexpr int64_t kLimit = 999'999'999'999'500; // raw units: 99 999 999 999.95 g
    return value.Raw() > -kLimit && value.Raw() < kLimit;
}

TLCYWeightGroupModel::TLCYWeightGroupModel() {
    header_.CreateTime = Clock().Now();
}

void TLCYWeightGroupModel::UpdateName() {
    fileName_.clear();
    header_.GroupName = QStringLiteral("W%1_%2_%3捻")
                            .arg(header_.CreateTime.toString(QStringLiteral("yyyyMMdd'T'HHmmss")),
                                 header_.CyNo, header_.CyDir);
}

void TLCYWeightGroupModel::SetCreateTime(const QDateTime& value) {
    header_.CreateTime = value;
    UpdateName();
}

void TLCYWeightGroupModel::SetCyNo(const QString& value) {
    header_.CyNo = value;
    UpdateName();
}

void TLCYWeightGroupModel::SetCyDir(const QString& value) {
    header_.CyDir = value;
    UpdateName();
}

void TLCYWeightGroupModel::SetGroupName(const QString& value) {
    header_.GroupName = value;
    fileName_.clear();
}

void TLCYWeightGroupModel::SetFileName(const QString& fileName) {
    fileName_.clear();
    if (fileName != FileName())
        fileName_ = fileName;
}

QString TLCYWeightGroupModel::FileName() const {
    if (!fileName_.isEmpty())
        return fileName_;
    QString name = header_.GroupName;
    for (QChar& c : name) {
        switch (c.unicode()) {
        case u'"':
        case u'*':
        case u':':
        case u'<':
        case u'>':
        case u'?':
        case u'\\':
        case u'|':
        // Names may come from the shared database: a separator must not lead the file
        // out of the group folder.
        case u'/':
            c = u'_';
            break;
        default:
            break;
        }
    }
    // A name of the database may be longer than a file name can be (255 bytes): cut, with a
    // hash of the whole name so that two long names that begin alike keep two files.
    constexpr qsizetype kMaxStemBytes = 200;
    if (name.toUtf8().size() > kMaxStemBytes) {
        const QByteArray hash =
            QCryptographicHash::hash(header_.GroupName.toUtf8(), QCryptographicHash::Sha1)
                .toHex()
                .left(8);
        qsizetype keep = 0, bytes = 0;
        while (keep < name.size()) {
            const qsizetype len = name[keep].isHighSurrogate() && keep + 1 < name.size() ? 2 : 1;
            const qsizetype size = name.mid(keep, len).toUtf8().size();
            if (bytes + size > kMaxStemBytes)
                break;
            bytes += size;
            keep += len;
        }
        name = name.left(keep) + u'#' + QString::fromLatin1(hash);
    }
    return name + QStringLiteral(".xml");
}

QString TLCYWeightGroupModel::CsvFileName() const {
    QString name = FileName();
    name.chop(4);
    return name + QStringLiteral(".csv");
}

TLCYWeightRec TLCYWeightGroupModel::GetRecord(int index) const {
    if (index < 0 || index >= Count())
        throw std::out_of_range("TLCYWeightGroup::GetRecord");
    return records_[size_t(index)];
}

void TLCYWeightGroupModel::Assign(const TLCYGroupHeader& header,
                                  std::vector<TLCYWeightRec> records) {
    header_ = header;
    AssignRecords(std::move(records));
}

void TLCYWeightGroupModel::AssignRecords(std::vector<TLCYWeightRec> records) {
    recs_ = std::move(records);
    std::vector<Currency> nets;
    nets.reserve(recs_.size());
    for (TLCYWeightRec& r : recs_) {
        r.Group = this;
        nets.push_back(r.NetWeight());
    }
    index_.Assign(nets);
}

void TLCYWeightGroupModel::PushRecord(const TLCYWeightRec& rec) {
    // `rec` may be one of the records, gone once they move.
    const Currency net = rec.NetWeight();
    recs_.push_back(rec);
    recs_.back().Group = this;
    try {
        index_.Add(net);
    } catch (...) {
        recs_.pop_back();
        throw;
    }
}

void TLCYWeightGroupModel::PopRecord() {
    index_.Remove(recs_.back().NetWeight());
    recs_.pop_back();
}

void TLCYWeightGroupModel::SetLastNet(Currency net) {
    TLCYWeightRec& last = recs_.back();
    index_.Remove(last.NetWeight());
    last.GrossWeight = last.TubeWeight + net;
    index_.Add(last.NetWeight());
}

void TLCYWeightGroupModel::SwapRecords(std::vector<TLCYWeightRec>& records) {
    std::vector<TLCYWeightRec> mine;
    mine.swap(recs_);
    AssignRecords(std::move(records));
    records = std::move(mine);
}

int TLCYWeightGroupModel::CountInRange(Currency lo, Currency hi) const {
    return int(index_.CountInRange(lo, hi));
}

std::vector<int> TLCYWeightGroupModel::CountInBins(Currency first, Currency width,
                                                   size_t bins) const {
    std::vector<int> counts(bins, 0);
    if (index_.Exact()) {
        for (size_t i = 0; i < bins; ++i) {
            const Currency from = first + width.MulInt(int64_t(i));
            counts[i] = int(index_.CountInRange(from, from + width));
        }
        return counts;
    }
    for (const TLCYWeightRec& r : records_)
        ++counts[size_t((r.NetWeight() - first).Raw() / width.Raw())];
    return counts;
}

namespace {

// n / d rounded to the nearest integer, ties to even; d > 0.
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

// The statistics of net weights that `forEach` hands over as (net, how many) pairs; `count`
// is their total. The one computation behind the group's figures and the analysis of the
// shared table, so both round alike.
template <class ForEach>
void NetStatistics(int64_t count, const ForEach& forEach, TWeightStatistics& stats) {
    stats = TWeightStatistics();
    if (count <= 0)
        return;
    stats.MinNet = Currency::Max();
    stats.MaxNet = Currency::Min();
    // 128 bits hold the sum of any number of Currency values a group can have, and the
    // rounded mean lies between the smallest and the largest, so it fits Currency again.
    __int128 sum = 0;
    forEach([&](Currency net, int64_t n) {
        stats.MinNet = std::min(stats.MinNet, net);
        stats.MaxNet = std::max(stats.MaxNet, net);
        sum += __int128(net.Raw()) * n;
    });
    stats.AvgNet = Currency::FromRaw(int64_t(DivideHalfEven(sum, __int128(count))));
    // Each squared deviation is exact in 128 bits (a deviation stays below 2^64) and is
    // rounded to four decimals of g². Their sum goes into a long double: exact as long as it
    // stays below 2^64 (every group of real bobbins), a rounding in the last bits beyond.
    long double squares = 0;
    forEach([&](Currency net, int64_t n) {
        const __int128 d = __int128(net.Raw()) - stats.AvgNet.Raw();
        const unsigned __int128 m = static_cast<unsigned __int128>(d < 0 ? -d : d);
        const unsigned __int128 square = m * m; // below 2^128
        // Rounded half to even; a tie cannot occur, as no square ends in 5000.
        squares += static_cast<long double>((square + Currency::kScale / 2) / Currency::kScale) *
                   static_cast<long double>(n);
    });
    const double variance =
        double(squares / static_cast<long double>(Currency::kScale)) / double(count);
    // No deviation exceeds the range of Currency; only its very edge can round past it.
    stats.StdDevNet =
        Currency::FromDouble(std::sqrt(variance), TRounding::HalfEven).value_or(Currency::Max());
}

} // namespace

void TLCYWeightGroupModel::Statistics(TWeightStatistics& stats) const {
    if (index_.Statistics(stats))
        return;
    NetStatistics(
        int64_t(records_.size()),
        [this](const auto& take) {
            for (const TLCYWeightRec& r : records_)
                take(r.NetWeight(), 1);
        },
        stats);
}

Currency RoundedMean(Currency sum, int64_t count) {
    return Currency::FromRaw(int64_t(DivideHalfEven(__int128(sum.Raw()), __int128(count))));
}

TWeightStatistics CellStatistics(const std::vector<TGroupedWeight>& cells) {
    int64_t count = 0;
    for (const TGroupedWeight& c : cells)
        count += c.Count;
    TWeightStatistics stats;
    NetStatistics(
        count,
        [&cells](const auto& take) {
            for (const TGroupedWeight& c : cells)
                if (c.Count > 0)
                    take(c.Weight, c.Count);
        },
        stats);
    return stats;
}

std::optional<double> ProcessCapability(const TWeightStatistics& stats, Currency lo, Currency hi) {
    if (stats.StdDevNet <= Currency() || !(lo < hi))
        return std::nullopt;
    const double mean = stats.AvgNet.ToDouble();
    const double margin = std::min(hi.ToDouble() - mean, mean - lo.ToDouble());
    return margin / (3.0 * stats.StdDevNet.ToDouble());
}

namespace {
// Window bounds of nets in the index's exact range stay far inside Currency below this width.
constexpr int64_t kExactWidth = int64_t(1) << 61;
} // namespace

void TLCYWeightGroupModel::EvaluatePreFilter(TPreFilterResult& result, Currency width) const {
    result = TPreFilterResult();
    // A negative width would never let the window grow and walk past the cells.
    if (records_.empty() || width <= Currency())
        return;
    if (index_.Exact() && width.Raw() < kExactWidth) {
        index_.BestWindow(width, result.RangeMin, result.Count);
        result.RangeMax = result.RangeMin + width;
        ComputeWaste(result);
        return;
    }

    // Nets beyond any bobbin (a damaged file, say): the pass over all of them, with the same
    // wrap-around at the edges of Currency as ever.
    // The histogram: one cell per distinct net weight, ascending. Sorting a copy gives the
    // same cells as inserting each net at its binary-search position, without the quadratic
    // moves when most nets differ.
    std::vector<Currency> nets;
    nets.reserve(records_.size());
    for (const TLCYWeightRec& r : records_)
        nets.push_back(r.NetWeight());
    std::sort(nets.begin(), nets.end());
    std::vector<TGroupedWeight> cells;
    cells.reserve(nets.size());
    for (Currency net : nets) {
        if (!cells.empty() && cells.back().Weight == net)
            ++cells.back().Count;
        else
            cells.push_back(TGroupedWeight{net, 1});
    }

    // Slide a window of the width over the cells; ties go to the later, heavier window.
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

    ComputeWaste(result);
}

void TLCYWeightGroupModel::ComputeWaste(TPreFilterResult& result) const {
    result.Count = 0;
    result.WastedWeight = Currency();
    result.WastedPercent = 0;
    if (index_.Exact()) {
        Currency total;
        index_.Waste(result.RangeMin, result.RangeMax, result.Count, result.WastedWeight, total);
        if (total != Currency())
            result.WastedPercent = result.WastedWeight.ToDouble() / total.ToDouble() * 100.0;
        return;
    }
    Currency lightest = Currency::Max();
    Currency total;
    for (const TLCYWeightRec& r : records_) {
        const Currency net = r.NetWeight();
        if (net < result.RangeMin || !(net < result.RangeMax))
            continue;
        if (result.Count == 0) {
            lightest = net;
        } else if (net < lightest) {
            // Every bobbin so far now exceeds the new lightest one by the difference.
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
