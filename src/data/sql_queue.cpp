#include "data/sql_queue.h"

#include "config/date_time.h"
#include "config/error_words.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "platform/atomic_file.h"
#include "platform/synced_append.h"
#include "platform/system_error.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

const QString kLineBreak = QStringLiteral("\r\n");
const QString kEscapedBreak = QStringLiteral("$#13#10");
const QString kEscapedDollar = QStringLiteral("$#36#");
// Done head statements after which a long backlog is worth rewriting.
constexpr int kRewriteAfter = 1000;
// The progress record, little-endian: magic, i64 size and u32 CRC-32 of the queue file it
// counts for, u32 head statements done; then (since batches carry marks) u32 statements of
// the batch in flight, its 16-byte mark, the 16-byte mark of the last committed batch (all
// zero: none); last the CRC-32 of what precedes it. A record of the first layout (the
// fields up to the done count) still reads.
// While the queue file is being replaced, the record also names the size and CRC-32 of the
// file about to replace it, for which nothing is done yet (third layout, after the mark of
// the last batch): whichever of the two files a power cut leaves, the record holds for it.
constexpr quint32 kProgressMagicV1 = 0x51574853; // "SHWQ"
constexpr int kProgressSizeV1 = 24;
constexpr quint32 kProgressMagic = 0x52574853; // "SHWR"
constexpr int kMarkSize = 16;
constexpr int kProgressSize = 60;
constexpr quint32 kProgressMagicNext = 0x53574853; // "SHWS"
constexpr int kProgressSizeNext = 72;

quint32 Crc(const QByteArray& data) {
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

QString ProgressFileOf(const QString& pendingFile) {
    return QFileInfo(pendingFile).absolutePath() + QStringLiteral("/pending.progress");
}

QString WriteError(const QString& path, int err) {
    return QStringLiteral("写入%1失败: %2").arg(path, OperatorSystemError(err));
}

} // namespace

QString TSqlQueueFile::Escape(const QString& sql) {
    QString out;
    out.reserve(sql.size() + 8);
    const qsizetype n = sql.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = sql[i];
        if (c == u'\r' && i + 1 < n && sql[i + 1] == u'\n') {
            out += kEscapedBreak;
            ++i;
        } else if (c == u'$' && i + 1 < n && sql[i + 1] == u'#') {
            out += kEscapedDollar;
        } else {
            out += c;
        }
    }
    return out;
}

QString TSqlQueueFile::Unescape(const QString& line) {
    if (!line.contains(u"$#"))
        return line; // nearly every line: nothing escaped
    QString out;
    out.reserve(line.size());
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n;) {
        if (QStringView(line).mid(i).startsWith(kEscapedBreak)) {
            out += kLineBreak;
            i += kEscapedBreak.size();
        } else if (QStringView(line).mid(i).startsWith(kEscapedDollar)) {
            out += u'$';
            i += kEscapedDollar.size();
        } else {
            out += line[i++];
        }
    }
    return out;
}

TSqlQueueFile::TSqlQueueFile(const QString& pendingFile)
    : pendingFile_(pendingFile), log_(TAppendLog::SideLogOf(pendingFile)) {}

TSqlQueueFile::~TSqlQueueFile() {
    CloseProgress();
}

void TSqlQueueFile::CloseProgress() {
    if (progressFd_ >= 0)
        ::close(progressFd_);
    progressFd_ = -1;
}

QString TSqlQueueFile::FailedFile() const {
    return QFileInfo(pendingFile_).absolutePath() + QStringLiteral("/pending.failed.sql");
}

QString TSqlQueueFile::ProgressFile() const {
    return ProgressFileOf(pendingFile_);
}

