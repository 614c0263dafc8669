// Where the operating system keeps the user's folders, and who this computer is.
#pragma once

#include <QString>

namespace platform {

// The per-user local application-data folder: $XDG_DATA_HOME, else ~/.local/share.
// "" when neither is known.
QString LocalAppDataFolder();
// The user's desktop folder (XDG user dirs, else ~/Desktop); "" when unknown.
QString DesktopFolder();
// The user's documents folder (XDG user dirs, else ~/Documents); "" when unknown.
QString DocumentsFolder();
// The folder whose launcher entries start with the user's session:
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; "" when unknown.
QString AutostartFolder();
// Creates the folder and any missing folder above it, each readable by its owner only (0700);
// folders that exist already are left as they are. False when one cannot be created.
bool MakePrivateFolder(const QString& path);
// MakePrivateFolder, then whether files can be created in the folder: 0, or the system error
// code (errno) that says why not (EROFS, EACCES, ...).
int MakeWritableFolder(const QString& path);
// Why a file in `folder` cannot be created when the folder itself is missing: the error of
// its nearest existing parent when that one cannot be written (a read-only or foreign home
// leaves the program's folders uncreated), else ENOENT.
int MissingFolderError(const QString& folder);
// The running executable's full path and folder (no trailing separator).
QString ExecutablePath();
QString ExecutableFolder();
// The folder a system install puts the program in (the build's install prefix + bin).
QString SystemProgramFolder();
// True when `exe` sits in SystemProgramFolder: a packaged program, owned by the package
// manager, that no user may copy over or write beside.
bool IsSystemInstalled(const QString& exe);
// The computer's host name; "" on failure.
QString HostName();
// Full path of the system's MySQL client library (libmariadb.so.3); "" when the
// system has none.
QString SystemDBClientLibrary();

} // namespace platform
