// Desktop and autostart entries of the program. Both start a private installed copy of the
// executable in the program configuration folder, which each new entry refreshes first.
#pragma once

#include <QString>

inline const QString kShortcutName = QStringLiteral("纱衡通");
inline const QString kShortcutFileName = QStringLiteral("纱衡通.desktop");

// The program configuration folder followed by the running executable's file name.
QString InstalledExePath();

// Copies the running executable to InstalledExePath (unless it is that copy; a failed copy
// leaves the old one in place), then writes the entry. The entry's failure throws
// EShortcut.
void CreateDesktopShortcut();
void CreateAutoStartShortcut();
bool AutoStartShortcutExists();
void RemoveAutoStartShortcut(); // a missing entry is no error

// The executable the shortcuts take as the running one ("" restores the process's own);
// for tests.
QString SetRunningExePath(const QString& path); // returns the old
