#include "weighing/lcy_weight_group.h"

#include "config/date_time.h"
#include "config/log_writer.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

QString Weight1(Currency value) {
    return FormatCurrency(value, 1);
}

bool StorableWeight(Currency value) {
    // DECIMAL(12,1): up to 99 999 999 999.9 once rounded to the one decimal written.
    constexpr int64_t kLimit = 999'999'999'999'500; // raw units: 99 999 999 999.95 g
    return value.Raw() > -kLimit && value.Raw() < kLimit;
}

void WriteDataFile(const QString& path, const QByteArray& data) {
    if (int err = platform::WriteFileAtomically(path, data))
        throw EWeightGroup(
            QStringLiteral("写入文件失败：%1（%2）").arg(path, platform::SystemErrorText(err)));
}

TLCYWeightGroup::TLCYWeightGroup()
    : createTime_(Clock().Now()), self_(std::make_shared<TLCYWeightGroup*>(this)) {
    Clear();
}

TLCYWeightGroup::~TLCYWeightGroup() {
    try {
        FinishStores();
        CloseFiles();
    } catch (const EAppError& e) {
        // The side log stays and is replayed at the next load: nothing is lost.
        LogError(e.Message());
    }
}

void TLCYWeightGroup::Clear() {
    groupName_.clear();
    cyNo_.clear();
    cyDir_.clear();
    weights_.clear();
    itemXml_.clear();
    netWeightLowLimit_ = Currency();
    filterMinWeight_ = Currency();
    filterMaxWeight_ = Currency();
    nbOfFiltered_ = 0;
}

void TLCYWeightGroup::UpdateName() {
    fileName_.clear();
    groupName_ = QStringLiteral("W%1_%2_%3捻")
                     .arg(createTime_.toString(QStringLiteral("yyyyMMdd'T'HHmmss")), cyNo_, cyDir_);
}

void TLCYWeightGroup::SetCreateTime(const QDateTime& value) {
    createTime_ = value;
    UpdateName();
}

void TLCYWeightGroup::SetCyNo(const QString& value) {
    cyNo_ = value;
    UpdateName();
}

void TLCYWeightGroup::SetCyDir(const QString& value) {
    cyDir_ = value;
    UpdateName();
}

void TLCYWeightGroup::SetGroupName(const QString& value) {
    groupName_ = value;
    fileName_.clear();
}

void TLCYWeightGroup::SetFileName(const QString& fileName) {
    fileName_.clear();
    if (fileName != FileName())
        fileName_ = fileName;
}

