#include "platform/synced_append.h"
#include "platform/write_faults.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

TSyncedAppendFile::~TSyncedAppendFile() {
    Close();
}

int TSyncedAppendFile::Open(const QString& path) {
    Close();
    if (int err = InjectedWriteFault(path, TWriteStep::Open))
        return err;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    size_ = st.st_size;
    path_ = path;
    return 0;
}

void TSyncedAppendFile::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    size_ = 0;
    path_.clear();
}

namespace {
// Best effort: a failed append is cut back to where it began. The error the caller gets is
// the append's; a cut that fails as well leaves a torn tail, which the reader drops.
void CutBack(int fd, qint64 size) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd, size);
}
} // namespace

int TSyncedAppendFile::Truncate(qint64 size) {
    if (fd_ < 0)
        return EBADF;
    if (int err = InjectedWriteFault(path_, TWriteStep::Write))
        return err;
    if (::ftruncate(fd_, size) != 0)
        return errno;
    size_ = size; // cut, whether or not durably: appends go on from here
    if (int err = InjectedWriteFault(path_, TWriteStep::Sync))
        return err;
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

int TSyncedAppendFile::Sync() {
    if (fd_ < 0)
        return EBADF;
    if (int err = InjectedWriteFault(path_, TWriteStep::Sync))
        return err;
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

int TSyncedAppendFile::Append(const QByteArray& data, bool sync) {
    if (fd_ < 0)
        return EBADF;
    if (int err = InjectedWriteFault(path_, TWriteStep::Write))
        return err;
    const char* p = data.constData();
    qint64 left = data.size();
    qint64 at = size_;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, p, size_t(left), at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            const int err = n < 0 ? errno : EIO; // nothing written and no error: never loop
            CutBack(fd_, size_);
            return err;
        }
        p += n;
        at += n;
        left -= n;
    }
    if (sync) {
        int err = InjectedWriteFault(path_, TWriteStep::Sync);
        if (err == 0 && ::fdatasync(fd_) != 0)
            err = errno;
        if (err != 0) {
            CutBack(fd_, size_);
            return err;
        }
    }
    size_ = at;
    return 0;
}

} // namespace platform
