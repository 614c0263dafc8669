#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/write_faults.h"

#include <QFile>
#include <QFileInfo>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int SyncFolder(const QString& folder) {
    if (int err = InjectedWriteFault(folder, TWriteStep::Sync))
        return err;
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

namespace {

// Every byte, or the error: a short write on a full disk is an error, never a shorter file.
int WriteAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    size_t left = size_t(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        p += n;
        left -= size_t(n);
    }
    return 0;
}

} // namespace

// Written on the file descriptor itself rather than through a buffered save file: a buffered
// writer can lose the error of its last flush and rename a short or empty file into place.
int WriteFileAtomically(const QString& path, const QByteArray& data, TFileAccess access) {
    const QByteArray target = QFile::encodeName(path);
    // Same folder and name pattern as before, so a leftover of a crash looks as it always did.
    QByteArray temp = target + ".XXXXXX";
    if (int err = InjectedWriteFault(path, TWriteStep::Open))
        return err;
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created 0600, never through a link
    if (fd < 0)
        return errno == ENOENT ? MissingFolderError(QFileInfo(path).absolutePath()) : errno;
    int rc = 0;
    if (access == TFileAccess::Shared) {
        // A file others open keeps the mode it had; a new one gets the usual one.
        struct stat st {};
        mode_t mode;
        if (::lstat(target.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        if (::fchmod(fd, mode) != 0)
            rc = errno;
    }
    if (rc == 0)
        rc = InjectedWriteFault(path, TWriteStep::Write);
    if (rc == 0)
        rc = WriteAll(fd, data);
    if (rc == 0)
        rc = InjectedWriteFault(path, TWriteStep::Sync);
    if (rc == 0 && ::fsync(fd) != 0)
        rc = errno;
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0)
        rc = InjectedWriteFault(path, TWriteStep::Rename);
    if (rc == 0 && ::rename(temp.constData(), target.constData()) != 0)
        rc = errno;
    if (rc != 0) {
        ::unlink(temp.constData());
        return rc;
    }
    return SyncFolder(QFileInfo(path).absolutePath());
}

QStringList RemoveWriteLeftovers(const QString& folder,
                                 const std::function<bool(const QString& file)>& isOurs,
                                 bool madeBeforeBoot) {
    QStringList removed;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return removed;
    time_t bootTime = 0;
    if (madeBeforeBoot) {
        timespec now{}, up{};
        if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
            ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) {
            ::closedir(dir);
            return removed;
        }
        bootTime = now.tv_sec - up.tv_sec;
    }
    const int dirFd = ::dirfd(dir);
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        // mkostemp's six characters, after the name of the file and a dot.
        const char* name = entry->d_name;
        const size_t len = std::strlen(name);
        if (len < 8 || name[len - 7] != '.')
            continue;
        bool random = true;
        for (size_t i = len - 6; i < len && random; ++i)
            random = std::isalnum(static_cast<unsigned char>(name[i])) != 0;
        if (!random)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me || (madeBeforeBoot && st.st_mtime >= bootTime))
            continue;
        const QString file = QFile::decodeName(QByteArray(name, qsizetype(len - 7)));
        if (!isOurs(file))
            continue;
        if (::unlinkat(dirFd, name, 0) == 0)
            removed.append(QFile::decodeName(name));
    }
    ::closedir(dir);
    return removed;
}

int ReadDataFile(const QString& path, QByteArray* data) {
    data->clear();
    const int fd = OpenDataFile(path);
    if (fd < 0)
        return -fd;
    QByteArray out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return err;
        }
        out.append(chunk, qsizetype(n));
    }
    ::close(fd);
    *data = std::move(out);
    return 0;
}

int OpenDataFile(const QString& path, bool forUpdate) {
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_CLOEXEC | O_NOFOLLOW | (forUpdate ? O_RDWR | O_CREAT : O_RDONLY);
    const int fd = ::open(name.constData(), flags, 0600);
    return fd >= 0 ? fd : -errno;
}

int OverwriteDataFile(int fd, const QString& path, const QByteArray& data, bool sync) {
    if (int err = InjectedWriteFault(path, TWriteStep::Write))
        return err;
    const char* p = data.constData();
    qint64 left = data.size();
    qint64 at = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, size_t(left), at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 ? errno : EIO;
        }
        p += n;
        at += n;
        left -= n;
    }
    if (!sync)
        return 0;
    if (int err = InjectedWriteFault(path, TWriteStep::Sync))
        return err;
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

} // namespace platform
