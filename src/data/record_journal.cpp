#include "data/record_journal.h"

#include "config/log_writer.h"
#include "data/background_db.h"

#include <QXmlStreamReader>

QByteArray QueuedMarkXml(int seq) {
    return "<QUEUED SEQ=\"" + QByteArray::number(seq) + "\"/>\n";
}

std::optional<int> QueuedMarkSeq(const QByteArray& entry) {
    if (!entry.startsWith("<QUEUED "))
        return std::nullopt;
    QXmlStreamReader xml(entry);
    if (!xml.readNextStartElement())
        return std::nullopt;
    bool ok = false;
    const int seq = xml.attributes().value(QLatin1String("SEQ")).toInt(&ok);
    return ok ? std::optional<int>(seq) : std::nullopt;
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

void TRecordJournal::Adopt(TReplay replay) {
    logRecords_ = replay.records_;
    owed_.clear();
    for (auto& [seq, row] : replay.unmarked_)
        owed_.push_back(TOwed{seq, std::move(row)});
    waiting_.clear();
}

void TRecordJournal::QueueRow(int seq, const TWeightRecRow& row, bool sync) {
    const qint64 ticket = QueueWeightRecInsert(row, sync);
    if (!sync) {
        waiting_.push_back(TWaiting{seq, ticket});
        return;
    }
    if (!log_.IsOpen())
        return; // a store letting its files go: nothing will read a mark
    // A plain write is enough: a mark lost in a power cut only sends the row once more.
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
    WriteMarks();
    QueueOwed();
    log_.Append(entry, sync);
}

void TRecordJournal::AppendRecord(const QByteArray& entry,
                                  const std::optional<TWeightRecRow>& row) {
    Append(entry, true);
    const int seq = logRecords_++;
    if (!row)
        return;
    // The record and its row go together: until the mark follows it in the log, a load
    // queues the row again.
    owed_.push_back(TOwed{seq, *row});
    QueueOwed();
}

void TRecordJournal::StoreRecord(const QByteArray& entry, const std::optional<TWeightRecRow>& row) {
    Append(entry, true);
    const int seq = logRecords_++;
    if (!row)
        return;
    try {
        QueueRow(seq, *row, false);
    } catch (const EAppError& e) {
        lastQueueError_ = e.Message();
        LogError(queueFailure_ + e.Message());
        owed_.push_back(TOwed{seq, *row});
    }
}

bool TRecordJournal::Settle() {
    QueueOwed();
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
    log_.Restart(base);
    logRecords_ = 0;
    waiting_.clear();
}

void TRecordJournal::Forget() {
    log_.Close();
    owed_.clear();
    waiting_.clear();
    logRecords_ = 0;
}
