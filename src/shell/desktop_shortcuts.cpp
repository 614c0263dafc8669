#include "shell/desktop_shortcuts.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "config/utils.h"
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
    if (source == target)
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

void CreateShortcutIn(const QString& folder) {
    RefreshInstalledCopy();
    if (folder.isEmpty())
        throw EShortcut(QStringLiteral("找不到存放快捷方式的文件夹"), ENOENT);
    // Unlike the desktop of Windows, the autostart folder often does not exist yet.
    QDir().mkpath(folder);
    const QString target = InstalledExePath();
    CreateShortcut(target, folder + u'/' + kShortcutFileName, kShortcutName, QString(),
                   QFileInfo(target).absolutePath());
}

QString AutoStartShortcutPath() {
    return StartupFolder() + u'/' + kShortcutFileName;
}

} // namespace

QString InstalledExePath() {
    return TAppConfig::ProgramConfigDir() + QFileInfo(RunningExePath()).fileName();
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
