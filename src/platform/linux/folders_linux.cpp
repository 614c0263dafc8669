/*
 * Works out the user's data, autostart, desktop and documents folders, creates folders, and
 * locates the running program and a client library. User folders come from the environment or Qt
 * with a fallback below HOME; an empty string means that no place was found. MakeWritableFolder
 * relies on MakePrivateFolder and, when that fails, on MissingFolderError to pick the most telling
 * error code.
 */
#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QString Home() {
    QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QString() : QDir::cleanPath(home);
}

// An XDG base folder: the variable when it holds an absolute path, else ~/<fallback>.
QString XdgBase(const char* variable, const QString& fallback) {
    QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    QString home = Home();
    return home.isEmpty() ? QString() : home + u'/' + fallback;
}

} // namespace

// Recurses to the parent first: with /home/u present, /home/u/a/b makes a and then b. New folders
// get at most mode 0700, existing ones keep theirs. The root is its own parent, which ends the
// recursion.
bool MakePrivateFolder(const QString& path) {
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean && !MakePrivateFolder(parent))
        return false;
    return ::mkdir(QFile::encodeName(clean).constData(), 0700) == 0 || errno == EEXIST;
}

int MakeWritableFolder(const QString& path) {
    if (!MakePrivateFolder(path)) {
        // Saved at once, since the file checks in MissingFolderError can overwrite errno.
        const int err = errno;
        const int why = MissingFolderError(path);
        // ENOENT says the least, so mkdir's own error, such as ENOSPC, is preferred to it.
        return why != ENOENT ? why : (err != 0 ? err : ENOENT);
    }
    return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0 ? 0 : errno;
}

// Climbs to the nearest existing folder and tests whether an entry could be created there. For
// /mnt/a/b with only /mnt present, the result is EACCES if /mnt is closed to the user and ENOENT
// if it is writable.
int MissingFolderError(const QString& folder) {
    QString at = QDir::cleanPath(QDir(folder).absolutePath());
    while (!QFileInfo(at).isDir()) {
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at)
            return ENOENT;
        at = parent;
    }
    if (::access(QFile::encodeName(at).constData(), W_OK | X_OK) != 0)
        return errno;
    return ENOENT;
}

QString LocalAppDataFolder() {
    return XdgBase("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString DesktopFolder() {
    // user-dirs.dirs names the desktop in the user's language; Qt reads it for us.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (dir.isEmpty()) {
        QString home = Home();
        return home.isEmpty() ? QString() : home + QStringLiteral("/Desktop");
    }
    return QDir::cleanPath(dir);
}

QString DocumentsFolder() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (dir.isEmpty()) {
        QString home = Home();
        return home.isEmpty() ? QString() : home + QStringLiteral("/Documents");
    }
    return QDir::cleanPath(dir);
}

QString AutostartFolder() {
    QString base = XdgBase("XDG_CONFIG_HOME", QStringLiteral(".config"));
    return base.isEmpty() ? QString() : base + QStringLiteral("/autostart");
}

QString ExecutablePath() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString ExecutableFolder() {
    return QFileInfo(ExecutablePath()).absolutePath();
}

QString SystemProgramFolder() {
    return QStringLiteral(SHW_INSTALL_BINDIR);
}

bool IsSystemInstalled(const QString& exe) {
    // Canonical on both sides: /bin is a link to /usr/bin on merged-/usr systems.
    const QFileInfo system(SystemProgramFolder());
    const QString folder = QFileInfo(QFileInfo(exe).absolutePath()).canonicalFilePath();
    // A folder that does not exist has an empty canonical path; without the first test two missing
    // folders would compare equal.
    return !folder.isEmpty() && folder == system.canonicalFilePath();
}

QString HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return QString::fromLocal8Bit(name);
}

QString SystemDBClientLibrary() {
    // Ask the dynamic loader where it finds the library rather than guessing folders.
    void* handle = dlopen("libmariadb.so.3", RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        return {};
    QString path;
    if (void* symbol = dlsym(handle, "mysql_init")) {
        Dl_info info{};
        if (dladdr(symbol, &info) && info.dli_fname)
            path = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteFilePath();
    }
    // dli_fname belongs to the loaded library, so the path is copied into a QString before the
    // handle is released.
    dlclose(handle);
    return path;
}

} // namespace platform
