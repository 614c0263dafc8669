#include "weighing/lcy_weight_group.h"

#include "config/log_writer.h"
#include "weighing/lcy_weight_group_db.h"
#include "weighing/lcy_weight_group_file.h"
#include "weighing/lcy_weight_groups.h"

#include <QFileInfo>

#include <algorithm>

TLCYWeightGroup::TLCYWeightGroup() : self_(std::make_shared<TLCYWeightGroup*>(this)) {}

TLCYWeightGroup::~TLCYWeightGroup() {
    try {
        FinishStores();
        CloseFiles();
    } catch (const EAppError& e) {
        // The side log stays and is replayed at the next load: nothing is lost.
        LogError(e.Message());
    }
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
    QByteArray entry = GroupItemXml(storing->Rec);
    TWeightRecRow row = RowOf(header_, ReadBackItem(entry, storing->Rec));
    storing->WithLast = lastChanged_ && !records_.empty();
    if (storing->WithLast)
        entry.prepend(GroupLastXml(records_.back()));
    lastChanged_ = false;
    storing_.push_back(storing);
    lastHanded_ = storing;
    journal_->StoreRecordLater(
        std::move(entry), std::move(row), storing->Result, context,
        [storing, self = std::weak_ptr(self_), done = std::move(done)](const QString& error) {
            const auto group = self.lock();
            if (!group)
                return; // the record is in the group's side log, read at the next load
            (*group)->JoinStored(storing.get());
            done(storing->Index, error);
        });
}

void TLCYWeightGroup::JoinStored(const void* last) {
    // Joined already (FinishStores): those after it may still be running.
    if (last && std::none_of(storing_.begin(), storing_.end(),
                             [last](const auto& s) { return s.get() == last; }))
        return;
    while (!storing_.empty()) {
        const std::shared_ptr<TStoring> s = storing_.front();
        storing_.pop_front();
        if (!(*s->Result)->isEmpty()) {
            if (s->WithLast)
                lastChanged_ = true;
        } else if (s->Filtered) {
            if (s->HeaderGen == headerGen_)
                header_.NbOfFiltered = s->Count;
            if (s->Compacted)
                diskBase_ = s->Compacted;
        } else {
            PushRecord(s->Rec);
            s->Index = Count() - 1;
            // A correction of this record reaches the disk with the next record, if that one
            // is stored; one of the record before rode with this one.
            lastChanged_ = s->Correction.has_value();
            if (s->Correction)
                SetLastNet(*s->Correction);
            if (s->Compacted)
                diskBase_ = s->Compacted;
        }
        if (s.get() == last)
            break;
    }
}

void TLCYWeightGroup::FinishStores() {
    if (storing_.empty())
        return;
    journal_->WaitIdle();
    JoinStored(nullptr);
}

