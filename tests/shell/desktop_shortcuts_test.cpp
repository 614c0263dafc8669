#include "shell/desktop_shortcuts.h"

#include "config/app_cfg.h"
#include "config/utils.h"
#include "platform/folders.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

class DesktopShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        Exe = home.Path() + QStringLiteral("/build/shahengtong");
        QDir().mkpath(home.Path() + QStringLiteral("/build"));
        WriteExe(Exe, "version 1");
        runningExe = THookGuard(SetRunningExePath(Exe), &SetRunningExePath);
    }
    THookGuard runningExe;

    static void WriteExe(const QString& path, const QByteArray& content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }
    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    TScratchHome home;
    QString Exe;
};

TEST_F(DesktopShortcuts, DesktopEntryStartsAFreshInstalledCopy) {
    const QString installed = TAppConfig::ProgramConfigDir() + QStringLiteral("shahengtong");
    EXPECT_EQ(InstalledExePath(), installed);

    CreateDesktopShortcut();
    EXPECT_EQ(Read(installed), "version 1");
    EXPECT_TRUE(QFileInfo(installed).isExecutable());
    const QString entry = DesktopFolder() + QStringLiteral("/纱衡通.desktop");
    const QString text = QString::fromUtf8(Read(entry));
    EXPECT_TRUE(text.contains(QStringLiteral("Name=纱衡通\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=%1\n").arg(installed))) << text.toStdString();
    EXPECT_TRUE(
        text.contains(QStringLiteral("Path=%1\n").arg(QFileInfo(installed).absolutePath())));
    // The program's own picture, from a file beside the installed copy.
    const QString icon = TAppConfig::ProgramConfigDir() + QStringLiteral("纱衡通.png");
    EXPECT_TRUE(text.contains(QStringLiteral("Icon=%1\n").arg(icon))) << text.toStdString();
    EXPECT_TRUE(Read(icon).startsWith("\x89PNG"));
}

TEST_F(DesktopShortcuts, EachNewEntryRefreshesTheCopyButNeverCopiesItOntoItself) {
    CreateDesktopShortcut();
    WriteExe(Exe, "version 2");
    CreateAutoStartShortcut();
    EXPECT_EQ(Read(InstalledExePath()), "version 2");

    // Started from the installed copy: nothing to copy, the copy stays whole.
    SetRunningExePath(InstalledExePath());
    CreateDesktopShortcut();
    EXPECT_EQ(Read(InstalledExePath()), "version 2");
    EXPECT_FALSE(QFile::exists(InstalledExePath() + QStringLiteral(".new")));

    // A copy that cannot be made leaves the old one; the entry is written all the same.
    SetRunningExePath(home.Path() + QStringLiteral("/gone/shahengtong"));
    QFile::remove(DesktopFolder() + QStringLiteral("/纱衡通.desktop"));
    CreateDesktopShortcut();
    EXPECT_EQ(Read(InstalledExePath()), "version 2");
    EXPECT_TRUE(QFile::exists(DesktopFolder() + QStringLiteral("/纱衡通.desktop")));
}

// A packaged program is started where it is: no private copy, the icon from the theme, the
// program folder as working folder.
TEST_F(DesktopShortcuts, PackagedProgramIsStartedInPlace) {
    const QString system = platform::SystemProgramFolder();
    if (!QFileInfo(system).isDir())
        GTEST_SKIP() << system.toStdString() << " does not exist on this machine";
    const QString packaged = system + QStringLiteral("/shahengtong");
    SetRunningExePath(packaged);
    EXPECT_EQ(ShortcutTargetPath(), packaged);

    CreateDesktopShortcut();
    CreateAutoStartShortcut();
    EXPECT_FALSE(QFile::exists(InstalledExePath()));
    const QString programFolder = QDir::cleanPath(TAppConfig::ProgramConfigDir());
    for (const QString& entry : {DesktopFolder() + QStringLiteral("/纱衡通.desktop"),
                                 StartupFolder() + QStringLiteral("/纱衡通.desktop")}) {
        const QString text = QString::fromUtf8(Read(entry));
        EXPECT_TRUE(text.contains(QStringLiteral("Exec=%1\n").arg(packaged))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Path=%1\n").arg(programFolder)))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Icon=shahengtong\n"))) << text.toStdString();
    }

    // The same program started from elsewhere keeps its private copy.
    SetRunningExePath(Exe);
    EXPECT_EQ(ShortcutTargetPath(), InstalledExePath());
}

TEST_F(DesktopShortcuts, AutoStartEntryComesAndGoes) {
    EXPECT_FALSE(AutoStartShortcutExists());
    CreateAutoStartShortcut(); // the autostart folder does not exist before
    EXPECT_TRUE(AutoStartShortcutExists());
    EXPECT_TRUE(QFile::exists(StartupFolder() + QStringLiteral("/纱衡通.desktop")));
    RemoveAutoStartShortcut();
    EXPECT_FALSE(AutoStartShortcutExists());
    RemoveAutoStartShortcut(); // removed by hand before: no error
    EXPECT_FALSE(AutoStartShortcutExists());
}

TEST_F(DesktopShortcuts, AnEntryThatCannotBeWrittenThrows) {
    // A file where the autostart folder should be.
    QDir().mkpath(QFileInfo(StartupFolder()).absolutePath());
    WriteExe(StartupFolder(), "not a folder");
    EXPECT_THROW(CreateAutoStartShortcut(), EShortcut);
    EXPECT_FALSE(AutoStartShortcutExists());
}

} // namespace
