#include "data/record_journal.h"

#include "config/log_writer.h"
#include "config/utils.h"
#include "data/background_db.h"
#include "data/record_storage.h"
#include "data/row_mark.h"
#include "platform/boot_id.h"

#include <QXmlStreamReader>

QByteArray QueuedMarkXml(int seq) {
    return "<QUEUED SEQ=\"" + QByteArray::number(seq) + "\"/>\n";
}

QByteArray QueuedInBootMarkXml(int seq, const QByteArray& bootId) {
    return "<QUEUED SEQ=\"" + QByteArray::number(seq) + "\" BOOT=\"" + bootId + "\"/>\n";
}

std::optional<int> QueuedMarkSeq(const QXmlStreamAttributes& attributes) {
    if (attributes.hasAttribute(QLatin1String("BOOT"))) {
        const QByteArray boot = platform::BootId();
        if (boot.isEmpty() || attributes.value(QLatin1String("BOOT")) != QLatin1String(boot))
            return std::nullopt;
    }
    bool ok = false;
    const int seq = attributes.value(QLatin1String("SEQ")).toInt(&ok);
    return ok ? std::optional<int>(seq) : std::nullopt;
}

std::optional<int> QueuedMarkSeq(const QByteArray& entry) {
    if (!entry.startsWith("<QUEUED "))
        return std::nullopt;
    QXmlStreamReader xml(entry);
    if (!xml.readNextStartElement())
        return std::nullopt;
    return QueuedMarkSeq(xml.attributes());
}

void TRecordJournal::TReplay::Record(std::optional<TWeightRecRow> row) {
    const int seq = records_++;
    if (row)
        unmarked_.emplace_back(seq, std::move(*row));
}

void TRecordJournal::TReplay::Mark(int seq) {
    std::erase_if(unmarked_, [&](const auto& u) { return u.first == seq; });
}

TRecordJournal::TRecordJournal(const QString& logPath, const QString& queueFailure)
    : log_(logPath), queueFailure_(queueFailure) {}

TRecordJournal::~TRecordJournal() {
    WaitIdle();
}

void TRecordJournal::WaitIdle() const {
    std::unique_lock lock(storeMutex_);
    if (storesPosted_ == 0 || RecordStorage().OnStorageThread())
        return;
    stored_.wait(lock, [this] { return storesPosted_ == 0; });
}

void TRecordJournal::Adopt(TReplay replay, const TLogBase& base) {
    WaitIdle();
    base_ = base;
    logRecords_ = replay.records_;
    owed_.clear();
    for (auto& [seq, row] : replay.unmarked_)
        owed_.push_back(TOwed{seq, std::move(row)});
    waiting_.clear();
}

void TRecordJournal::QueueRow(int seq, const TWeightRecRow& row, bool sync) {
    const QString sql = WeightRecInsertSQL(row);
    const QByteArray mark =
        RowMark(ComputerName(), log_.Path(), log_.IsOpen() ? log_.Base() : base_, seq, sql);
    const qint64 ticket = BackgroundDB().AddSQL(RowMarkedSQL(mark, sql), sync);
    if (!sync) {
        waiting_.push_back(TWaiting{seq, ticket});
        // Until the queue is synced, a killed program must not queue the row once more on the
        // next load: the statement is in the queue as long as the machine keeps running.
        const QByteArray boot = platform::BootId();
        if (!boot.isEmpty() && log_.IsOpen()) {
            try {
                log_.Append(QueuedInBootMarkXml(seq, boot), false);
            } catch (const EAppendLog& e) {
                LogError(e.Message());
            }
        }
        return;
    }
    if (!log_.IsOpen())
        return; // a store letting its files go: nothing will read a mark
    // A plain write is enough: a mark lost in a power cut only queues the row once more,
    // with the same row mark, and the writer leaves out the copy that comes second.
    try {
        log_.Append(QueuedMarkXml(seq), false);
    } catch (const EAppendLog& e) {
        LogError(e.Message());
    }
}

void TRecordJournal::MarkWithoutRow(int seq) {
    // Nothing to queue, as a reader of the log must see too.
    try {
        log_.Append(QueuedMarkXml(seq), false);
    } catch (const EAppendLog& e) {
        LogError(e.Message());
    }
}

void TRecordJournal::WriteMarks() {
    if (waiting_.empty())
        return;
    size_t marked = 0;
    while (marked < waiting_.size() && BackgroundDB().Durable(waiting_[marked].Ticket)) {
        try {
            log_.Append(QueuedMarkXml(waiting_[marked].Seq), false);
        } catch (const EAppendLog& e) {
            LogError(e.Message()); // the row is queued once more after the next load
        }
        ++marked;
    }
    waiting_.erase(waiting_.begin(), waiting_.begin() + qsizetype(marked));
}

int TRecordJournal::QueueOwed() {
    WaitIdle();
    return QueueOwedRows();
}

