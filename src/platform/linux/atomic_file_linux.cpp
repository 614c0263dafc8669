#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int SyncFolder(const QString& folder) {
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

} // namespace

int WriteFileAtomically(const QString& path, const QByteArray& data, TFileAccess access) {
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        return errno ? errno : EIO;
    // Set on the temporary file, so the name never stands for a readable file meanwhile.
    if (access == TFileAccess::OwnerOnly &&
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const int rc = errno ? errno : EPERM;
        file.cancelWriting();
        return rc;
    }
    if (file.write(data) != data.size()) {
        int rc = errno ? errno : EIO;
        file.cancelWriting();
        return rc;
    }
    errno = 0;
    if (!file.commit()) // flushes and fsyncs the temporary file before the rename
        return errno ? errno : EIO;
    return SyncFolder(QFileInfo(path).absolutePath());
}

} // namespace platform
