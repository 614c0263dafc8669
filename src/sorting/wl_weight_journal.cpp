#include "sorting/wl_weight_journal.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "config/error_words.h"
#include "config/log_writer.h"
#include "data/weight_rec_insert.h"
#include "sorting/wl_partition_rules_file.h"
#include "sorting/wl_weight_journal_file.h"
#include "sorting/wl_weight_partitions.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <utility>

TWeightRecSet::TWeightRecSet(const QString& fileName)
    : FileName(fileName), journal_(TAppendLog::SideLogOf(fileName),
                                   QStringLiteral("维络产品称重记录的数据库插入未能排队：")) {
    RemovePartitionWriteLeftovers(fileName);
    LoadFromFile();
}

TWeightRecSet::~TWeightRecSet() {
    FinishStores();
    if (!loaded_)
        return;
    try {
        SaveToFile();
        journal_.Log().Remove();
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
    FinishStores();
    return Push(rec);
}

int TWeightRecSet::Push(const TWeightRec& rec) {
    Grow();
    if (disk_->Items.size() == records_.size())
        disk_->Items.push_back(JournalRecordXml(rec));
    records_.push_back(rec);
    return Count() - 1;
}

void TWeightRecSet::FormatItems() {
    std::vector<QByteArray>& items = disk_->Items;
    items.clear();
    items.reserve(records_.size());
    for (const TWeightRec& r : records_)
        items.push_back(JournalRecordXml(r));
}

TBobbinJob TWeightRecSet::BobbinJob(const TWeightRec& rec, TAfterRecord after) {
    const int planned = Count() + int(storing_.size()); // its index if those before are stored
    if (storing_.empty())
        disk_->Lost = 0; // the storage thread does not read it now
    auto storing = std::make_shared<TStoring>();
    storing->Rec = rec;
    const QString time = FormatDateTime(rec.WeighingTime);
    storing->Time = time;
    storing->After = std::move(after.Join);
    storing_.push_back(storing);
    TLogged logged = Logged(rec);
    TBobbinJob job;
    TRunRecord run;
    run.Planned = planned;
    run.Entry = std::move(logged.Entry);
    run.Row = std::move(logged.Row);
    run.Item = JournalRecordXml(rec);
    run.Lost = [storing](const QString& error) {
        storing->Stored.RecordError = error;
        *storing->Result = error;
        throw EWeightPartition(error);
    };
    job.Store = journal_.Counted([journal = &journal_, disk = disk_, storing, run = std::move(run),
                                  time, file = FileName, write = std::move(after.Write)] {
        auto [stored, fold] = StoreRunRecord(*journal, *disk, run, kCompactLogBytes);
        if (fold)
            CompactHere(*journal, disk->Items, file);
        if (write) {
            try {
                stored.Count = write(TJournalPlace{stored.Index, time});
            } catch (const EAppError& e) {
                stored.CountError = e.Message();
            }
        }
        storing->Stored = stored;
        *storing->Result = QString();
        return stored;
    });
    job.Join = [storing, self = std::weak_ptr(self_)](TStoredBobbin& stored) {
        if (const auto journal = self.lock())
            (*journal)->JoinStored(storing.get());
        stored = storing->Stored; // with what its joining added
    };
    job.Owner = this;
    return job;
}

void TWeightRecSet::CompactHere(TRecordJournal& journal, const std::vector<QByteArray>& items,
                                const QString& fileName) {
    // Everything is safe in the log meanwhile; the fold is tried again with a later record.
    try {
        if (!journal.Settle())
            return;
        const QByteArray data = JournalXml(items);
        journal.Log().MarkFold(TLogBase::Of(data));
        WritePartitionFile(fileName, data);
        journal.Restart(TLogBase::Of(data));
    } catch (const EAppError& e) {
        LogError(e.Message());
    }
}

int TWeightRecSet::AddAndInsert(const TWeightRec& rec) {
    FinishStores();
    // Durable first: a record that is not in the log is not added, so the operator may weigh
    // the bobbin again without a duplicate.
    try {
        const TLogged logged = Logged(rec);
        journal_.AppendRecord(logged.Entry, logged.Row);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    return Added(rec);
}

void TWeightRecSet::StoreLater(const TWeightRec& rec, QObject* context,
                               std::function<void(int, const QString&)> done) {
    auto storing = std::make_shared<TStoring>();
    storing->Rec = rec;
    storing_.push_back(storing);
    TLogged logged = Logged(rec);
    journal_.StoreRecordLater(
        std::move(logged.Entry), std::move(logged.Row), storing->Result, context,
        [storing, self = std::weak_ptr(self_), done = std::move(done)](const QString& error) {
            const auto journal = self.lock();
            if (!journal)
                return; // the record is in the side log, read at the next load
            (*journal)->JoinStored(storing.get());
            done(storing->Index, error);
        });
}

void TWeightRecSet::JoinStored(const void* last) {
    // Joined already (FinishStores): those after it may still be running.
    if (last && std::none_of(storing_.begin(), storing_.end(),
                             [last](const auto& s) { return s.get() == last; }))
        return;
    while (!storing_.empty()) {
        const std::shared_ptr<TStoring> s = storing_.front();
        storing_.pop_front();
        if ((*s->Result)->isEmpty()) {
            // Its element is in disk_ already.
            Grow();
            records_.push_back(s->Rec);
            s->Index = Count() - 1;
            modified_ = true;
        }
        if (const auto after = std::exchange(s->After, nullptr))
            after(s->Stored, TJournalPlace{s->Stored.Index, s->Time});
        if (s.get() == last)
            break;
    }
}

void TWeightRecSet::FinishStores() {
    if (storing_.empty())
        return;
    journal_.WaitIdle();
    JoinStored(nullptr);
}

int TWeightRecSet::Store(const TWeightRec& rec) {
    FinishStores();
    try {
        const TLogged logged = Logged(rec);
        journal_.StoreRecord(logged.Entry, logged.Row);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    return Added(rec);
}

TWeightRecSet::TLogged TWeightRecSet::Logged(const TWeightRec& rec) const {
    TWeightRec logged = rec;
    if (const std::optional<TWeightRecRow> row = RowOf(rec))
        logged.RowLot = TRowLot{row->CyNo, row->CyDir};
    TLogged out{JournalLogEntryXml(logged), std::nullopt};
    // The row as a load reads it back from the entry.
    try {
        const std::vector<TWeightRec> back =
            ParseJournal("<WEIGHTS>" + out.Entry + "</WEIGHTS>", FileName);
        out.Row = RowOf(back.size() == 1 ? back.front() : logged);
    } catch (const EWeightPartition&) {
        out.Row = RowOf(logged); // not met: the element is written just above
    }
    return out;
}

int TWeightRecSet::Added(const TWeightRec& rec) {
    const int index = Push(rec);
    modified_ = true;
    // Folded when no store is in flight: the size would wait for it.
    if (storing_.empty() && journal_.Log().Size() > kCompactLogBytes) {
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
    if (!file.open(QIODevice::ReadOnly)) {
        const int err = errno;
        throw EWeightPartition(QStringLiteral("%1：%2").arg(OperatorFileError(file, err), path));
    }
    const QByteArray data = file.readAll();
    base = TLogBase::Of(data);
    return ParseJournal(data, path);
}

// Each side log entry is one WEIGHT element, read as the file reads it, or the mark that the
// insert of the log's record number SEQ was queued.
TRecordJournal::TReplay AppendLogged(std::vector<TWeightRec>& records,
                                     const std::vector<QByteArray>& entries, const QString& logPath,
                                     bool withRows) {
    TRecordJournal::TReplay replay;
    for (const QByteArray& entry : entries) {
        if (entry.startsWith("<QUEUED ")) {
            if (const std::optional<int> queued = QueuedMarkSeq(entry))
                replay.Mark(*queued);
            continue;
        }
        std::vector<TWeightRec> one = ParseJournal("<WEIGHTS>" + entry + "</WEIGHTS>", logPath);
        for (const TWeightRec& r : one)
            replay.Record(withRows ? TWeightRecSet::RowOf(r) : std::nullopt);
        records.insert(records.end(), one.begin(), one.end());
    }
    return replay;
}

// Every date of records[from, to) that did not read goes to the log with the file, the
// record's number in the journal and the text kept.
void ReportUnreadDates(const std::vector<TWeightRec>& records, size_t from, size_t to,
                       const QString& path) {
    for (size_t i = from; i < to; ++i) {
        const TWeightRec& r = records[i];
        auto report = [&](const QString& what, const QString& text) {
            LogError(
                QStringLiteral("称重记录第%1条的%2“%3”不能读出，按原文保留，不发送到数据库：%4")
                    .arg(i + 1)
                    .arg(what, text, path));
        };
        if (!r.ProductDate.isValid())
            report(QStringLiteral("生产日期PRODUCT_DATE"), r.ProductDateAsRead);
        if (!r.WeighingTime.isValid())
            report(QStringLiteral("称重时间WEIGHTING_TIME"), r.WeighingTimeAsRead);
    }
}

} // namespace

std::vector<TWeightRec> TWeightRecSet::ReadRecords(const QString& fileName) {
    TLogBase base;
    std::vector<TWeightRec> records = ReadCompleteFile(fileName, base);
    const QString logPath = TAppendLog::SideLogOf(fileName);
    try {
        AppendLogged(records, TAppendLog::Read(logPath, base).Entries, logPath, false);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    return records;
}

void TWeightRecSet::LoadFromFile() {
    FinishStores();
    loaded_ = false;
    records_.clear();
    disk_->Items.clear();
    capacity_ = kCapacityStep;
    TLogBase base;
    std::vector<TWeightRec> records = ReadCompleteFile(FileName, base);
    const size_t inFile = records.size();
    std::vector<QByteArray> entries;
    try {
        entries = journal_.Log().Open(base, true);
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    TRecordJournal::TReplay replay = AppendLogged(records, entries, journal_.Log().Path(), true);
    ReportUnreadDates(records, 0, inFile, FileName);
    ReportUnreadDates(records, inFile, records.size(), journal_.Log().Path());
    capacity_ =
        kCapacityStep * std::max(1, int((records.size() + kCapacityStep - 1) / kCapacityStep));
    records_ = std::move(records);
    FormatItems();
    loaded_ = true;
    modified_ = false;
    journal_.Adopt(std::move(replay), base);
    if (const int requeued = journal_.QueueOwed())
        LogInfo(QStringLiteral("维络产品称重记录：%1条记录的数据库插入在中断后重新排队（可能重复）")
                    .arg(requeued));
    if (!entries.empty() && journal_.Owed() == 0)
        SaveToFile(); // what a crash left in the log goes into the file now
}

QByteArray TWeightRecSet::ToXml() const {
    return JournalXml(records_);
}

void TWeightRecSet::SaveToFile() {
    FinishStores();
    // The inserts still owed are queued first: once the log starts afresh nothing says which
    // they were.
    if (!journal_.Settle())
        throw EWeightPartition(
            QStringLiteral("维络产品称重记录的数据库插入未能排队，记录文件暂不整理：%1")
                .arg(FileName));
    const bool formatted = disk_->Items.size() == records_.size();
    const QByteArray data = formatted ? JournalXml(disk_->Items) : ToXml();
    try {
        journal_.Log().MarkFold(TLogBase::Of(data));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    WritePartitionFile(FileName, data);
    try {
        journal_.Restart(TLogBase::Of(data));
    } catch (const EAppendLog& e) {
        throw EWeightPartition(e.Message());
    }
    modified_ = false;
    if (!formatted)
        FormatItems();
}

std::optional<TWeightRecRow> TWeightRecSet::RowOf(const TWeightRec& rec) {
    if (!rec.ProductDate.isValid() || !rec.WeighingTime.isValid())
        return std::nullopt;
    if (rec.RowLot)
        return TWeightRecRow{rec.RowLot->CyNo,   rec.RowLot->CyDir, rec.ProductDate,
                             rec.ProductMachine, rec.GrossW,        rec.TareW,
                             rec.Weighter,       rec.WeighingTime};
    const TWLWeightPartitionRule* rule = WeightPartitionRules().FindRule(rec.RuleName, false);
    if (!rule)
        return std::nullopt;
    const bool classA = rec.CyClass == QStringLiteral("A");
    return TWeightRecRow{rule->GetCyNo(classA),
                         rule->GetCyDir(classA),
                         rec.ProductDate,
                         rec.ProductMachine,
                         rec.GrossW,
                         rec.TareW,
                         rec.Weighter,
                         rec.WeighingTime};
}

void TWeightRecSet::InsertIntoDB(const TWeightRec& rec) {
    if (const auto row = RowOf(rec))
        QueueWeightRecInsert(*row);
}
