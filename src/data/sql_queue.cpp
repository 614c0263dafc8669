#include "data/sql_queue.h"

#include "config/date_time.h"
#include "config/log_writer.h"
#include "platform/atomic_file.h"

#include <QFileInfo>
#include <QtEndian>

#include <zlib.h>

#include <cstring>

namespace {

const QString kLineBreak = QStringLiteral("\r\n");
const QString kEscapedBreak = QStringLiteral("$#13#10");
const QString kEscapedDollar = QStringLiteral("$#36#");
constexpr int kRewriteEveryMs = 2000;
constexpr quint32 kProgressMagic = 0x51574853; // "SHWQ"
constexpr int kProgressSize = 24;

quint32 Crc(const QByteArray& data) {
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

QString WriteError(const QString& path, int err) {
    return QStringLiteral("写入%1失败: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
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

TSqlQueueFile::TSqlQueueFile(const QString& pendingFile) : pendingFile_(pendingFile) {
    progress_.setFileName(ProgressFile());
    sinceRewrite_.start();
}

QString TSqlQueueFile::FailedFile() const {
    return QFileInfo(pendingFile_).absolutePath() + QStringLiteral("/pending.failed.sql");
}

QString TSqlQueueFile::ProgressFile() const {
    return QFileInfo(pendingFile_).absolutePath() + QStringLiteral("/pending.progress");
}

void TSqlQueueFile::Load() {
    QByteArray data;
    QFile file(pendingFile_);
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    lines_ = QString::fromUtf8(data).split(kLineBreak);
    if (!lines_.isEmpty() && lines_.last().isEmpty())
        lines_.removeLast();
    fileCrc_ = Crc(data);
    fileSize_ = data.size();
    headDone_ = 0;

    // Statements done by the previous run after its last rewrite of the queue file.
    QFile previous(ProgressFile());
    if (previous.open(QIODevice::ReadOnly)) {
        char rec[kProgressSize];
        if (previous.read(rec, kProgressSize) == kProgressSize) {
            auto u32 = [&](int at) {
                return qFromLittleEndian<quint32>(rec + at);
            };
            const qint64 size = qFromLittleEndian<qint64>(rec + 4);
            const bool valid = u32(0) == kProgressMagic && Crc(QByteArray(rec, 20)) == u32(20) &&
                               size == fileSize_ && u32(12) == fileCrc_;
            const int done = int(u32(16));
            if (valid && done <= lines_.size()) {
                lines_.erase(lines_.begin(), lines_.begin() + done);
                headDone_ = done;
            }
        }
    }
    sinceRewrite_.restart();
}

void TSqlQueueFile::WriteProgress() {
    char rec[kProgressSize];
    qToLittleEndian<quint32>(kProgressMagic, rec);
    qToLittleEndian<qint64>(fileSize_, rec + 4);
    qToLittleEndian<quint32>(fileCrc_, rec + 12);
    qToLittleEndian<quint32>(quint32(headDone_), rec + 16);
    qToLittleEndian<quint32>(Crc(QByteArray(rec, 20)), rec + 20);
    // One small write in place: a torn record fails its checksum and only means that the
    // statements it counted are sent once more.
    if (!progress_.isOpen() && !progress_.open(QIODevice::ReadWrite))
        return;
    if (!progress_.seek(0) || progress_.write(rec, kProgressSize) != kProgressSize ||
        !progress_.flush())
        progress_.close();
}

bool TSqlQueueFile::Rewrite(QString* error) {
    QByteArray data;
    for (const QString& line : std::as_const(lines_)) {
        data += line.toUtf8();
        data += "\r\n";
    }
    if (int err = platform::WriteFileAtomically(pendingFile_, data)) {
        if (error)
            *error = WriteError(pendingFile_, err);
        return false;
    }
    fileCrc_ = Crc(data);
    fileSize_ = data.size();
    headDone_ = 0;
    WriteProgress();
    sinceRewrite_.restart();
    return true;
}

bool TSqlQueueFile::Append(const QString& sql, QString* error) {
    lines_.append(Escape(sql));
    return Rewrite(error);
}

void TSqlQueueFile::HeadDone() {
    lines_.removeFirst();
    ++headDone_;
    WriteProgress();
    if (lines_.isEmpty() || sinceRewrite_.elapsed() >= kRewriteEveryMs) {
        QString error;
        if (!Rewrite(&error))
            LogError(error);
    }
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
