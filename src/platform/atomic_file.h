// Data files are replaced whole: a temporary file in the same folder, flushed and synced,
// renamed over the old one, then the folder synced. A crash never leaves half a file.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Returns 0 on success, otherwise the system error code (errno) of the failing step; the
// old file is then untouched.
int WriteFileAtomically(const QString& path, const QByteArray& data);

} // namespace platform
