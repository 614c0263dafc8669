#include "platform/instance_lock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kRetryMs = 50;

// Read access is enough for flock: a lock file another hand made read-only still serves.
int OpenLockFile(const QString& folder) {
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(kInstanceLockFile));
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd;
}

} // namespace

TInstanceLock::TResult TInstanceLock::TryLock(const QString& folder) {
    return Take(folder, 0);
}

TInstanceLock::TResult TInstanceLock::WaitLock(const QString& folder, int timeoutMs) {
    return Take(folder, timeoutMs);
}

TInstanceLock::TResult TInstanceLock::Take(const QString& folder, int timeoutMs) {
    Unlock();
    error_ = 0;
    const int fd = OpenLockFile(folder);
    if (fd < 0) {
        error_ = errno;
        return TResult::Failed;
    }
    // An flock belongs to the open file, not to the process: it is never passed to a
    // started program (close-on-exec) and goes with the last descriptor, whatever ends us.
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return TResult::Locked;
        }
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK || deadline.hasExpired()) {
            ::close(fd);
            if (err == EWOULDBLOCK)
                return TResult::Busy;
            error_ = err;
            return TResult::Failed;
        }
        ::poll(nullptr, 0, int(std::min<qint64>(kRetryMs, deadline.remainingTime())));
    }
}

void TInstanceLock::Unlock() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace platform
