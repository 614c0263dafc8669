// Launcher entries (the desktop's shortcuts).
#pragma once

#include <QString>

namespace platform {

struct TShellLink {
    QString Target;        // executable
    QString Arguments;     // appended to the command line as given
    QString Description;   // shown as the entry's name and comment
    QString WorkingFolder; // "" for none
    QString IconFile;      // picture file shown for the entry; "" for the desktop's default
};

// Writes the entry to linkFile, replacing an existing file atomically. Returns 0 on
// success, otherwise the system error code (errno) of the failing step.
int WriteShellLink(const TShellLink& link, const QString& linkFile);

} // namespace platform