TBobbinJob TLCYWeightGroup::RecordJob(const TLCYWeightRec& rec) {
    int planned = Count(); // its index once those on their way are stored
    for (const auto& s : storing_)
        if (!s->Filtered)
            ++planned;
    Journal();
    if (planned == Count())
        disk_->Lost = 0; // no record on its way: the storage thread does not read it now
    auto storing = std::make_shared<TStoring>();
    storing->Rec = rec;
    storing->Rec.Group = this;
    const QByteArray item = GroupItemXml(storing->Rec);
    TWeightRecRow row = RowOf(header_, ReadBackItem(item, storing->Rec));
    // The record before corrected: in memory (written with this entry), or still on its way
    // (written with it when that one was stored).
    QByteArray fix, fixedItem;
    std::shared_ptr<TStoring> carried;
    if (lastChanged_ && !records_.empty() && planned == Count()) {
        fix = GroupLastXml(records_.back());
        fixedItem = GroupItemXml(records_.back());
        storing->WithLast = true;
    } else if (lastHanded_ && lastHanded_->Correction && lastHanded_->Index < 0) {
        carried = lastHanded_;
        TLCYWeightRec fixed = carried->Rec;
        fixed.GrossWeight = fixed.TubeWeight + *carried->Correction;
        fix = GroupLastXml(fixed);
        fixedItem = GroupItemXml(fixed);
    }
    lastChanged_ = false;
    storing_.push_back(storing);
    lastHanded_ = storing;
    const QString path = SavePath();
    TBobbinJob job;
    TRunRecord run;
    run.Planned = planned;
    run.Row = std::move(row);
    run.Item = item;
    run.Lost = [storing](const QString& error) {
        *storing->Result = error;
        throw EWeightGroup(error);
    };
    job.Store = journal_->Counted([journal = journal_.get(), disk = disk_, storing, carried,
                                   run = std::move(run), fix, fixedItem, header = header_,
                                   path = path == diskPath_ ? path : QString()]() mutable {
        // A carried correction belongs to a record that is on the disk.
        const bool withFix = !fix.isEmpty() && (!carried || (*carried->Result)->isEmpty());
        run.Entry = withFix ? fix + run.Item : run.Item;
        if (withFix)
            run.BeforeItem = [&fixedItem](std::vector<QByteArray>& items, int index) {
                if (items.size() == size_t(index - 1))
                    items.push_back(fixedItem);
                else if (items.size() == size_t(index))
                    items.back() = fixedItem;
            };
        auto [stored, fold] = StoreRunRecord(*journal, *disk, run, kCompactLogBytes);
        if (!path.isEmpty() && fold)
            storing->Compacted = CompactHere(*journal, header, disk->Items, path);
        *storing->Result = QString();
        return stored;
    });
    job.Join = [storing, self = std::weak_ptr(self_)](TStoredBobbin&) {
        if (const auto group = self.lock())
            (*group)->JoinStored(storing.get());
    };
    job.Correct = [storing, self = std::weak_ptr(self_)](Currency net) {
        const auto group = self.lock();
        if (!group)
            return;
        if (storing->Index < 0)
            storing->Correction = net; // rides with the next record
        else if (storing->Index == (*group)->Count() - 1)
            (*group)->UpdateLastNetWeight(storing->Index, net);
    };
    job.Owner = this;
    return job;
}

std::optional<TLogBase> TLCYWeightGroup::CompactHere(TRecordJournal& journal,
                                                     const TLCYGroupHeader& header,
                                                     const std::vector<QByteArray>& items,
                                                     const QString& path) {
    // The rows still owed are queued first: once the log starts afresh nothing says which
    // they were. Everything is safe in the log meanwhile; the fold is tried again later.
    try {
        if (!journal.Settle())
            return std::nullopt;
        const QByteArray data = GroupFileXml(header, items);
        const TLogBase base = TLogBase::Of(data);
        journal.Log().MarkFold(base);
        WriteDataFile(path, data);
        journal.Restart(base);
        // Written here: the screen's next entry (its window, say) may come on the GUI thread.
        journal.Log().Begin();
        return base;
    } catch (const EAppError& e) {
        LogError(e.Message());
    }
    return std::nullopt;
}

TBobbinJob TLCYWeightGroup::FilteredBobbinJob() {
    Journal();
    auto storing = std::make_shared<TStoring>();
    storing->Filtered = true;
    storing->HeaderGen = headerGen_;
    int32_t ahead = 0;
    for (const auto& s : storing_)
        if (s->Filtered && s->HeaderGen == headerGen_)
            ++ahead;
    if (ahead == 0)
        countsLost_ = std::make_shared<int32_t>(0);
    QByteArray before;
    if (lastChanged_ && !records_.empty()) {
        before = GroupLastXml(records_.back());
        storing->WithLast = true;
    }
    lastChanged_ = false;
    bool recordsOnTheirWay = false;
    for (const auto& s : storing_)
        recordsOnTheirWay |= !s->Filtered;
    // The file is folded there from the records' elements when they are all at hand.
    const QString path = SavePath() == diskPath_ && !recordsOnTheirWay &&
                                 itemXml_.size() == records_.size() && !storing->WithLast
                             ? SavePath()
                             : QString();
    storing_.push_back(storing);
    TBobbinJob job;
    job.Store = journal_->Counted([journal = journal_.get(), header = header_, before,
                                   planned = header_.NbOfFiltered + ahead + 1, lost = countsLost_,
                                   storing, disk = disk_, path]() mutable {
        header.NbOfFiltered = planned - *lost;
        try {
            // Synced: no record says it.
            journal->Append(before + GroupProductXml(header), true);
        } catch (const EAppendLog& e) {
            ++*lost;
            *storing->Result = e.Message();
            throw EWeightGroup(e.Message());
        }
        storing->Count = header.NbOfFiltered;
        if (!path.isEmpty() && journal->Log().Size() > kCompactLogBytes)
            storing->Compacted = CompactHere(*journal, header, disk->Items, path);
        *storing->Result = QString();
        TStoredBobbin stored;
        stored.Count = header.NbOfFiltered;
        return stored;
    });
    job.Join = [storing, self = std::weak_ptr(self_)](TStoredBobbin&) {
        if (const auto group = self.lock())
            (*group)->JoinStored(storing.get());
    };
    return job;
}

