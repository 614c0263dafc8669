// Data files are replaced whole: a temporary file in the same folder, flushed and synced,
// renamed over the old one, then the folder synced. A crash never leaves half a file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace platform {

// Who may read the file written. The program's data and configuration files hold what only
// their owner should see (scrambled passwords, weights); files that other programs open
// (launcher entries, icons, executables) get the usual permissions.
enum class TFileAccess { OwnerOnly, Shared };

// Returns 0 on success, otherwise the system error code (errno) of the failing step; the
// old file is then untouched.
int WriteFileAtomically(const QString& path, const QByteArray& data,
                        TFileAccess access = TFileAccess::OwnerOnly);

// What a WriteFileAtomically cut short (the program killed, the power gone) leaves: its
// temporary file "<file>.XXXXXX" (six letters or digits) beside the file it was to replace,
// which still holds what it held before. Removes the user's regular files of `folder` named
// so whose "<file>" part `isOurs` accepts; with `madeBeforeBoot` only those last changed
// before the machine last started (beside a file other programs write too, one of theirs may
// be under way). Returns the names removed.
QStringList RemoveWriteLeftovers(const QString& folder,
                                 const std::function<bool(const QString& file)>& isOurs,
                                 bool madeBeforeBoot = false);

// Opens a data file without following a symbolic link in its place: a link planted there
// would lead reads and writes to a file the program never made (ELOOP then). `forUpdate`
// opens it for reading and writing, created owner-only when missing (a small record
// rewritten in place). The descriptor (close-on-exec), or -errno.
int OpenDataFile(const QString& path, bool forUpdate = false);
// The whole of a data file, opened as OpenDataFile opens it, into `data` (empty on failure).
// 0 or errno (ENOENT: missing, ELOOP: a link in its place).
int ReadDataFile(const QString& path, QByteArray* data);

// Writes `data` over the start of the data file open as `fd` (a small record rewritten in
// place; `path` names it for the write seam) and, unless `sync` is false, makes it durable.
// Returns 0 or errno. A record that must also survive as a file (its name in the folder)
// is created with WriteFileAtomically first.
int OverwriteDataFile(int fd, const QString& path, const QByteArray& data, bool sync);

// Makes the names in `folder` durable: files created, renamed or removed there since. 0 or
// errno.
int SyncFolder(const QString& folder);

} // namespace platform
