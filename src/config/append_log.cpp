#include "config/append_log.h"

#include "platform/atomic_file.h"

#include <QFile>
#include <QtEndian>

#include <cstring>
#include <zlib.h>

namespace {

constexpr char kMagic[8] = {'S', 'H', 'W', 'A', 'L', 'O', 'G', '1'};
constexpr int kHeaderSize = 24;
constexpr int kFrameHead = 8;
// No record of these files comes near this; a larger length is a corrupt frame.
constexpr uint32_t kMaxEntry = 64u << 20;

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
    return QString::fromLocal8Bit(std::strerror(err));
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

QByteArray TAppendLog::Frame(const QByteArray& entry) {
    QByteArray f(kFrameHead, '\0');
    qToLittleEndian<quint32>(quint32(entry.size()), f.data());
    qToLittleEndian<quint32>(Crc32(entry.constData(), entry.size()), f.data() + 4);
    f += entry;
    return f;
}

TLogContents TAppendLog::Read(const QString& path, const TLogBase& base) {
    TLogContents c;
    QFile file(path);
    if (!file.exists())
        return c;
    if (!file.open(QIODevice::ReadOnly))
        throw EAppendLog(QStringLiteral("%1：%2").arg(file.errorString(), path));
    const QByteArray data = file.readAll();
    c.Exists = true;
    const char* p = data.constData();
    if (data.size() < kHeaderSize || std::memcmp(p, kMagic, 8) != 0 ||
        qFromLittleEndian<quint32>(p + 20) != Crc32(p, 20))
        throw EAppendLog(QStringLiteral("追加记录文件已损坏：%1").arg(path));
    const TLogBase logBase{qFromLittleEndian<qint64>(p + 8), qFromLittleEndian<quint32>(p + 16)};
    c.ValidBytes = kHeaderSize;
    c.Applies = logBase == base;
    qsizetype at = kHeaderSize;
    const qsizetype end = data.size();
    while (end - at >= kFrameHead) {
        const uint32_t len = qFromLittleEndian<quint32>(p + at);
        const uint32_t crc = qFromLittleEndian<quint32>(p + at + 4);
        if (len > kMaxEntry || qsizetype(len) > end - at - kFrameHead)
            break;
        if (Crc32(p + at + kFrameHead, len) != crc)
            break;
        if (c.Applies)
            c.Entries.emplace_back(p + at + kFrameHead, qsizetype(len));
        at += kFrameHead + len;
    }
    c.ValidBytes = at;
    c.DroppedBytes = end - at;
    return c;
}

std::vector<QByteArray> TAppendLog::Open(const TLogBase& base) {
    file_.Close();
    TLogContents c = Read(path_, base);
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
    entries_ = int(c.Entries.size());
    return std::move(c.Entries);
}

void TAppendLog::Append(const QByteArray& entry, bool sync) {
    if (!opened_)
        throw EAppendLog(QStringLiteral("追加记录文件没有打开：%1").arg(path_));
    if (restartPending_)
        StartAfresh();
    if (uint32_t(entry.size()) > kMaxEntry)
        throw EAppendLog(QStringLiteral("记录太长：%1").arg(path_));
    if (int err = file_.Append(Frame(entry), sync))
        throw EAppendLog(
            QStringLiteral("写入追加记录文件失败：%1（%2）").arg(path_, ErrorText(err)));
    ++entries_;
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

void TAppendLog::StartAfresh() {
    const TLogBase base = base_;
    if (int err = platform::WriteFileAtomically(path_, Header(base)))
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
