#include "sorting/wl_weight_journal.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "sorting/wl_partition_rules_file.h"
#include "sorting/wl_weight_journal_file.h"
#include "sorting/wl_weight_partitions.h"
#include "weighing/lcy_weight_group.h"

#include <QFile>

TWeightRecSet::TWeightRecSet(const QString& fileName)
    : FileName(fileName), log_(TAppendLog::SideLogOf(fileName)) {
    LoadFromFile();
}

TWeightRecSet::~TWeightRecSet() {
    if (!loaded_)
        return;
    try {
        SaveToFile();
        log_.Remove();
    } catch (const EWeightPartition& e) {
        LogError(e.Message());
    } catch (const EAppendLog& e) {
        LogError(e.Message());
    }
}

QString TWeightRecSet::DefaultFileName() {
    return TAppConfig::ProgramConfigDir() + QStringLiteral("weights_rec.xml");
}

std::unique_ptr<TWeightRecSet> TWeightRecSet::Open(const QString& fileName, QString* error) {
    try {
        return std::make_unique<TWeightRecSet>(fileName);
    } catch (const EWeightPartition& e) {
        LogError(e.Message());
        *error = QStringLiteral("读入称重记录失败：%1").arg(e.Message());
    }
    return nullptr;
}

void TWeightRecSet::Grow() {
    // Capacity is the journal's own count of room; the storage itself grows geometrically,
    // so that a large journal is not copied whole every hundred records.
    if (Count() == capacity_)
        capacity_ += kCapacityStep;
}

int TWeightRecSet::AddRecord(const TWeightRec& rec) {
    Grow();
    records_.push_back(rec);
    return Count() - 1;
}

void TWeightRecSet::QueueOwed() {
    while (!owed_.empty()) {
        try {
            InsertIntoDB(owed_.front().Rec);
        } catch (const EAppError& e) {
            lastQueueError_ = e.Message();
            LogError(QStringLiteral("维络产品称重记录的数据库插入未能排队：%1").arg(e.Message()));
            return;
        }
        try {
            // A plain write is enough: a mark lost in a power cut only sends the row again.
            log_.Append(QueuedMarkXml(owed_.front().Seq), false);
        } catch (const EAppendLog& e) {
            LogError(e.Message());
        }
        owed_.erase(owed_.begin());
    }
}

int TWeightRecSet::AddAndInsert(const TWeightRec& rec) {
    // Durable first: a record that is not in the log is not added, so the operator may weigh
    // the bobbin again without a duplicate.
    QueueOwed();
    try {
        log_.Append(JournalRecordXml(rec));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    const int index = AddRecord(rec);
    modified_ = true;
    // The record and its insert go together: until the mark follows it in the log, a load
    // queues the insert again.
    owed_.push_back(TOwed{logRecords_++, rec});
    QueueOwed();
    if (log_.Size() > kCompactLogBytes) {
        try {
            SaveToFile();
        } catch (const EWeightPartition& e) {
            // The record is safe in the log; the fold is tried again at the next save.
            LogError(e.Message());
        }
    }
    return index;
}

namespace {

// The records of the complete file (none when it is missing) and what the side log continues.
std::vector<TWeightRec> ReadCompleteFile(const QString& path, TLogBase& base) {
    base = TLogBase::Absent();
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw EWeightPartition(QStringLiteral("%1：%2").arg(file.errorString(), path));
    const QByteArray data = file.readAll();
    base = TLogBase::Of(data);
    return ParseJournal(data, path);
}

// Each side log entry is one WEIGHT element, read as the file reads it, or the mark that the
// insert of the log's record number SEQ was queued.
struct TLogged {
    int Records = 0;                                  // records the log holds
    std::vector<std::pair<int, TWeightRec>> Unmarked; // those without marks, with their numbers
};

TLogged AppendLogged(std::vector<TWeightRec>& records, const std::vector<QByteArray>& entries,
                     const QString& logPath) {
    TLogged logged;
    auto& owed = logged.Unmarked;
    int& seq = logged.Records;
    for (const QByteArray& entry : entries) {
        if (entry.startsWith("<QUEUED ")) {
            if (const std::optional<int> queued = QueuedMarkSeq(entry))
                std::erase_if(owed, [&](const auto& o) { return o.first == *queued; });
            continue;
        }
        std::vector<TWeightRec> one = ParseJournal("<WEIGHTS>" + entry + "</WEIGHTS>", logPath);
        for (const TWeightRec& r : one)
            owed.emplace_back(seq++, r);
        records.insert(records.end(), one.begin(), one.end());
    }
    return logged;
}

} // namespace

std::vector<TWeightRec> TWeightRecSet::ReadRecords(const QString& fileName) {
    TLogBase base;
    std::vector<TWeightRec> records = ReadCompleteFile(fileName, base);
    const QString logPath = TAppendLog::SideLogOf(fileName);
    try {
        AppendLogged(records, TAppendLog::Read(logPath, base).Entries, logPath);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    return records;
}

void TWeightRecSet::LoadFromFile() {
    loaded_ = false;
    records_.clear();
    capacity_ = kCapacityStep;
    TLogBase base;
    std::vector<TWeightRec> records = ReadCompleteFile(FileName, base);
    std::vector<QByteArray> entries;
    try {
        entries = log_.Open(base, true);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    TLogged logged = AppendLogged(records, entries, log_.Path());
    capacity_ =
        kCapacityStep * std::max(1, int((records.size() + kCapacityStep - 1) / kCapacityStep));
    records_ = std::move(records);
    loaded_ = true;
    modified_ = false;
    owed_.clear();
    for (auto& [seq, rec] : logged.Unmarked)
        owed_.push_back(TOwed{seq, std::move(rec)});
    logRecords_ = logged.Records;
    const size_t requeue = owed_.size();
    QueueOwed();
    if (requeue > owed_.size())
        LogInfo(QStringLiteral("维络产品称重记录：%1条记录的数据库插入在中断后重新排队（可能重复）")
                    .arg(requeue - owed_.size()));
    if (!entries.empty() && owed_.empty())
        SaveToFile(); // what a crash left in the log goes into the file now
}

QByteArray TWeightRecSet::ToXml() const {
    return JournalXml(records_);
}

void TWeightRecSet::SaveToFile() {
    // The inserts still owed are queued first: once the log starts afresh nothing says which
    // they were.
    QueueOwed();
    if (!owed_.empty())
        throw EWeightPartition(
            QStringLiteral("维络产品称重记录的数据库插入未能排队，记录文件暂不整理：%1")
                .arg(FileName));
    const QByteArray data = ToXml();
    WritePartitionFile(FileName, data);
    try {
        log_.Restart(TLogBase::Of(data));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    modified_ = false;
    logRecords_ = 0;
}

void TWeightRecSet::InsertIntoDB(const TWeightRec& rec) {
    const TWLWeightPartitionRule* rule = WeightPartitionRules().FindRule(rec.RuleName, false);
    if (!rule)
        return;
    const bool classA = rec.CyClass == QStringLiteral("A");
    QueueWeightRecInsert(TWeightRecRow{rule->GetCyNo(classA), rule->GetCyDir(classA),
                                       rec.ProductDate, rec.ProductMachine, rec.GrossW, rec.TareW,
                                       rec.Weighter, rec.WeighingTime});
}