namespace {

struct TStoredFile {
    bool Exists = false;
    QByteArray Data;
    QStringList Lines;
    TLogBase Base() const { return Exists ? TLogBase::Of(Data) : TLogBase::Absent(); }
};

TStoredFile ReadStoredFile(const QString& path) {
    TStoredFile f;
    const int err = platform::ReadDataFile(path, &f.Data);
    if (err == ELOOP)
        LogError(QStringLiteral("%1是符号链接，不是文件，未读入").arg(path));
    f.Exists = err == 0;
    f.Lines = QString::fromUtf8(f.Data).split(kLineBreak);
    if (!f.Lines.isEmpty() && f.Lines.last().isEmpty())
        f.Lines.removeLast();
    return f;
}

struct TProgress {
    qsizetype Done = 0;
    int BatchCount = 0;
    QByteArray BatchToken;
    QByteArray OldMark;
};

QByteArray MarkAt(const char* at) {
    const QByteArray mark(at, kMarkSize);
    return mark.count('\0') == kMarkSize ? QByteArray() : mark;
}

// What the progress record at `path` says: how many head statements of the file (then of
// its log) are done and which batch was in flight. Nothing unless it is whole, was written
// for exactly this file content, and counts no more statements than there are.
TProgress ReadProgress(const QString& path, const QByteArray& data, qsizetype statements) {
    QFile file;
    char rec[kProgressSizeNext];
    const int fd = platform::OpenDataFile(path);
    if (fd < 0)
        return {};
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    const qint64 size = file.read(rec, kProgressSizeNext);
    auto u32 = [&](int at) {
        return qFromLittleEndian<quint32>(rec + at);
    };
    if (size < kProgressSizeV1)
        return {};
    const quint32 magic = u32(0);
    const bool next = size >= kProgressSizeNext && magic == kProgressMagicNext;
    const bool v2 = next || (size >= kProgressSize && magic == kProgressMagic);
    const int crcAt = next ? kProgressSizeNext - 4 : v2 ? kProgressSize - 4 : kProgressSizeV1 - 4;
    if (!(v2 || magic == kProgressMagicV1) || Crc(QByteArray(rec, crcAt)) != u32(crcAt))
        return {};
    auto counts = [&](int at) {
        return qFromLittleEndian<qint64>(rec + at) == data.size() && u32(at + 8) == Crc(data);
    };
    quint32 done = 0;
    if (counts(4))
        done = u32(16);
    else if (!next || !counts(56)) // the file that was about to replace it: nothing done yet
        return {};
    if (quint64(done) > quint64(statements))
        return {};
    TProgress p;
    p.Done = qsizetype(done);
    if (v2) {
        p.OldMark = MarkAt(rec + 40);
        const QByteArray token = MarkAt(rec + 24);
        const quint32 count = u32(20);
        // A batch that would reach past the queue is no batch of this file.
        if (!token.isEmpty() && count > 0 && quint64(count) <= quint64(statements - p.Done)) {
            p.BatchCount = int(count);
            p.BatchToken = token;
        }
    }
    return p;
}

} // namespace

QStringList TSqlQueueFile::ReadQueue(const QString& pendingFile) {
    TStoredFile f = ReadStoredFile(pendingFile);
    for (const QByteArray& entry :
         TAppendLog::Read(TAppendLog::SideLogOf(pendingFile), f.Base()).Entries)
        f.Lines.append(QString::fromUtf8(entry));
    f.Lines.remove(0, ReadProgress(ProgressFileOf(pendingFile), f.Data, f.Lines.size()).Done);
    return f.Lines;
}

void TSqlQueueFile::Load() {
    // A rewrite cut short by a crash leaves its temporary file ("pending.sql.XXXXXX", the
    // same for the side log and the progress record); the file it was to replace is still
    // whole, so the leftover only takes room.
    QStringList ours;
    for (const QString& file : {pendingFile_, log_.Path(), ProgressFile(), FailedFile()})
        ours << QFileInfo(file).fileName();
    RemoveCutShortWrites(QFileInfo(pendingFile_).absolutePath(),
                         [&](const QString& file) { return ours.contains(file); });
    TStoredFile f = ReadStoredFile(pendingFile_);
    std::vector<QByteArray> entries;
    try {
        entries = log_.Open(f.Base());
    } catch (const EAppendLog& e) {
        // Damaged, not torn (its header is written atomically): kept aside for a technician,
        // while the queue goes on with the file.
        const QString aside = log_.Path() + QStringLiteral(".damaged");
        LogError(QStringLiteral("%1，已移至%2").arg(e.Message(), aside));
        QFile::remove(aside);
        QFile::rename(log_.Path(), aside);
        entries = log_.Open(f.Base());
    }
    lines_ = std::move(f.Lines);
    for (const QByteArray& entry : entries)
        lines_.append(QString::fromUtf8(entry));
    fileExists_ = f.Exists;
    fileCrc_ = Crc(f.Data);
    fileSize_ = f.Data.size();
    inSync_ = true;
    // Statements done by the previous run after its last rewrite of the queue file, and the
    // batch it had in flight.
    const TProgress p = ReadProgress(ProgressFile(), f.Data, lines_.size());
    headDone_ = int(p.Done);
    batchCount_ = p.BatchCount;
    batchToken_ = p.BatchToken;
    oldMark_ = p.OldMark;
    lines_.remove(0, headDone_);
    done_ = 0;
    // What a killed run appended without a sync may still be in the system's cache only.
    durable_ = 0;
    // The record is written again for what was loaded, durably and before anything is
    // appended: one that did not fit (a power cut between cutting the log back and syncing
    // the new record) would otherwise stay on the disk and, once the log had grown as long
    // again, count statements queued after it as sent.
    CloseProgress();
    WriteProgress(true);
}