QString TLCYWeightGroup::FileName() const {
    if (!fileName_.isEmpty())
        return fileName_;
    QString name = groupName_;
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
            QCryptographicHash::hash(groupName_.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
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

QString TLCYWeightGroup::CsvFileName() const {
    QString name = FileName();
    name.chop(4);
    return name + QStringLiteral(".csv");
}

TLCYWeightRec TLCYWeightGroup::GetRecord(int index) const {
    if (index < 0 || index >= Count())
        throw std::out_of_range("TLCYWeightGroup::GetRecord");
    return weights_[size_t(index)];
}

int TLCYWeightGroup::AddRecord(const TLCYWeightRec& rec) {
    return AddToLog(rec, false);
}

int TLCYWeightGroup::StoreRecord(const TLCYWeightRec& rec) {
    return AddToLog(rec, true);
}

void TLCYWeightGroup::StoreRecordLater(const TLCYWeightRec& rec, QObject* context,
                                       std::function<void(int, const QString&)> done) {
    auto storing = std::make_shared<TStoring>();
    storing->Rec = rec;
    storing->Rec.Group = this;
    // The log was opened for the store in flight; asking again would wait for it.
    if (storing_.empty())
        Journal();
    QByteArray entry = ItemXml(storing->Rec);
    storing->WithLast = lastChanged_ && !weights_.empty();
    if (storing->WithLast)
        entry.prepend(LastXml());
    lastChanged_ = false;
    storing_.push_back(storing);
    journal_->StoreRecordLater(
        std::move(entry), RowOf(storing->Rec), storing->Result, context,
        [storing, self = std::weak_ptr(self_), done = std::move(done)](const QString& error) {
            const auto group = self.lock();
            if (!group)
                return; // the record is in the group's side log, read at the next load
            (*group)->JoinStored();
            done(storing->Index, error);
        });
}

void TLCYWeightGroup::JoinStored() {
    while (!storing_.empty() && *storing_.front()->Result) {
        const std::shared_ptr<TStoring> s = storing_.front();
        storing_.pop_front();
        if (!(*s->Result)->isEmpty()) {
            if (s->WithLast)
                lastChanged_ = true;
            continue;
        }
        weights_.push_back(s->Rec);
        s->Index = Count() - 1;
    }
    if (storing_.empty()) // the log's size would wait for the store in flight
        CompactIfLarge();
}

void TLCYWeightGroup::FinishStores() {
    if (storing_.empty())
        return;
    journal_->WaitIdle();
    JoinStored();
}

int TLCYWeightGroup::AddToLog(const TLCYWeightRec& rec, bool oneSync) {
    FinishStores();
    TLCYWeightRec r = rec;
    r.Group = this;
    TrimItemXml();
    const QByteArray item = ItemXml(r);
    TRecordJournal& journal = Journal();
    QByteArray entry = item;
    if (lastChanged_ && !weights_.empty())
        entry.prepend(LastXml());
    // Durable first: a record that is not in the log is not added, so the operator may weigh
    // the bobbin again without a duplicate. A row that cannot be queued is kept owed.
    try {
        if (oneSync)
            journal.StoreRecord(entry, RowOf(r));
        else
            journal.AppendRecord(entry, RowOf(r));
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
    lastChanged_ = false;
    if (itemXml_.size() == weights_.size())
        itemXml_.push_back(item);
    weights_.push_back(r);
    CompactIfLarge();
    return Count() - 1;
}

void TLCYWeightGroup::UpdateLastNetWeight(int index, Currency net) {
    FinishStores();
    if (index < 0 || index >= Count())
        return;
    TLCYWeightRec& last = weights_.back();
    last.GrossWeight = last.TubeWeight + net;
    if (itemXml_.size() == weights_.size())
        itemXml_.pop_back();
    lastChanged_ = true;
}

void TLCYWeightGroup::DeleteLast() {
    FinishStores();
    if (weights_.empty())
        return;
    AppendEntry(QByteArrayLiteral("<DELETE_LAST/>\n"));
    weights_.pop_back();
    TrimItemXml();
    CompactIfLarge();
}

void TLCYWeightGroup::ClearRecords() {
    FinishStores();
    std::vector<TLCYWeightRec> records;
    records.swap(weights_);
    try {
        SaveToFile();
    } catch (...) {
        weights_.swap(records);
        throw;
    }
    TrimItemXml();
}

void TLCYWeightGroup::ChangeHeader(Currency minWeight, Currency maxWeight, int32_t filtered,
                                   bool sync) {
    const Currency oldMin = filterMinWeight_, oldMax = filterMaxWeight_;
    const int32_t oldFiltered = nbOfFiltered_;
    filterMinWeight_ = minWeight;
    filterMaxWeight_ = maxWeight;
    nbOfFiltered_ = filtered;
    try {
        AppendEntry(ProductXml(), sync);
    } catch (...) {
        filterMinWeight_ = oldMin;
        filterMaxWeight_ = oldMax;
        nbOfFiltered_ = oldFiltered;
        throw;
    }
    if (storing_.empty()) // else folded once the record in flight has joined
        CompactIfLarge();
}

void TLCYWeightGroup::SetFilterMinWeight(Currency value) {
    SetFilterWindow(value, filterMaxWeight_);
}

void TLCYWeightGroup::SetFilterMaxWeight(Currency value) {
    SetFilterWindow(filterMinWeight_, value);
}

void TLCYWeightGroup::SetFilterWindow(Currency minWeight, Currency maxWeight) {
    if (minWeight == filterMinWeight_ && maxWeight == filterMaxWeight_)
        return;
    // Neither the window nor its upload is synced: both follow from the records, and the
    // next move writes them again.
    ChangeHeader(minWeight, maxWeight, 0, false);
    UploadDefinition(true, false);
}

int32_t TLCYWeightGroup::SetNbOfFiltered(int32_t n) {
    if (n != nbOfFiltered_)
        ChangeHeader(filterMinWeight_, filterMaxWeight_, n, true); // picked: no record says it
    return nbOfFiltered_;
}

int TLCYWeightGroup::CountInRange(Currency lo, Currency hi) const {
    int n = 0;
    for (const TLCYWeightRec& r : weights_) {
        const Currency net = r.NetWeight();
        if (lo <= net && net < hi)
            ++n;
    }
    return n;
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

} // namespace

namespace {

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

void TLCYWeightGroup::Statistics(TWeightStatistics& stats) const {
    NetStatistics(
        int64_t(weights_.size()),
        [this](const auto& take) {
            for (const TLCYWeightRec& r : weights_)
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

void TLCYWeightGroup::EvaluatePreFilter(TPreFilterResult& result, Currency width) const {
    result = TPreFilterResult();
    // A negative width would never let the window grow and walk past the cells.
    if (weights_.empty() || width <= Currency())
        return;

    // The histogram: one cell per distinct net weight, ascending. Sorting a copy gives the
    // same cells as inserting each net at its binary-search position, without the quadratic
    // moves when most nets differ.
    std::vector<Currency> nets;
    nets.reserve(weights_.size());
    for (const TLCYWeightRec& r : weights_)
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

void TLCYWeightGroup::ComputeWaste(TPreFilterResult& result) const {
    result.Count = 0;
    result.WastedWeight = Currency();
    result.WastedPercent = 0;
    Currency lightest = Currency::Max();
    Currency total;
    for (const TLCYWeightRec& r : weights_) {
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

void TLCYWeightGroup::SaveAndUpload() {
    SaveToFile();
    UploadDefinition(true);
}
