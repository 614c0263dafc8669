// A file that grows by appends, each made durable (written and data-synced) before the call
// returns: the side logs of the record files.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

class TSyncedAppendFile {
public:
    TSyncedAppendFile() = default;
    TSyncedAppendFile(const TSyncedAppendFile&) = delete;
    TSyncedAppendFile& operator=(const TSyncedAppendFile&) = delete;
    ~TSyncedAppendFile();

    // Opens an existing file for appending, never through a symbolic link in its place
    // (ELOOP). Returns 0 or the system error code (errno).
    int Open(const QString& path);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();
    // Cuts the file to `size` bytes and syncs it (dropping a torn tail before new appends).
    int Truncate(qint64 size);
    // Writes all bytes at the end, then fdatasync (unless `sync` is false: the bytes then
    // survive a killed process but not a power cut, until a later synced append). On failure
    // the file is cut back to its size before the call where possible, so a later append
    // does not follow half an entry.
    int Append(const QByteArray& data, bool sync = true);
    // Makes every append so far durable (the unsynced ones included). Returns 0 or errno.
    int Sync();
    qint64 Size() const { return size_; }

private:
    int fd_ = -1;
    qint64 size_ = 0;
    QString path_;
};

} // namespace platform