int TRecordJournal::QueueOwedRows() {
    int queued = 0;
    while (!owed_.empty()) {
        const TOwed& o = owed_.front();
        try {
            QueueRow(o.Seq, o.Row, true);
        } catch (const EAppError& e) {
            lastQueueError_ = e.Message();
            LogError(queueFailure_ + e.Message());
            return queued;
        }
        owed_.erase(owed_.begin());
        ++queued;
    }
    return queued;
}

void TRecordJournal::Append(const QByteArray& entry, bool sync) {
    WaitIdle();
    AppendEntry(entry, sync);
}

void TRecordJournal::AppendEntry(const QByteArray& entry, bool sync) {
    WriteMarks();
    QueueOwedRows();
    log_.Append(entry, sync);
}

void TRecordJournal::AppendRecord(const QByteArray& entry,
                                  const std::optional<TWeightRecRow>& row) {
    WaitIdle();
    AppendEntry(entry, true);
    const int seq = logRecords_++;
    if (!row) {
        MarkWithoutRow(seq);
        return;
    }
    // The record and its row go together: until the mark follows it in the log, a load
    // queues the row again.
    owed_.push_back(TOwed{seq, *row});
    QueueOwedRows();
}

void TRecordJournal::StoreRecord(const QByteArray& entry, const std::optional<TWeightRecRow>& row) {
    WaitIdle();
    Store(entry, row);
}

void TRecordJournal::Post(std::function<void()> store, QObject* context,
                          std::function<void(const QString& error)> done) {
    {
        std::lock_guard lock(storeMutex_);
        ++storesPosted_;
    }
    RecordStorage().Post(
        [this, store = std::move(store)] {
            struct TRun {
                const TRecordJournal* journal;
                ~TRun() { journal->StoreRan(); }
            } run{this};
            store();
        },
        context, std::move(done));
}

void TRecordJournal::AppendLater(QByteArray entry) {
    Post(
        [this, entry = std::move(entry)] {
            try {
                AppendEntry(entry, false);
            } catch (const EAppError& e) {
                LogError(e.Message());
            }
        },
        nullptr, nullptr);
}

void TRecordJournal::StoreRan() const {
    std::lock_guard lock(storeMutex_);
    --storesPosted_;
    stored_.notify_all();
}

void TRecordJournal::StoreRecordLater(QByteArray entry, std::optional<TWeightRecRow> row,
                                      std::shared_ptr<std::optional<QString>> result,
                                      QObject* context,
                                      std::function<void(const QString& error)> done) {
    Post(
        [this, entry = std::move(entry), row = std::move(row), result = std::move(result)] {
            try {
                Store(entry, row);
            } catch (const EAppError& e) {
                *result = e.Message();
                throw;
            }
            *result = QString();
        },
        context, std::move(done));
}

void TRecordJournal::Store(const QByteArray& entry, const std::optional<TWeightRecRow>& row) {
    AppendEntry(entry, true);
    const int seq = logRecords_++;
    if (!row) {
        MarkWithoutRow(seq);
        return;
    }
    try {
        QueueRow(seq, *row, false);
    } catch (const EAppError& e) {
        lastQueueError_ = e.Message();
        LogError(queueFailure_ + e.Message());
        owed_.push_back(TOwed{seq, *row});
    }
}

bool TRecordJournal::Settle() {
    WaitIdle();
    QueueOwedRows();
    if (!owed_.empty())
        return false;
    if (waiting_.empty())
        return true;
    try {
        BackgroundDB().SyncQueue();
    } catch (const EAppError& e) {
        lastQueueError_ = e.Message();
        LogError(queueFailure_ + e.Message());
        return false;
    }
    WriteMarks();
    return waiting_.empty();
}

void TRecordJournal::Restart(const TLogBase& base) {
    WaitIdle();
    log_.Restart(base);
    base_ = base;
    logRecords_ = 0;
    waiting_.clear();
}

void TRecordJournal::Forget() {
    WaitIdle();
    log_.Close();
    owed_.clear();
    waiting_.clear();
    logRecords_ = 0;
}

TRunStored StoreRunRecord(TRecordJournal& journal, TRecordDisk& disk, const TRunRecord& rec,
                          int64_t foldLogBytes) {
    const int index = rec.Planned - disk.Lost;
    try {
        journal.StoreRecord(rec.Entry, rec.Row);
    } catch (const EAppendLog& e) {
        ++disk.Lost;
        rec.Lost(e.Message());
        throw;
    }
    std::vector<QByteArray>& items = disk.Items;
    if (rec.BeforeItem)
        rec.BeforeItem(items, index);
    if (items.size() == size_t(index))
        items.push_back(rec.Item);
    TRunStored run;
    run.Stored.Index = index;
    if (journal.Owed() > 0)
        run.Stored.QueueError = journal.LastQueueError();
    run.Fold = items.size() == size_t(index + 1) && journal.Log().Size() > foldLogBytes;
    return run;
}
