#include "sorting/wl_weight_partitions.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/error_words.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "data/dm.h"
#include "data/record_storage.h"
#include "platform/app_error.h"
#include "sorting/wl_partition_rules_db.h"
#include "sorting/wl_partition_rules_file.h"
#include "sorting/wl_weight_journal.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>

#include <utility>

TWLWeightPartitionRules::TWLWeightPartitionRules(const QString& fileName)
    : FileName(fileName), countLog_(TAppendLog::SideLogOf(fileName)) {}

void TWLWeightPartitionRules::DeleteRule(TWLWeightPartitionRule* rule) {
    DeleteFromDB(*rule);
    Remove(rule);
}

QString TWLWeightPartitionRules::TakeLoadErrorReport() {
    return std::exchange(unreportedLoadError_, QString());
}

void TWLWeightPartitionRules::FlushCounts() {
    if (countsPosted_ > 0)
        RecordStorage().Flush();
}

void TWLWeightPartitionRules::LoadFromFile() {
    FlushCounts();
    ++countsGen_;
    onTheirWay_.clear();
    countLogBytes_ = 0;
    RemovePartitionWriteLeftovers(FileName);
    unreportedLoadError_.clear();
    Clear();
    loadFailed_ = false;
    inStep_ = false;
    counted_.reset();
    placeInLog_ = false;
    countLog_.Close();
    QFile file(FileName);
    if (!file.exists()) {
        OpenCountLog(TLogBase::Absent());
        return;
    }
    try {
        if (!file.open(QIODevice::ReadOnly)) {
            const int err = errno;
            throw EWeightPartition(
                QStringLiteral("%1：%2").arg(OperatorFileError(file, err), FileName));
        }
        const QByteArray data = file.readAll();
        Replace(ParseRulesXml(data, FileName));
        OpenCountLog(TLogBase::Of(data));
    } catch (const EWeightPartition&) {
        Clear();
        loadFailed_ = true;
        throw;
    }
}

void TWLWeightPartitionRules::OpenCountLog(const TLogBase& base) {
    std::vector<QByteArray> entries;
    try {
        entries = countLog_.Open(base);
    } catch (const EAppendLog& e) {
        // A log that does not read is set aside, never overwritten: the counters fall back to
        // the file's, and what it held can still be looked at.
        const QString aside = SetFileAside(countLog_.Path());
        if (aside.isEmpty())
            throw EWeightPartition(e.Message());
        LogError(QStringLiteral("%1，已移至%2").arg(e.Message(), aside));
        try {
            entries = countLog_.Open(base);
        } catch (const EAppendLog& again) {
            throw EWeightPartition(again.Message());
        }
    }
    counted_ = ApplyRuleCountsEntries(*this, entries);
    inStep_ = true;
    if (counted_) {
        // A killed program leaves its unsynced entries to be read; they are made to stay.
        try {
            countLog_.Sync();
            placeInLog_ = true;
        } catch (const EAppendLog& e) {
            LogError(e.Message());
        }
    }
}

