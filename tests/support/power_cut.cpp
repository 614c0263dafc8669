#include "power_cut.h"

#include "config/append_log.h"
#include "platform/boot_id.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <sys/stat.h>

namespace {

// The side log's entries with the boot they name replaced; anything after the last whole
// entry stays as it was.
QByteArray WithEarlierBoot(const QByteArray& log) {
    const QByteArray boot = platform::BootId();
    const QByteArray header = TAppendLog::Header(TLogBase::Absent());
    if (boot.isEmpty() || log.size() < header.size() || !log.startsWith(header.left(8)))
        return log;
    QByteArray out = log.left(header.size());
    qsizetype at = header.size();
    while (log.size() - at >= 8) {
        const quint32 len = qFromLittleEndian<quint32>(log.constData() + at);
        if (len == 0 || qint64(len) > log.size() - at - 8)
            break;
        const QByteArray entry = log.mid(at + 8, len);
        if (TAppendLog::Frame(entry) != log.mid(at, 8 + len))
            break;
        QByteArray edited = entry;
        edited.replace("BOOT=\"" + boot + "\"", "BOOT=\"an-earlier-boot\"");
        out += TAppendLog::Frame(edited);
        at += 8 + len;
    }
    return out + log.mid(at);
}

bool IsSideLog(const QString& file) {
    return file.endsWith(QStringLiteral(".log"));
}

} // namespace

TPowerCut::TPowerCut(const QStringList& files) {
    for (const QString& f : files)
        durable_[QFileInfo(f).absoluteFilePath()] = Current(f);
    previous_ = platform::SetWriteFaultHook(
        [this](const QString& path, platform::TWriteStep step) { return Step(path, step); });
}

TPowerCut::~TPowerCut() {
    platform::SetWriteFaultHook(std::move(previous_));
}

TPowerCut::TState TPowerCut::Current(const QString& file) {
    TState s;
    struct stat st {};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0)
        return s;
    QFile f(file);
    s.Exists = true;
    s.Inode = quint64(st.st_ino);
    if (f.open(QIODevice::ReadOnly))
        s.Bytes = f.readAll();
    return s;
}

bool TPowerCut::HasTempFile(const QString& file) {
    const QFileInfo info(file);
    const QString pattern = info.fileName() + QStringLiteral(".??????");
    return !info.dir().entryList({pattern}, QDir::Files | QDir::Hidden).isEmpty();
}

void TPowerCut::FreezeLocked() {
    cut_ = true;
}

void TPowerCut::Cut() {
    QMutexLocker lock(&mutex_);
    FreezeLocked();
}

void TPowerCut::CutWhen(std::function<bool(const QString&, platform::TWriteStep)> when) {
    QMutexLocker lock(&mutex_);
    when_ = std::move(when);
}

bool TPowerCut::IsCut() const {
    QMutexLocker lock(&mutex_);
    return cut_;
}

int TPowerCut::Step(const QString& path, platform::TWriteStep step) {
    QMutexLocker lock(&mutex_);
    if (!cut_ && when_ && when_(path, step))
        FreezeLocked();
    if (cut_)
        return EIO;
    const QString abs = QFileInfo(path).absoluteFilePath();
    switch (step) {
    case platform::TWriteStep::Sync:
        if (auto it = durable_.find(abs); it != durable_.end()) {
            // A whole-file replacement syncs its temporary file under the final name: that
            // counts only once the rename is in place and the folder synced.
            if (!HasTempFile(abs))
                it->second = Current(abs);
        } else {
            // A folder: the names in it as they are now.
            for (auto& [file, state] : durable_) {
                if (QFileInfo(file).absolutePath() != abs)
                    continue;
                const TState now = Current(file);
                if (!now.Exists) {
                    state = TState{};
                } else if (!state.Exists || now.Inode != state.Inode) {
                    // Renamed into place (its bytes synced first), or created in place with
                    // nothing of it synced yet.
                    state = renamed_.contains(file) ? now : TState{true, QByteArray(), now.Inode};
                }
                renamed_.remove(file);
            }
        }
        break;
    case platform::TWriteStep::Rename:
        if (durable_.count(abs))
            renamed_.insert(abs);
        break;
    default:
        break;
    }
    return 0;
}

void TPowerCut::Restore(bool newBoot) {
    QMutexLocker lock(&mutex_);
    cut_ = true; // the program's own writes stay out while the disk is put back
    for (auto& [file, state] : durable_) {
        const QFileInfo info(file);
        for (const QString& temp :
             info.dir().entryList({info.fileName() + QStringLiteral(".??????")}, QDir::Files))
            QFile::remove(info.dir().filePath(temp));
        QFile::remove(file);
        if (!state.Exists)
            continue;
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write(newBoot && IsSideLog(file) ? WithEarlierBoot(state.Bytes) : state.Bytes);
        f.close();
        state = Current(file);
    }
    renamed_.clear();
    when_ = {};
    cut_ = false;
}

QByteArray TPowerCut::Durable(const QString& file) const {
    QMutexLocker lock(&mutex_);
    const auto it = durable_.find(QFileInfo(file).absoluteFilePath());
    return it == durable_.end() ? QByteArray() : it->second.Bytes;
}
