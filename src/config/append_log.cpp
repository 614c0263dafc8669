#include "config/append_log.h"

#include "config/error_words.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr char kMagic[8] = {'S', 'H', 'W', 'A', 'L', 'O', 'G', '1'};
// No entry of a record file starts with a NUL byte (they are XML and SQL texts).
constexpr char kFoldMagic[8] = {'\0', 'S', 'H', 'W', 'F', 'O', 'L', 'D'};
constexpr int kFoldMarkSize = 20;
constexpr int kHeaderSize = 24;
constexpr int kFrameHead = 8;
// No record of these files comes near this; a larger length is a corrupt frame.
constexpr uint32_t kMaxEntry = 64u << 20;
// What a log may hold in all. The record files are folded into their complete file long
// before this (the queue only while the database is away, for hundreds of thousands of
// statements); a larger log is not read into memory.
constexpr qint64 kMaxLogPayload = qint64(256) << 20;

uint32_t Crc32(const char* data, qsizetype size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GB per call.
    while (size > 0) {
        const uInt n = uInt(std::min<qsizetype>(size, qsizetype(1) << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), n);
        data += n;
        size -= n;
    }
    return uint32_t(crc);
}

QString ErrorText(int err) {
    // Opened without following links: a link planted in the log's place.
    if (err == ELOOP)
        return QStringLiteral("是符号链接，不是文件");
    return OperatorSystemError(err);
}

std::optional<TLogBase> FoldMarkBase(const QByteArray& payload) {
    if (payload.size() != kFoldMarkSize || std::memcmp(payload.constData(), kFoldMagic, 8) != 0)
        return std::nullopt;
    return TLogBase{qFromLittleEndian<qint64>(payload.constData() + 8),
                    qFromLittleEndian<quint32>(payload.constData() + 16)};
}

} // namespace

TLogBase TLogBase::Of(const QByteArray& completeFile) {
    return TLogBase{completeFile.size(), Crc32(completeFile.constData(), completeFile.size())};
}

TAppendLog::TAppendLog(const QString& path) : path_(path) {}

QString TAppendLog::SideLogOf(const QString& completeFile) {
    return completeFile + QStringLiteral(".log");
}

QByteArray TAppendLog::Header(const TLogBase& base) {
    QByteArray h(kHeaderSize, '\0');
    char* p = h.data();
    std::memcpy(p, kMagic, 8);
    qToLittleEndian<qint64>(base.Size, p + 8);
    qToLittleEndian<quint32>(base.Crc, p + 16);
    qToLittleEndian<quint32>(Crc32(p, 20), p + 20);
    return h;
}

QByteArray TAppendLog::FoldMark(const TLogBase& into) {
    QByteArray m(kFoldMarkSize, '\0');
    std::memcpy(m.data(), kFoldMagic, 8);
    qToLittleEndian<qint64>(into.Size, m.data() + 8);
    qToLittleEndian<quint32>(into.Crc, m.data() + 16);
    return m;
}

QByteArray TAppendLog::Frame(const QByteArray& entry) {
    QByteArray f(kFrameHead, '\0');
    qToLittleEndian<quint32>(quint32(entry.size()), f.data());
    qToLittleEndian<quint32>(Crc32(entry.constData(), entry.size()), f.data() + 4);
    f += entry;
    return f;
}

TLogContents TAppendLog::Read(const QString& path, const TLogBase& base) {
    TLogContents c;
    const int fd = platform::OpenDataFile(path);
    if (fd == -ENOENT)
        return c;
    c.Exists = true;
    QFile file;
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        throw EAppendLog(QStringLiteral("%1：%2").arg(ErrorText(-fd), path));
    }
    // Read frame by frame: the log may be far larger than what it holds (a tail of zeros
    // after a crash), and only the entries are kept.
    char head[kHeaderSize];
    if (file.read(head, kHeaderSize) != kHeaderSize || std::memcmp(head, kMagic, 8) != 0 ||
        qFromLittleEndian<quint32>(head + 20) != Crc32(head, 20))
        throw EAppendLog(QStringLiteral("追加记录文件已损坏：%1").arg(path));
    const TLogBase logBase{qFromLittleEndian<qint64>(head + 8),
                           qFromLittleEndian<quint32>(head + 16)};
    c.Applies = logBase == base;
    const qint64 end = file.size();
    qint64 at = kHeaderSize;
    qint64 kept = 0;
    QByteArray payload;
    while (end - at >= kFrameHead) {
        char frame[kFrameHead];
        if (file.read(frame, kFrameHead) != kFrameHead)
            break;
        const uint32_t len = qFromLittleEndian<quint32>(frame);
        const uint32_t crc = qFromLittleEndian<quint32>(frame + 4);
        // No entry is ever empty: a length of zero is a tail of zeros, not a record.
        if (len == 0 || len > kMaxEntry || qint64(len) > end - at - kFrameHead)
            break;
        payload.resize(qsizetype(len));
        if (file.read(payload.data(), len) != qint64(len) || Crc32(payload.constData(), len) != crc)
            break;
        at += kFrameHead + len;
        c.FoldedInto = FoldMarkBase(payload);
        if (c.FoldedInto)
            continue;
        if (c.Applies) {
            kept += len;
            if (kept > kMaxLogPayload)
                throw EAppendLog(QStringLiteral("追加记录文件过大：%1").arg(path));
            c.Entries.push_back(payload);
        }
    }
    c.ValidBytes = at;
    c.DroppedBytes = end - at;
    return c;
}