bool TSqlQueueFile::WriteProgress(bool sync, const TLogBase* next) {
    char rec[kProgressSizeNext];
    const int size = next ? kProgressSizeNext : kProgressSize;
    qToLittleEndian<quint32>(next ? kProgressMagicNext : kProgressMagic, rec);
    qToLittleEndian<qint64>(fileSize_, rec + 4);
    qToLittleEndian<quint32>(fileCrc_, rec + 12);
    qToLittleEndian<quint32>(quint32(headDone_), rec + 16);
    qToLittleEndian<quint32>(quint32(batchCount_), rec + 20);
    std::memset(rec + 24, 0, 2 * kMarkSize);
    if (batchCount_ > 0)
        std::memcpy(rec + 24, batchToken_.constData(), kMarkSize);
    if (!oldMark_.isEmpty())
        std::memcpy(rec + 40, oldMark_.constData(), kMarkSize);
    if (next) {
        qToLittleEndian<qint64>(next->Size, rec + 56);
        qToLittleEndian<quint32>(next->Crc, rec + 64);
    }
    qToLittleEndian<quint32>(Crc(QByteArray(rec, size - 4)), rec + size - 4);
    const QByteArray record(rec, size);
    const QString path = ProgressFile();
    // One small write in place (a record within the first sector of a file is not torn by a
    // power cut; one that were fails its checksum and only means statements sent once more).
    // A record found on the disk is opened for that (also on a full disk), and its name made
    // durable once; a missing one is created whole, which does both.
    bool opened = false;
    if (progressFd_ < 0 && QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        progressFd_ = platform::OpenDataFile(path, true);
        opened = progressFd_ >= 0;
    }
    int err = 0;
    if (progressFd_ >= 0) {
        err = platform::OverwriteDataFile(progressFd_, path, record, sync || opened);
        if (err == 0 && opened)
            err = platform::SyncFolder(QFileInfo(path).absolutePath());
        if (err == 0)
            return true;
        CloseProgress();
    } else {
        err = platform::WriteFileAtomically(path, record);
        if (err == 0) {
            // Never through a link planted in its place since.
            const int fd = platform::OpenDataFile(path, true);
            if (fd >= 0)
                progressFd_ = fd;
            return true;
        }
    }
    LogError(WriteError(path, err));
    // A record that cannot be brought up to date must not stay behind either: without one
    // the statements of the file and its log are sent again, never skipped.
    if (QFile::exists(path) && !QFile::remove(path))
        LogError(QStringLiteral("%1无法更新也无法删除").arg(path));
    else if (int e = platform::SyncFolder(QFileInfo(path).absolutePath()))
        LogError(WriteError(QFileInfo(path).absolutePath(), e));
    return false;
}

bool TSqlQueueFile::Rewrite(QString* error) {
    QByteArray data;
    for (const QString& line : std::as_const(lines_)) {
        data += line.toUtf8();
        data += "\r\n";
    }
    const TLogBase old{fileSize_, fileCrc_};
    TLogBase base = TLogBase::Of(data);
    bool sameContent = fileExists_ && base == old;
    // The queue reads exactly as the file does, but the log still holds statements (counted
    // done): a file of the same bytes would leave nothing on the disk to tell the old log from
    // the new one. An empty line at its end (done without a server) makes it another file.
    bool filler = false;
    if (sameContent && !data.isEmpty()) {
        lines_.append(QString());
        data += "\r\n";
        base = TLogBase::Of(data);
        sameContent = false;
        filler = true;
    }
    const int doneBefore = headDone_;
    if (!sameContent) {
        // Until the new file is in place, the record holds for the old one (as it stands) and
        // for the new one (nothing of it done yet): whichever a power cut leaves, the count
        // and the batch in flight still apply.
        WriteProgress(true, &base);
        if (int err = platform::WriteFileAtomically(pendingFile_, data)) {
            if (error)
                *error = WriteError(pendingFile_, err);
            if (filler)
                lines_.removeLast();
            WriteProgress(true); // the old file, log and count stand
            return false;
        }
        fileExists_ = true;
        fileCrc_ = base.Crc;
        fileSize_ = base.Size;
    }
    headDone_ = 0;
    // The old log no longer applies to a new file (its header names the old one); with the
    // same (empty) file it is cut back to its header or replaced, durably, before the record
    // counts nothing of it: a stale count over an empty queue does not fit, a zero count over
    // the old log would send it again.
    if (sameContent) {
        log_.Close();
        platform::TSyncedAppendFile cut;
        const qint64 header = TAppendLog::Header(base).size();
        if (cut.Open(log_.Path()) == 0 && cut.Size() >= header && cut.Truncate(header) == 0) {
            cut.Close();
            return Restarted(base, true);
        }
        try {
            log_.Open(base); // as it was: the rewrite below replaces it
        } catch (const EAppendLog&) {
            log_.Restart(base);
        }
    }
    if (int err = platform::WriteFileAtomically(log_.Path(), TAppendLog::Header(base))) {
        if (!sameContent) {
            // The old log does not apply to the new file: it is replaced at the next append.
            log_.Restart(base);
            return Restarted(base, false);
        }
        // Still the old file with the old log: their record stands.
        if (error)
            *error = WriteError(log_.Path(), err);
        headDone_ = doneBefore;
        return false;
    }
    return Restarted(base, true);
}

