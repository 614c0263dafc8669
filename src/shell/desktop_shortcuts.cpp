#include "shell/desktop_shortcuts.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/utils.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

QString gRunningExe;

QString RunningExePath() {
    return gRunningExe.isEmpty() ? platform::ExecutablePath() : gRunningExe;
}

// Copies beside the target first and renames over it, so a copy that fails half-way (a
// full disk) still leaves the old installed copy whole.
void RefreshInstalledCopy() {
    const QString source = RunningExePath();
    const QString target = InstalledExePath();
    if (source == target || platform::IsSystemInstalled(source))
        return;
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString temp = target + QStringLiteral(".new");
    QFile::remove(temp);
    if (!QFile::copy(source, temp)) {
        LogError(QStringLiteral("复制程序到%1失败").arg(target));
        return;
    }
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) !=
        0) {
        LogError(QStringLiteral("复制程序到%1失败").arg(target));
        QFile::remove(temp);
    }
}

// The name under which the package puts the program's icon into the desktop's icon theme.
const QString kPackagedIconName = QStringLiteral("shahengtong");

// The entry's picture: the program's icon, written beside the installed copy (the desktop
// reads it from a file, not from the executable's resources).
QString WriteIconFile() {
    const QString path = TAppConfig::ProgramConfigDir() + kShortcutName + QStringLiteral(".png");
    QFile resource(AppIconResource(256));
    if (!resource.open(QIODevice::ReadOnly))
        return {};
    const QByteArray picture = resource.readAll();
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == picture)
        return path;
    existing.close();
    if (platform::WriteFileAtomically(path, picture, platform::TFileAccess::Shared) != 0) {
        LogError(QStringLiteral("写入图标文件%1失败").arg(path));
        return {};
    }
    return path;
}

void CreateShortcutIn(const QString& folder) {
    RefreshInstalledCopy();
    if (folder.isEmpty())
        throw EShortcut(QStringLiteral("找不到存放快捷方式的文件夹"), ENOENT);
    // Unlike the desktop of Windows, the autostart folder often does not exist yet.
    QDir().mkpath(folder);
    const QString target = ShortcutTargetPath();
    if (platform::IsSystemInstalled(target)) {
        // Started in the user's program folder, where its files are, not in /usr/bin.
        QDir().mkpath(TAppConfig::ProgramConfigDir());
        CreateShortcut(target, folder + u'/' + kShortcutFileName, kShortcutName, QString(),
                       QDir::cleanPath(TAppConfig::ProgramConfigDir()), kPackagedIconName);
        return;
    }
    CreateShortcut(target, folder + u'/' + kShortcutFileName, kShortcutName, QString(),
                   QFileInfo(target).absolutePath(), WriteIconFile());
}

QString AutoStartShortcutPath() {
    return StartupFolder() + u'/' + kShortcutFileName;
}

} // namespace

QString InstalledExePath() {
    return TAppConfig::ProgramConfigDir() + QFileInfo(RunningExePath()).fileName();
}

QString ShortcutTargetPath() {
    const QString running = RunningExePath();
    return platform::IsSystemInstalled(running) ? running : InstalledExePath();
}

void CreateDesktopShortcut() {
    CreateShortcutIn(DesktopFolder());
}

void CreateAutoStartShortcut() {
    CreateShortcutIn(StartupFolder());
}

bool AutoStartShortcutExists() {
    return QFileInfo::exists(AutoStartShortcutPath());
}

void RemoveAutoStartShortcut() {
    QFile::remove(AutoStartShortcutPath());
}

QString SetRunningExePath(const QString& path) {
    return std::exchange(gRunningExe, path);
}