std::vector<QByteArray> TAppendLog::Open(const TLogBase& base, bool setAsideStale) {
    file_.Close();
    setAside_.clear();
    TLogContents c = Read(path_, base);
    if (c.Exists && !c.Applies && c.ValidBytes + c.DroppedBytes > kHeaderSize) {
        if (c.FoldedInto == base) {
            // The power went between a fold and the new log: all it holds is in the file.
            LogInfo(QStringLiteral("追加记录文件的内容已全部在文件中，重新开始：%1").arg(path_));
        } else if (setAsideStale) {
            // Entries for another content of the file (the file was replaced or edited, or
            // changes came after a fold that failed): kept for a technician rather than
            // overwritten by the next entry.
            const QString aside = SetFileAside(path_);
            if (aside.isEmpty())
                throw EAppendLog(
                    QStringLiteral("追加记录文件与其文件不符，也无法移开：%1").arg(path_));
            LogError(QStringLiteral("追加记录文件与其文件不符，已移至%1").arg(aside));
            setAside_ = aside;
        }
    }
    if (!c.Exists || !c.Applies) {
        Restart(base);
        return {};
    }
    if (int err = file_.Open(path_))
        throw EAppendLog(
            QStringLiteral("打开追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
    if (c.DroppedBytes > 0) {
        if (int err = file_.Truncate(c.ValidBytes))
            throw EAppendLog(
                QStringLiteral("截断追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
    }
    opened_ = true;
    restartPending_ = false;
    base_ = base;
    entries_ = int(c.Entries.size());
    return std::move(c.Entries);
}

void TAppendLog::Sync() {
    if (!opened_ || restartPending_)
        return; // nothing appended since the log was last written whole
    if (int err = file_.Sync())
        throw EAppendLog(
            QStringLiteral("写入追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
}

void TAppendLog::Append(const QByteArray& entry, bool sync) {
    if (!opened_)
        throw EAppendLog(QStringLiteral("追加记录文件没有打开：%1").arg(path_));
    if (restartPending_)
        StartAfresh();
    if (uint32_t(entry.size()) > kMaxEntry)
        throw EAppendLog(QStringLiteral("记录太长：%1").arg(path_));
    if (entry.isEmpty()) // would read back as a torn tail
        throw EAppendLog(QStringLiteral("空记录：%1").arg(path_));
    if (int err = file_.Append(Frame(entry), sync))
        throw EAppendLog(
            QStringLiteral("写入追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
    ++entries_;
}

void TAppendLog::MarkFold(const TLogBase& into) {
    if (!opened_)
        return;
    const QByteArray mark = Frame(FoldMark(into));
    if (restartPending_) {
        // A log still on the disk is an outgrown one this log replaces: once the file is
        // rewritten it would name neither content, so the new log is written now, with the
        // mark.
        const QFileInfo onDisk(path_);
        if (!onDisk.exists() && !onDisk.isSymLink())
            return;
        StartAfresh(mark);
        return;
    }
    if (int err = file_.Append(mark, true))
        throw EAppendLog(
            QStringLiteral("写入追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
}

void TAppendLog::Restart(const TLogBase& base) {
    // The old log no longer applies to the rewritten file, so the new one is only written
    // when the first entry comes (a load or a save costs no sync of its own).
    file_.Close();
    entries_ = 0;
    base_ = base;
    restartPending_ = true;
    opened_ = true;
}

void TAppendLog::StartAfresh(const QByteArray& first) {
    if (int err = platform::WriteFileAtomically(path_, Header(base_) + first))
        throw EAppendLog(
            QStringLiteral("写入追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
    if (int err = file_.Open(path_))
        throw EAppendLog(
            QStringLiteral("打开追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
    restartPending_ = false;
}

void TAppendLog::Remove() {
    file_.Close();
    opened_ = false;
    restartPending_ = false;
    entries_ = 0;
    QFile::remove(path_);
}