bool TSqlQueueFile::Restarted(const TLogBase& base, bool reopen) {
    if (reopen) {
        try {
            log_.Open(base);
        } catch (const EAppendLog&) {
            log_.Restart(base); // opened again at the next append
        }
    }
    inSync_ = true;
    // Synced before anything can be appended again: the record left on the disk would
    // otherwise be one that counts the old log, and fits once the new one is as long.
    if (!WriteProgress(true))
        inSync_ = false; // the next change rewrites the file, which such a record never fits
    durable_ = LastOrdinal();
    return true;
}

bool TSqlQueueFile::Sync(QString* error) {
    if (durable_ >= LastOrdinal())
        return true;
    if (inSync_) {
        try {
            log_.Sync();
            durable_ = LastOrdinal();
            return true;
        } catch (const EAppendLog& e) {
            if (error)
                *error = e.Message();
            inSync_ = false;
            return false;
        }
    }
    return Rewrite(error);
}

bool TSqlQueueFile::Append(const QString& sql, QString* error, bool sync) {
    const QString line = Escape(sql);
    // An empty statement would be an empty log entry, which reads as a torn tail: it goes
    // into the file by a rewrite instead.
    if (inSync_ && !line.isEmpty()) {
        try {
            log_.Append(line.toUtf8(), sync);
            lines_.append(line);
            if (sync)
                durable_ = LastOrdinal();
            return true;
        } catch (const EAppendLog& e) {
            if (error)
                *error = e.Message();
            // The caller is told that the statement is not queued and may queue it again, so
            // nothing of it may stay: not in memory, and not in the log, which is replaced at
            // the next change in case its cut-back failed too.
            inSync_ = false;
            return false;
        }
    }
    lines_.append(line);
    if (Rewrite(error))
        return true;
    lines_.removeLast();
    return false;
}

bool TSqlQueueFile::BeginBatch(const QByteArray& token, int count) {
    Q_ASSERT(token.size() == kMarkSize && count <= lines_.size());
    batchToken_ = token;
    batchCount_ = count;
    // Durable before the batch is sent: after a power cut the record on the disk names this
    // batch, whose mark then says whether it arrived, or an earlier one, whose mark this
    // batch has not deleted yet.
    if (WriteProgress(true))
        return true;
    batchCount_ = 0;
    return false;
}

void TSqlQueueFile::BatchDone() {
    const int count = batchCount_;
    oldMark_ = batchToken_;
    // Not synced: lost, the record on the disk still names this batch, and its mark is in
    // the database until the next batch, sent only once its own record is durable.
    HeadDone(count, false);
}

void TSqlQueueFile::HeadDone(int count, bool sync) {
    batchCount_ = 0; // the head moved: a batch named before no longer stands for it
    lines_.remove(0, count);
    headDone_ += count;
    done_ += count;
    WriteProgress(sync);
    // A long backlog is rewritten when the done head has grown as long as what is left, so
    // that the rewrites of one drain cost no more than writing the backlog once more.
    if (!inSync_ || lines_.isEmpty() ||
        (headDone_ >= kRewriteAfter && headDone_ >= lines_.size())) {
        QString error;
        if (!Rewrite(&error))
            LogError(error);
    }
}

bool TSqlQueueFile::Lags() const {
    return headDone_ > 0 || log_.EntryCount() > 0 || !inSync_;
}

void TSqlQueueFile::Close() {
    QString error;
    if (Lags() && !Rewrite(&error)) {
        LogError(error); // the log keeps what the file lacks
        log_.Close();
        CloseProgress();
        return;
    }
    // Its removal need not be durable: what comes back after a power cut is the empty log
    // the rewrite left, which adds nothing to the file.
    log_.Remove();
    CloseProgress();
}

bool TSqlQueueFile::SetAside(const QString& sql, const QString& note, QString* error) {
    QByteArray data;
    QFile old(FailedFile());
    if (old.open(QIODevice::ReadOnly))
        data = old.readAll();
    QString oneLine = note;
    oneLine.replace(u'\r', u' ').replace(u'\n', u' ');
    data += (QStringLiteral("-- %1 %2").arg(FormatDateTime(Clock().Now()), oneLine) + kLineBreak +
             Escape(sql) + kLineBreak)
                .toUtf8();
    if (int err = platform::WriteFileAtomically(FailedFile(), data)) {
        if (error)
            *error = WriteError(FailedFile(), err);
        return false;
    }
    return true;
}