int TLCYWeightGroup::AddToLog(const TLCYWeightRec& rec, bool oneSync) {
    FinishStores();
    TLCYWeightRec r = rec;
    r.Group = this;
    TrimItemXml();
    const QByteArray item = GroupItemXml(r);
    TRecordJournal& journal = Journal();
    QByteArray entry = item;
    if (lastChanged_ && !records_.empty())
        entry.prepend(GroupLastXml(records_.back()));
    // Durable first: a record that is not in the log is not added, so the operator may weigh
    // the bobbin again without a duplicate. A row that cannot be queued is kept owed.
    const TWeightRecRow row = RowOf(header_, ReadBackItem(item, r));
    try {
        if (oneSync)
            journal.StoreRecord(entry, row);
        else
            journal.AppendRecord(entry, row);
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
    lastChanged_ = false;
    if (itemXml_.size() == records_.size())
        itemXml_.push_back(item);
    PushRecord(r);
    CompactIfLarge();
    return Count() - 1;
}

void TLCYWeightGroup::UpdateLastNetWeight(int index, Currency net) {
    FinishStores();
    if (index < 0 || index >= Count())
        return;
    SetLastNet(net);
    if (itemXml_.size() == records_.size())
        itemXml_.pop_back();
    lastChanged_ = true;
}

void TLCYWeightGroup::UpdateLastStoredNetWeight(Currency net) {
    const std::shared_ptr<TStoring> last = lastHanded_;
    FinishStores();
    if (last && last->Index >= 0 && last->Index == Count() - 1)
        UpdateLastNetWeight(last->Index, net);
}

void TLCYWeightGroup::DeleteLast() {
    FinishStores();
    if (records_.empty())
        return;
    AppendEntry(GroupDeleteLastXml());
    PopRecord();
    TrimItemXml();
    CompactIfLarge();
}

void TLCYWeightGroup::ClearRecords() {
    FinishStores();
    std::vector<TLCYWeightRec> records;
    SwapRecords(records);
    try {
        SaveToFile();
    } catch (...) {
        SwapRecords(records);
        throw;
    }
    TrimItemXml();
}

void TLCYWeightGroup::DownloadRecords() {
    FinishStores();
    std::optional<std::vector<TLCYWeightRec>> records = FetchServerRecords(*this);
    if (!records)
        return;
    AssignRecords(std::move(*records));
    itemXml_.clear();
    SaveToFile();
}

void TLCYWeightGroup::ChangeHeader(Currency minWeight, Currency maxWeight, int32_t filtered,
                                   bool sync) {
    const Currency oldMin = header_.FilterMinWeight, oldMax = header_.FilterMaxWeight;
    const int32_t oldFiltered = header_.NbOfFiltered;
    ++headerGen_;
    header_.FilterMinWeight = minWeight;
    header_.FilterMaxWeight = maxWeight;
    header_.NbOfFiltered = filtered;
    try {
        AppendEntry(GroupProductXml(header_), sync);
    } catch (...) {
        header_.FilterMinWeight = oldMin;
        header_.FilterMaxWeight = oldMax;
        header_.NbOfFiltered = oldFiltered;
        throw;
    }
    if (storing_.empty()) // else folded once the record in flight has joined
        CompactIfLarge();
}

void TLCYWeightGroup::SetFilterMinWeight(Currency value) {
    SetFilterWindow(value, header_.FilterMaxWeight);
}

void TLCYWeightGroup::SetFilterMaxWeight(Currency value) {
    SetFilterWindow(header_.FilterMinWeight, value);
}

void TLCYWeightGroup::SetFilterWindow(Currency minWeight, Currency maxWeight) {
    if (minWeight == header_.FilterMinWeight && maxWeight == header_.FilterMaxWeight)
        return;
    // Neither the window nor its upload is synced: both follow from the records, and the
    // next move writes them again.
    ChangeHeader(minWeight, maxWeight, 0, false);
    UploadDefinition(*this, true, false);
}

int32_t TLCYWeightGroup::SetNbOfFiltered(int32_t n) {
    FinishStores(); // the counts in flight first: compared with the count they leave
    if (n != header_.NbOfFiltered)
        ChangeHeader(header_.FilterMinWeight, header_.FilterMaxWeight, n,
                     true); // picked: no record says it
    return header_.NbOfFiltered;
}

void TLCYWeightGroup::SaveAndUpload() {
    SaveToFile();
    UploadDefinition(*this, true);
}

void TLCYWeightGroup::TrimItemXml() {
    if (itemXml_.size() > records_.size())
        itemXml_.resize(records_.size());
}

QString TLCYWeightGroup::SavePath() const {
    return WeightDataFolder() + FileName();
}

QString TLCYWeightGroup::SideLogFile() const {
    return TAppendLog::SideLogOf(SavePath());
}

int TLCYWeightGroup::SideLogEntries() const {
    return journal_ && journal_->Log().IsOpen() ? journal_->Log().EntryCount() : 0;
}

void TLCYWeightGroup::SaveToFile() {
    FinishStores();
    // The rows still owed are queued first: once the log starts afresh nothing says which
    // they were.
    if (journal_ && !journal_->Settle())
        throw EWeightGroup(QStringLiteral("称重记录的数据库插入未能排队，称重记录文件暂不整理：%1")
                               .arg(header_.GroupName));

    // Each record's element is formatted once and kept: a compaction of a large group
    // would otherwise be dominated by formatting them all again.
    TrimItemXml();
    itemXml_.reserve(records_.capacity());
    for (size_t i = itemXml_.size(); i < records_.size(); ++i)
        itemXml_.push_back(GroupItemXml(records_[i]));

    const QByteArray data = GroupFileXml(header_, itemXml_);
    QString path = SavePath();
    if (path != diskPath_ && QFileInfo(path).isFile()) {
        // A file this group did not come from belongs to another group (names that differ
        // only in characters a file name cannot hold, or a group whose index line was
        // lost): never overwritten; this group gets a file of its own.
        const QString stem = path.chopped(4);
        for (int i = 2;; ++i) {
            const QString free = QStringLiteral("%1~%2.xml").arg(stem).arg(i);
            if (!QFileInfo::exists(free) && !QFileInfo::exists(TAppendLog::SideLogOf(free))) {
                fileName_ = QFileInfo(free).fileName();
                path = free;
                break;
            }
        }
    }
    const TLogBase base = TLogBase::Of(data);
    const QString logPath = TAppendLog::SideLogOf(path);
    if (journal_ && journal_->Log().Path() == logPath) {
        try {
            journal_->Log().MarkFold(base);
        } catch (const EAppendLog& e) {
            throw EWeightGroup(e.Message());
        }
    }
    WriteDataFile(path, data);

    if (!journal_ || journal_->Log().Path() != logPath)
        journal_ = std::make_unique<TRecordJournal>(logPath, QString());
    // The old log no longer applies to the new file (its header names the old one).
    journal_->Restart(base);
    diskPath_ = path;
    diskBase_ = base;
    lastChanged_ = false;
}

TRecordJournal& TLCYWeightGroup::Journal() {
    if (journal_ && journal_->Busy())
        return *journal_; // open for the entries on their way, which must not be waited for
    EnsureLog();
    journal_->SetQueueFailureText(
        QStringLiteral("称重记录的数据库插入未能排队（%1）：").arg(header_.GroupName));
    return *journal_;
}

void TLCYWeightGroup::EnsureLog() {
    if (journal_ && journal_->Log().IsOpen())
        return;
    const QString path = SavePath();
    if (diskPath_ != path || !diskBase_) {
        // Not read from its own file (new, renamed, or read elsewhere): written whole first.
        SaveToFile();
        return;
    }
    const QString logPath = TAppendLog::SideLogOf(path);
    if (!journal_ || journal_->Log().Path() != logPath)
        journal_ = std::make_unique<TRecordJournal>(logPath, QString());
    try {
        journal_->Log().Open(*diskBase_, true);
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
    if (QString aside = journal_->Log().TakeSetAside(); !aside.isEmpty())
        setAsideLog_ = std::move(aside);
    // The storage thread folds the log from the records' elements: formatted here, once per
    // load, so that no fold waits for them on the GUI thread.
    TrimItemXml();
    itemXml_.reserve(records_.size());
    for (size_t i = itemXml_.size(); i < records_.size(); ++i)
        itemXml_.push_back(GroupItemXml(records_[i]));
}

int TLCYWeightGroup::OpenForAppending() {
    const int requeued = Journal().QueueOwed();
    if (requeued > 0)
        LogInfo(QStringLiteral("称重记录组%1：%2条记录的数据库插入在中断后重新排队（可能重复）")
                    .arg(header_.GroupName)
                    .arg(requeued));
    return requeued;
}

void TLCYWeightGroup::AppendEntry(QByteArray ops, bool sync) {
    if (!sync && !lastChanged_ && (!storing_.empty() || (journal_ && journal_->Busy()))) {
        // Behind entries on their way: appended after them on the storage thread, so that
        // the screen does not wait for them. What cannot be written is logged; the next
        // change writes the window again.
        journal_->AppendLater(ops);
        return;
    }
    TRecordJournal& journal = Journal();
    if (lastChanged_ && !records_.empty()) {
        ops.prepend(GroupLastXml(records_.back()));
        sync = true; // a corrected weight does not follow from anything else
    }
    try {
        journal.Append(ops, sync);
    } catch (const EAppendLog& e) {
        throw EWeightGroup(e.Message());
    }
    lastChanged_ = false;
}

void TLCYWeightGroup::CompactIfLarge() {
    // Behind entries on their way the storage thread folds the log itself.
    if (!journal_ || journal_->Busy() || journal_->Log().Size() <= kCompactLogBytes)
        return;
    try {
        SaveToFile();
    } catch (const EWeightGroup& e) {
        // Everything is safe in the log; the fold is tried again later.
        LogError(e.Message());
    }
}

void TLCYWeightGroup::Compact() {
    FinishStores();
    if (journal_ && journal_->Log().IsOpen() &&
        (journal_->Log().EntryCount() > 0 || lastChanged_ || journal_->Owed() > 0))
        SaveToFile();
}

void TLCYWeightGroup::CloseFiles() {
    FinishStores();
    if (!journal_ || !journal_->Log().IsOpen())
        return;
    Compact();
    journal_->Log().Remove();
}

void TLCYWeightGroup::DropFiles() {
    FinishStores();
    if (journal_) {
        journal_->SetQueueFailureText(
            QStringLiteral("称重记录的数据库插入未能排队（%1）：").arg(header_.GroupName));
        if (!journal_->Settle())
            throw EWeightGroup(
                QStringLiteral("称重记录的数据库插入未能排队：%1").arg(header_.GroupName));
        journal_->Forget();
    }
    diskPath_.clear();
    diskBase_.reset();
    lastChanged_ = false;
}

bool TLCYWeightGroup::LoadFromFile(const QString& path, QString* error) {
    FinishStores();
    QString failure;
    try {
        // Read everything first, so that a failure leaves the group as it was.
        TGroupFileRead f = ReadGroupFile(path, &RowOf);
        const QString logPath = TAppendLog::SideLogOf(path);

        // The group now stands for the file just read; a log of what it was before stays
        // on the disk with its own file.
        if (journal_)
            journal_->Log().Close();
        Assign(f.Header, std::move(f.Records));
        itemXml_.clear();
        diskPath_ = path;
        diskBase_ = f.Base;
        lastChanged_ = false;
        journal_ = std::make_unique<TRecordJournal>(logPath, QString());
        journal_->Adopt(std::move(f.Rows), f.Base);
        return true;
    } catch (const EAppError& e) {
        failure = e.Message();
    }
    if (error)
        *error = QStringLiteral("读入称重记录失败：%1").arg(failure);
    return false;
}
