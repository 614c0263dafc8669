// Desktop and autostart entries of the program. A program started from anywhere but the
// system's program folder gets a private installed copy in the program configuration
// folder, which each new entry refreshes first and the entries start. A packaged program
// (in the system's program folder) is started where it is: the package manager keeps it
// current, and a private copy would never see its updates.
#pragma once

#include <QString>

inline const QString kShortcutName = QStringLiteral("纱衡通");
inline const QString kShortcutFileName = QStringLiteral("纱衡通.desktop");

// The program configuration folder followed by the running executable's file name.
QString InstalledExePath();

// What the entries start: the packaged program itself, else InstalledExePath.
QString ShortcutTargetPath();

// Copies the running executable to InstalledExePath (unless it is that copy or a packaged
// program; a failed copy leaves the old one in place), then writes the entry. The entry's
// failure throws EShortcut.
void CreateDesktopShortcut();
void CreateAutoStartShortcut();
bool AutoStartShortcutExists();
void RemoveAutoStartShortcut(); // a missing entry is no error

// The executable the shortcuts take as the running one ("" restores the process's own);
// for tests.
QString SetRunningExePath(const QString& path); // returns the old
