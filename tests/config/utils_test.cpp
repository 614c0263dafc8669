#include "config/utils.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct TCountCase {
    int value, width;
    bool zeros;
    const char* text;
};

TEST(UtilsTest, FormatCount) {
    const TCountCase cases[] = {
        {1234567, 0, false, "1,234,567"},
        {123, 0, false, "123"},
        {0, 0, false, "0"},
        {1234, 4, false, "1,234"},
        {5, 4, false, "   5"},
        {12345, 4, false, "12,345"},
        {999, 4, false, " 999"},
        {1234, 7, true, "0,001,234"},
        {1000000, 4, false, "1,000,000"},
        {2147483647, 0, false, "2,147,483,647"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCount(c.value, c.width, c.zeros), QString::fromLatin1(c.text))
            << c.value << " width " << c.width;
}

TEST(UtilsTest, BytesToHex) {
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF, 0x00, 0x7e};
    EXPECT_EQ(BytesToHex(bytes, 3), QStringLiteral("01ABFF"));
    EXPECT_EQ(BytesToHex(bytes, 5), QStringLiteral("01ABFF007E"));
    EXPECT_EQ(BytesToHex(bytes, 0), QString());
    EXPECT_EQ(BytesToHex(QByteArray("\x10\x20", 2)), QStringLiteral("1020"));
}

TEST(UtilsTest, FoldersFollowTheUsersSettings) {
    TScratchHome home;
    EXPECT_EQ(StartupFolder(), home.Path() + QStringLiteral("/.config/autostart"));
    qputenv("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(StartupFolder(), home.Path() + QStringLiteral("/.config/autostart"));
    EXPECT_EQ(DesktopFolder(), home.Path() + QStringLiteral("/Desktop"));
    EXPECT_FALSE(ComputerName().isEmpty());
}

QString ReadText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(UtilsTest, ShortcutIsALauncherEntryAndReplacesAnOldOne) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("纱衡通.desktop"));
    {
        QFile old(link);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[Desktop Entry]\nName=old\n");
    }
    CreateShortcut(QStringLiteral("/opt/纱衡通/bin dir/shahengtong"), link,
                   QStringLiteral("纱衡通"), QStringLiteral("admin"),
                   QStringLiteral("/opt/纱衡通/bin dir"));
    const QString text = ReadText(link);
    EXPECT_EQ(text, QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n"
                                   "Name=纱衡通\nComment=纱衡通\n"
                                   "Exec=\"/opt/纱衡通/bin dir/shahengtong\" admin\n"
                                   "Path=/opt/纱衡通/bin dir\nTerminal=false\n"));
    EXPECT_TRUE(QFileInfo(link).isExecutable());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "no temporary file left";

    CreateShortcut(QStringLiteral("/usr/bin/shw"), link, QString(), QString(), QString());
    EXPECT_EQ(ReadText(link), QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n"
                                             "Name=shw\nExec=/usr/bin/shw\nTerminal=false\n"));
}

TEST(UtilsTest, ShortcutFailureCarriesTheSystemCode) {
    QTemporaryDir dir;
    try {
        CreateShortcut(QStringLiteral("/usr/bin/shw"),
                       dir.filePath(QStringLiteral("no/such/x.desktop")), QStringLiteral("d"),
                       QString(), QString());
        FAIL() << "no error";
    } catch (const EShortcut& e) {
        EXPECT_EQ(e.Code(), ENOENT);
    }
}

} // namespace
