// The data folder belongs to one program at a time: a lock on a file in it, held for the
// process's life, so that the system lets go of it however the process ends (kill -9 and
// a crash included). Nothing is guessed from what a dead program left behind.
#pragma once

#include <QString>

namespace platform {

class TInstanceLock {
public:
    enum class TResult {
        Locked, // this process holds the folder now
        Busy,   // another process holds it
        Failed, // the lock file cannot be had (Error() says why)
    };

    TInstanceLock() = default;
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;
    ~TInstanceLock() { Unlock(); }

    TResult TryLock(const QString& folder);
    // TryLock again and again while the folder is busy, for up to timeoutMs.
    TResult WaitLock(const QString& folder, int timeoutMs);
    void Unlock();
    bool Locked() const { return fd_ >= 0; }
    int Error() const { return error_; } // the system error code of the last Failed

private:
    TResult Take(const QString& folder, int timeoutMs);

    int fd_ = -1;
    int error_ = 0;
};

// The lock's file in the folder; it stays there between runs.
inline const QString kInstanceLockFile = QStringLiteral(".lock");

} // namespace platform