void TWLWeightPartitionRules::WritePlace() {
    placeInLog_ = false;
    if (!counted_)
        return;
    try {
        countLog_.Append(CountedPlaceEntry(*counted_));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    placeInLog_ = true;
}

void TWLWeightPartitionRules::WriteCounts(const TWLWeightPartitionRule* rule, bool isClassA) {
    FlushCounts();
    if (!inStep_ || !countLog_.IsOpen()) {
        SaveToFile();
        return;
    }
    try {
        countLog_.Append(RuleCountsEntry(*rule, isClassA));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    if (countLog_.Size() > kCompactLogBytes) {
        try {
            SaveToFile();
        } catch (const EWeightPartition& e) {
            LogError(e.Message()); // the counters are safe in the log; folded later
        }
    }
}

int32_t TWLWeightPartitionRules::CountBobbin(TWLWeightPartitionRule* rule, int index,
                                             bool isClassA) {
    const int32_t n = rule->IncCount(index, isClassA);
    try {
        WriteCounts(rule, isClassA);
    } catch (...) {
        TWeightRangePair& p = rule->RangePairs[size_t(index)];
        --(isClassA ? p.RangeA : p.RangeB).Count;
        throw;
    }
    return n;
}

void TWLWeightPartitionRules::CountBobbinLater(
    TWLWeightPartitionRule* rule, int index, bool isClassA,
    const std::optional<TJournalPlace>& place, QObject* context,
    std::function<void(int32_t count, const QString& error)> done) {
    if (!inStep_ || !countLog_.IsOpen()) {
        // The file is written whole: rare, and done here.
        int32_t n = -1;
        QString error;
        try {
            n = CountBobbin(rule, index, isClassA);
            if (place) {
                counted_ = place;
                WritePlace();
            }
        } catch (const EAppError& e) {
            error = e.Message();
        }
        done(n, error);
        return;
    }
    const int32_t n = rule->IncCount(index, isClassA);
    const QByteArray entry = RuleCountsEntry(*rule, isClassA, place);
    // Without a durable place in the log, nothing would tell a load which bobbins a lost
    // entry had counted: such an entry is synced.
    const bool sync = !place || !placeInLog_;
    if (place) {
        counted_ = place;
        placeInLog_ = true;
    }
    ++countsPosted_;
    RecordStorage().Post(
        [this, entry, sync] {
            try {
                countLog_.Append(entry, sync);
            } catch (const EAppendLog& e) {
                throw EWeightPartition(e.Message());
            }
        },
        context,
        [this, ruleName = rule->RuleName, index, isClassA, n, sync,
         done = std::move(done)](const QString& error) {
            --countsPosted_;
            if (!error.isEmpty()) {
                if (TWLWeightPartitionRule* r = FindRule(ruleName, false)) {
                    TWeightRangePair& p = r->RangePairs[size_t(index)];
                    --(isClassA ? p.RangeA : p.RangeB).Count;
                }
                if (sync)
                    placeInLog_ = false;
                done(-1, error);
                return;
            }
            if (countsPosted_ == 0 && countLog_.Size() > kCompactLogBytes) {
                try {
                    SaveToFile();
                } catch (const EWeightPartition& e) {
                    LogError(e.Message()); // the counters are safe in the log; folded later
                }
            }
            done(n, QString());
        });
}

namespace {

QString BandKey(const QString& rule, bool isClassA, int band) {
    return QStringLiteral("%1/%2/%3")
        .arg(rule, isClassA ? QStringLiteral("A") : QStringLiteral("B"))
        .arg(band);
}

} // namespace

TAfterRecord TWLWeightPartitionRules::CountPart(TWLWeightPartitionRule* rule, int index,
                                                bool isClassA, bool withPlace) {
    TAfterRecord part;
    const QString name = rule->RuleName;
    if (!inStep_ || !countLog_.IsOpen()) {
        // The file is written whole: rare, and done at the join.
        part.Join = [this, name, index, isClassA, withPlace](TStoredBobbin& stored,
                                                             const TJournalPlace& place) {
            if (!stored.RecordError.isEmpty())
                return;
            TWLWeightPartitionRule* r = FindRule(name, false);
            if (!r || index >= r->RangeCount)
                return;
            try {
                stored.Count = CountBobbin(r, index, isClassA);
                if (withPlace) {
                    counted_ = place;
                    WritePlace();
                }
            } catch (const EAppError& e) {
                stored.CountError = e.Message();
            }
        };
        return part;
    }
    if (countsPosted_ == 0) {
        onTheirWay_.clear();
        countsLost_ = std::make_shared<std::map<QString, int32_t>>();
    }
    std::vector<int32_t> counts;
    for (int i = 0; i < rule->RangeCount; ++i)
        counts.push_back(rule->GetCount(i, isClassA) + onTheirWay_[BandKey(name, isClassA, i)]);
    ++counts[size_t(index)];
    ++onTheirWay_[BandKey(name, isClassA, index)];
    // Without a durable place in the log, nothing would tell a load which bobbins a lost
    // entry had counted: such an entry is synced.
    const bool sync = !withPlace || !placeInLog_;
    if (withPlace)
        placeInLog_ = true;
    ++countsPosted_;
    part.Write = [log = &countLog_, name, isClassA, index, counts, sync, withPlace,
                  lost = countsLost_](const TJournalPlace& place) {
        std::vector<int32_t> now = counts;
        for (size_t i = 0; i < now.size(); ++i)
            now[i] -= (*lost)[BandKey(name, isClassA, int(i))];
        try {
            log->Append(RuleCountsEntry(name, isClassA, now,
                                        withPlace ? std::optional(place) : std::nullopt),
                        sync);
        } catch (const EAppendLog& e) {
            ++(*lost)[BandKey(name, isClassA, index)];
            throw EWeightPartition(e.Message());
        }
        return now[size_t(index)];
    };
    part.Join = [this, name, index, isClassA, sync, withPlace, gen = countsGen_,
                 bytes = RuleCountsEntry(name, isClassA, counts, std::nullopt).size() +
                         64](TStoredBobbin& stored, const TJournalPlace& place) {
        --countsPosted_;
        if (gen != countsGen_)
            return;
        --onTheirWay_[BandKey(name, isClassA, index)];
        const bool counted = stored.RecordError.isEmpty() && stored.CountError.isEmpty();
        if (!counted) {
            if (sync && stored.RecordError.isEmpty())
                placeInLog_ = false;
            return;
        }
        if (TWLWeightPartitionRule* r = FindRule(name, false); r && index < r->RangeCount) {
            TWeightRangePair& p = r->RangePairs[size_t(index)];
            (isClassA ? p.RangeA : p.RangeB).Count = stored.Count;
        }
        if (withPlace)
            counted_ = place;
        countLogBytes_ += bytes;
        if (countsPosted_ == 0 && countLogBytes_ > kCompactLogBytes)
            CompactLater();
    };
    return part;
}

void TWLWeightPartitionRules::CompactLater() {
    const QByteArray data = ToXml();
    countLogBytes_ = 0;
    ++countsPosted_;
    RecordStorage().Post(
        [this, data, place = counted_] {
            try {
                WritePartitionFile(FileName, data);
                countLog_.Restart(TLogBase::Of(data));
                if (place)
                    countLog_.Append(CountedPlaceEntry(*place));
            } catch (const EAppError& e) {
                LogError(e.Message()); // the counters are safe in the log; folded later
            }
        },
        QCoreApplication::instance(), [this](const QString&) { --countsPosted_; });
}

namespace {

TJournalPlace PlaceOf(const TWeightRecSet& journal, int index) {
    if (index < 0)
        return TJournalPlace{-1, QString()};
    return TJournalPlace{index, FormatDateTime(journal.Records(index).WeighingTime)};
}

} // namespace

int TWLWeightPartitionRules::CatchUpCounts(const TWeightRecSet& journal) {
    FlushCounts();
    if (loadFailed_)
        return 0;
    const int last = journal.Count() - 1;
    const TJournalPlace end = PlaceOf(journal, last);
    int from = last + 1; // nothing to count
    if (counted_) {
        const int at = counted_->Index;
        if (at <= last && PlaceOf(journal, at) == *counted_)
            from = at + 1;
        else
            LogError(QStringLiteral("分组计数所记的称重记录（第%1条，%2）不在称重记录文件中，"
                                    "从称重记录文件的末尾接着计数：%3")
                         .arg(at + 1)
                         .arg(counted_->Time, journal.FileName));
    }
    if (from > last && counted_ == end && placeInLog_)
        return 0;

    // Counted on a copy of the counters first, so that a failed write leaves them as they were.
    struct TChanged {
        TWLWeightPartitionRule* Rule;
        bool IsClassA;
        std::vector<int32_t> Before;
    };
    std::vector<TChanged> changed;
    int counted = 0;
    for (int i = from; i <= last; ++i) {
        const TWeightRec& rec = journal.Records(i);
        TWLWeightPartitionRule* rule = FindRule(rec.RuleName, false);
        const bool a = rec.CyClass == QStringLiteral("A");
        int band = -1;
        if (!rule || !rule->FindRange(a, rec.GrossW, band))
            continue;
        if (std::none_of(changed.begin(), changed.end(),
                         [&](const TChanged& c) { return c.Rule == rule && c.IsClassA == a; })) {
            std::vector<int32_t> before;
            for (int k = 0; k < rule->RangeCount; ++k)
                before.push_back(rule->GetCount(k, a));
            changed.push_back({rule, a, std::move(before)});
        }
        rule->IncCount(band, a);
        ++counted;
    }
    const std::optional<TJournalPlace> was = counted_;
    const bool wasInLog = placeInLog_;
    counted_ = end;
    try {
        if (!inStep_ || !countLog_.IsOpen()) {
            SaveToFile();
        } else {
            try {
                for (const TChanged& c : changed)
                    countLog_.Append(RuleCountsEntry(*c.Rule, c.IsClassA, end), false);
            } catch (const EAppendLog& e) {
                throw EWeightPartition(e.Message());
            }
            WritePlace();
        }
    } catch (...) {
        for (const TChanged& c : changed)
            for (int k = 0; k < c.Rule->RangeCount; ++k) {
                TWeightRangePair& p = c.Rule->RangePairs[size_t(k)];
                (c.IsClassA ? p.RangeA : p.RangeB).Count = c.Before[size_t(k)];
            }
        counted_ = was;
        placeInLog_ = wasInLog;
        throw;
    }
    if (counted > 0)
        LogInfo(QStringLiteral("按称重记录补计了%1个筒的分组计数").arg(counted));
    return counted;
}

void TWLWeightPartitionRules::ResetCounts(TWLWeightPartitionRule* rule, bool isClassA) {
    FlushCounts();
    ++countsGen_;
    onTheirWay_.clear();
    std::vector<int32_t> before;
    for (int i = 0; i < rule->RangeCount; ++i)
        before.push_back(rule->GetCount(i, isClassA));
    rule->ResetCounts(isClassA);
    try {
        WriteCounts(rule, isClassA);
    } catch (...) {
        for (int i = 0; i < rule->RangeCount; ++i) {
            TWeightRangePair& p = rule->RangePairs[size_t(i)];
            (isClassA ? p.RangeA : p.RangeB).Count = before[size_t(i)];
        }
        throw;
    }
}

void TWLWeightPartitionRules::DeleteAndSave(TWLWeightPartitionRule* rule) {
    const int i = IndexOf(rule);
    if (i < 0)
        return;
    std::unique_ptr<TWLWeightPartitionRule> owned = Take(i);
    try {
        SaveToFile();
    } catch (...) {
        Insert(i, std::move(owned));
        throw;
    }
    DeleteFromDB(*owned);
}

QByteArray TWLWeightPartitionRules::ToXml() const {
    return RulesXml(*this);
}

void TWLWeightPartitionRules::SaveToFile() {
    FlushCounts();
    if (loadFailed_)
        throw EWeightPartition(
            QStringLiteral("分组规则文件没有读入成功，为了不丢失其中的规则，没有覆盖它：%1")
                .arg(FileName));
    const QByteArray data = ToXml();
    WritePartitionFile(FileName, data);
    countLog_.Restart(TLogBase::Of(data));
    inStep_ = true;
    try {
        WritePlace();
    } catch (const EWeightPartition& e) {
        LogError(e.Message()); // the file is written; the next counted bobbin names the place
    }
}

bool TWLWeightPartitionRules::LoadFromDB() {
    if (!fmDM().ConnectDatabasesOnNeed(false, false))
        return false;

    // Everything is read before the list changes, so a failing query leaves it as it was.
    const auto dbRules = ReadRulesFromDB(fmDM().AppDB());
    inStep_ = false; // the file learns of the downloaded rules when it is next written
    MergeDbRules(*this, dbRules);
    return true;
}

namespace {
std::unique_ptr<TWLWeightPartitionRules> gRules;
}

TWLWeightPartitionRules& WeightPartitionRules() {
    if (!gRules) {
        gRules = std::make_unique<TWLWeightPartitionRules>(TAppConfig::ProgramConfigDir() +
                                                           QStringLiteral("WPRules.xml"));
        try {
            gRules->LoadFromFile();
        } catch (const EWeightPartition& e) {
            LogError(e.Message());
            gRules->unreportedLoadError_ = QStringLiteral("读入分组规则失败：%1").arg(e.Message());
        }
    }
    return *gRules;
}

void FinalizeWeightPartitionRules() {
    // Counters changed by the weighing reach the file at program end; a file that did not
    // load is left as it is.
    if (gRules && !gRules->LoadFailed()) {
        try {
            gRules->SaveToFile();
            gRules->RemoveCountLog();
        } catch (const EWeightPartition& e) {
            LogError(e.Message());
        }
    }
    gRules.reset();
}
