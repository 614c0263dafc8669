#include "config/app_cfg.h"
#include "config/log_writer.h"

#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class AppCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Deployment defaults come from a file of the test, never from the build folder.
        SetDeployConfigPath(dir_.filePath(QStringLiteral("deploy.cfg")));
    }
    void TearDown() override { SetDeployConfigPath({}); }
    QString Path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)); }

    QTemporaryDir dir_;
};

struct TDBParamsCase {
    const char* file;
    const char* server;
    uint16_t port;
    const char* database;
    const char* user;
    const char* password;
};

TEST_F(AppCfgTest, AppDBParamsFromKeysAndDefaults) {
    const QString secret = ScrambleText(QStringLiteral("口令 pw"));
    WriteAll(Path("deploy.cfg"), "APPDB.DEFAULT_SERVER=db.factory\r\nAPPDB.DEFAULT_PASSWORD=" +
                                     ScrambleText(QStringLiteral("deploy-pw")).toLatin1() + "\r\n");
    const QByteArray pw = "APPDB.PASSWORD=" + secret.toLatin1();
    const TDBParamsCase cases[] = {
        {"", "db.factory", 3306, "qzp_work", "root", "deploy-pw"},
        {"appdb.user=abc", "db.factory", 3306, "qzp_work", "abc", "deploy-pw"},
        {"APPDB.NAME=  prod  \r\nAPPDB.SERVER= 10.0.0.5 ", "10.0.0.5", 3306, "prod", "root",
         "deploy-pw"},
        {"APPDB.NAME=\nAPPDB.USER=   ", "db.factory", 3306, "qzp_work", "root", "deploy-pw"},
        {"APPDB.PORT=abc", "db.factory", 3306, "qzp_work", "root", "deploy-pw"},
        {"APPDB.PORT=3307", "db.factory", 3307, "qzp_work", "root", "deploy-pw"},
        {"APPDB.PORT=70000", "db.factory", 3306, "qzp_work", "root", "deploy-pw"},
        {"APPDB.PASSWORD=", "db.factory", 3306, "qzp_work", "root", "deploy-pw"},
        {pw.constData(), "db.factory", 3306, "qzp_work", "root", "口令 pw"},
        // The first matching line wins; a line without "=" never matches.
        {"APPDB.PORT\r\nAPPDB.PORT=3310\r\nappdb.port=3311", "db.factory", 3310, "qzp_work", "root",
         "deploy-pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteAll(Path("global.cfg"), c.file);
        TGlobalConfig cfg(Path("global.cfg"));
        TDBParams p;
        cfg.GetAppDBParams(p);
        EXPECT_EQ(p.Server, QString::fromUtf8(c.server));
        EXPECT_EQ(p.Port, c.port);
        EXPECT_EQ(p.Database, QString::fromUtf8(c.database));
        EXPECT_EQ(p.User, QString::fromUtf8(c.user));
        EXPECT_EQ(p.Password, QString::fromUtf8(c.password));
        EXPECT_FALSE(cfg.Modified());
    }
}

TEST_F(AppCfgTest, WithoutDeploymentFileTheServerIsLocalAndThePasswordEmpty) {
    TGlobalConfig cfg(Path("global.cfg"));
    TDBParams p;
    cfg.GetAppDBParams(p);
    EXPECT_EQ(p.Server, QStringLiteral("localhost"));
    EXPECT_EQ(p.Password, QString());
}

TEST_F(AppCfgTest, WritesInPlaceAppendsAndKeepsOtherLines) {
    WriteAll(Path("a.cfg"), "# note\rcomm.port=ttyS0\nComm.BPS=9600\r\n\r\nx=1");
    {
        TAppConfig cfg(Path("a.cfg"), false);
        EXPECT_EQ(cfg.Lines().size(), 5);
        EXPECT_EQ(cfg.ReadString(QStringLiteral("COMM.PORT")), QStringLiteral("ttyS0"));
        EXPECT_EQ(cfg.ReadString(QStringLiteral("missing")), QString());
        cfg.WriteString(QStringLiteral("comm.bps"), QStringLiteral("4800"));
        cfg.WriteString(QStringLiteral("comm.stop"), QString());
        cfg.WriteString(QStringLiteral("名称"), QStringLiteral("值=含等号"));
        EXPECT_TRUE(cfg.Modified());
        EXPECT_EQ(ReadAll(Path("a.cfg")),
                  QByteArray("# note\rcomm.port=ttyS0\nComm.BPS=9600\r\n\r\nx=1"))
            << "nothing reaches the disk before the store is released";
    }
    EXPECT_EQ(
        ReadAll(Path("a.cfg")),
        QByteArray("# note\r\ncomm.port=ttyS0\r\ncomm.bps=4800\r\n\r\nx=1\r\ncomm.stop=\r\n") +
            QStringLiteral("名称=值=含等号\r\n").toUtf8());
    TAppConfig again(Path("a.cfg"), false);
    EXPECT_EQ(again.ReadString(QStringLiteral("名称")), QStringLiteral("值=含等号"));
    EXPECT_EQ(again.ReadString(QStringLiteral("comm.stop")), QString());
}

TEST_F(AppCfgTest, ReleasingAnUnchangedStoreLeavesTheFileAlone) {
    WriteAll(Path("a.cfg"), "k=v\n");
    const QDateTime old = QDateTime::currentDateTime().addDays(-3);
    {
        QFile f(Path("a.cfg"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    {
        TAppConfig cfg(Path("a.cfg"), false);
        cfg.ReadString(QStringLiteral("k"));
    }
    EXPECT_EQ(ReadAll(Path("a.cfg")), QByteArray("k=v\n"));
    EXPECT_EQ(QFileInfo(Path("a.cfg")).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
    EXPECT_FALSE(QFile::exists(Path("missing.cfg")));
    { TAppConfig missing(Path("missing.cfg"), false); }
    EXPECT_FALSE(QFile::exists(Path("missing.cfg")))
        << "a store that was never written creates no file";
}

TEST_F(AppCfgTest, ReloadDropsUnsavedWrites) {
    WriteAll(Path("a.cfg"), "k=old\r\n");
    TAppConfig cfg(Path("a.cfg"), false);
    cfg.WriteString(QStringLiteral("k"), QStringLiteral("new"));
    cfg.Reload();
    EXPECT_EQ(cfg.ReadString(QStringLiteral("k")), QStringLiteral("old"));
    EXPECT_FALSE(cfg.Modified());
    WriteAll(Path("a.cfg"), "k=edited elsewhere\r\n");
    cfg.Reload();
    EXPECT_EQ(cfg.ReadString(QStringLiteral("k")), QStringLiteral("edited elsewhere"));
}

// A save that fails (a folder not there yet, a full disk at a login's default) leaves the
// old file whole, says why in the log, and is tried again by the next save.
TEST_F(AppCfgTest, AFailedSaveKeepsTheFileIsLoggedAndRetried) {
    ASSERT_TRUE(OpenLogFile(Path("test.log")));
    const QString folder = Path("later");
    TAppConfig cfg(folder + QStringLiteral("/x.cfg"), false);
    cfg.WriteString(QStringLiteral("k"), QStringLiteral("v"));
    cfg.Save();
    EXPECT_TRUE(cfg.Modified());
    ASSERT_TRUE(QDir().mkpath(folder));
    cfg.Save();
    EXPECT_FALSE(cfg.Modified());
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/x.cfg")), QByteArray("k=v\r\n"));

    TAppConfig autoSaved(folder + QStringLiteral("/x.cfg"), true);
    for (platform::TWriteStep step :
         {platform::TWriteStep::Write, platform::TWriteStep::Sync, platform::TWriteStep::Rename}) {
        TWriteFaultGuard full(FailWrites(QStringLiteral("x.cfg"), step, ENOSPC));
        autoSaved.WriteString(QStringLiteral("LOGIN.LAST_LOGIN_ID"), QStringLiteral("zhangsan"));
        EXPECT_TRUE(autoSaved.Modified());
        EXPECT_EQ(ReadAll(folder + QStringLiteral("/x.cfg")), QByteArray("k=v\r\n"));
    }
    autoSaved.Save();
    EXPECT_FALSE(autoSaved.Modified());
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/x.cfg")),
              QByteArray("k=v\r\nLOGIN.LAST_LOGIN_ID=zhangsan\r\n"));
    CloseLog();
    const QString log = QString::fromUtf8(ReadAll(Path("test.log")));
    EXPECT_EQ(log.count(QString::fromLocal8Bit(std::strerror(ENOSPC))), 3) << log.toStdString();
}

TEST_F(AppCfgTest, AutoSaveWritesAtOnce) {
    TAppConfig cfg(Path("a.cfg"), true);
    cfg.WriteString(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_FALSE(cfg.Modified());
    EXPECT_EQ(ReadAll(Path("a.cfg")), QByteArray("k=v\r\n"));
}

TEST(GlobalConfigTest, CardReaderDefaultIsAppendedAtProgramEnd) {
    TScratchHome home;
    FinalizeConfigs();
    const QString dir = TAppConfig::GlobalConfigDir();
    EXPECT_EQ(dir, home.Path() + QStringLiteral("/.local/share/朔禾纤材公司/朔禾智慧生产系统/"));
    EXPECT_EQ(TAppConfig::ProgramConfigDir(), dir + QStringLiteral("纱衡通/"));
    ASSERT_TRUE(QDir().mkpath(dir));
    WriteAll(dir + QStringLiteral("global.cfg"),
             "APPDB.SERVER=s\r\nINPUT_DEV.CARD_READER=  \r\nz=1\r\n");

    EXPECT_EQ(GlobalConfig().CardReaderPath(), QStringLiteral("\\\\?\\HID#VID_FFFF&PID_0035"));
    EXPECT_TRUE(QDir(TAppConfig::ProgramConfigDir()).exists());
    AppConfig().ReadString(QStringLiteral("comm.port"));
    FinalizeConfigs();
    EXPECT_EQ(
        ReadAll(dir + QStringLiteral("global.cfg")),
        QByteArray(
            "APPDB.SERVER=s\r\nINPUT_DEV.CARD_READER=\\\\?\\HID#VID_FFFF&PID_0035\r\nz=1\r\n"));
    EXPECT_FALSE(QFile::exists(TAppConfig::ProgramConfigDir() + QStringLiteral("纱衡通.cfg")));

    QFile::remove(dir + QStringLiteral("global.cfg"));
    EXPECT_EQ(GlobalConfig().CardReaderPath(), kDefaultCardReaderPath);
    FinalizeConfigs();
    EXPECT_EQ(ReadAll(dir + QStringLiteral("global.cfg")),
              QByteArray("INPUT_DEV.CARD_READER=\\\\?\\HID#VID_FFFF&PID_0035\r\n"));
}

TEST(GlobalConfigTest, FilesAndTheFoldersCreatedForThemAreTheOwnersOnly) {
    TScratchHome home;
    FinalizeConfigs();
    auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    ::chmod(QFile::encodeName(home.Path()).constData(), 0755); // not ours to change
    GlobalConfig().WriteString(QStringLiteral("APPDB.PASSWORD"), ScrambleText(QStringLiteral("p")));
    AppConfig().WriteString(QStringLiteral("comm.port"), QStringLiteral("ttyS0"));
    // A file that was there before, readable by everyone: its next write tightens it.
    WriteAll(home.Path() + QStringLiteral("/deploy.cfg"), "A=1\r\n");
    ::chmod(QFile::encodeName(home.Path() + QStringLiteral("/deploy.cfg")).constData(), 0644);
    TAppConfig deploy(home.Path() + QStringLiteral("/deploy.cfg"), true);
    deploy.WriteString(QStringLiteral("APPDB.DEFAULT_PASSWORD"), ScrambleText(QStringLiteral("d")));
    FinalizeConfigs();

    const QString program = TAppConfig::ProgramConfigDir();
    EXPECT_EQ(mode(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg")), 0600);
    EXPECT_EQ(mode(program + QStringLiteral("纱衡通.cfg")), 0600);
    EXPECT_EQ(mode(home.Path() + QStringLiteral("/deploy.cfg")), 0600);
    for (QString folder = program; folder.size() > home.Path().size() + 1;
         folder = QFileInfo(folder).absolutePath())
        EXPECT_EQ(mode(QDir::cleanPath(folder)), 0700) << folder.toStdString();
    EXPECT_EQ(mode(home.Path()), 0755);
}

// A save the power cut short leaves its temporary file beside the configuration file; the
// next start removes those of the program's own file, and those of the shared global.cfg
// only when they are older than this boot (another program of the suite may be saving it).
// Nothing else is touched.
TEST(GlobalConfigTest, TheStartRemovesOnlyWhatSavesCutShortLeft) {
    TScratchHome home;
    FinalizeConfigs();
    const QString global = TAppConfig::GlobalConfigDir();
    const QString program = TAppConfig::ProgramConfigDir();
    QDir().mkpath(program);
    auto plant = [](const QString& path, bool beforeBoot) {
        WriteAll(path, "KEY=half");
        if (beforeBoot) {
            const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        }
    };
    const struct {
        QString path;
        bool beforeBoot, removed;
    } cases[] = {
        {program + QStringLiteral("纱衡通.cfg.a1B2c3"), false, true},
        {program + QStringLiteral("纱衡通.cfg.ZZZZZZ"), true, true},
        {global + QStringLiteral("global.cfg.Xy09Qw"), true, true},
        {global + QStringLiteral("global.cfg.Xy09Qv"), false, false},
        {program + QStringLiteral("纱衡通.cfg.backup1"), true, false},
        {program + QStringLiteral("纱衡通.cfg.ab-cde"), true, false},
        {program + QStringLiteral("纱衡通.cfg.damaged"), true, false},
        {program + QStringLiteral("其它.cfg.a1B2c3"), true, false},
        {global + QStringLiteral("deploy.cfg.a1B2c3"), true, false},
    };
    for (const auto& c : cases)
        plant(c.path, c.beforeBoot);
    const QString folderLike = program + QStringLiteral("纱衡通.cfg.FOLDER");
    QDir().mkpath(folderLike);
    const QString linkLike = program + QStringLiteral("纱衡通.cfg.LINKED");
    ASSERT_TRUE(QFile::link(global + QStringLiteral("deploy.cfg.a1B2c3"), linkLike));

    GlobalConfig();
    AppConfig();
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(c.path), !c.removed) << c.path.toStdString();
    EXPECT_TRUE(QFileInfo(folderLike).isDir());
    EXPECT_TRUE(QFileInfo(linkLike).isSymLink());
    FinalizeConfigs();
}

TEST(GlobalConfigTest, FoldersFallBackToTheExecutableFolder) {
    TScratchHome home;
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(TAppConfig::GlobalConfigDir(),
              home.Path() + QStringLiteral("/.local/share/朔禾纤材公司/朔禾智慧生产系统/"));
    qunsetenv("HOME");
    const QString exeDir = QCoreApplication::applicationDirPath() + u'/';
    EXPECT_EQ(TAppConfig::GlobalConfigDir(), exeDir);
    EXPECT_EQ(TAppConfig::ProgramConfigDir(), exeDir);
}

TEST(GlobalConfigTest, ClientLibraryPrefersTheDBClientFolder) {
    TScratchHome home;
    const QString local =
        TAppConfig::GlobalConfigDir() + QStringLiteral("DBClient/libmariadb.so.3");
    // The folder where a library is picked up from is its owner's alone, whatever the umask.
    const mode_t mask = ::umask(0);
    const QString system = TAppConfig::DBClientLibPath();
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(local).absolutePath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(system, local) << "the system's client library is installed on this machine";
    EXPECT_TRUE(QFile::exists(system)) << system.toStdString();
    WriteAll(local, "stub");
    EXPECT_EQ(TAppConfig::DBClientLibPath(), local);
}

struct TScrambleCase {
    const char* stored;
    const char* plain;
};

TEST(ScrambleTest, KnownFormsAndMalformedText) {
    const TScrambleCase cases[] = {
        {"", ""},
        {"ABADEBEA", "hi"},     // key 1, length 2 ^ 1 = 3, 'h' ^ 1 = 105 = E,B
        {"ABADNXEA", "hi"},     // 105 + 256 = 361 = N,X: another spelling of the same byte
        {"ABADEBEAZZZZ", "hi"}, // pairs past the announced length are ignored
        {"ABADEB", ""},         // shorter than announced
        {"ABADEBE", ""},        // odd length
        {"ABADebea", ""},       // not capital letters
        {"AB", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnscrambleText(QString::fromLatin1(c.stored)), QString::fromUtf8(c.plain))
            << c.stored;
}

TEST(ScrambleTest, RoundTripsAnyPassword) {
    const QString samples[] = {QString(), QStringLiteral("secret"),
                               QStringLiteral("纱衡通 p@ss=;'\""), QString(255, u'x')};
    for (const QString& s : samples) {
        const QString stored = ScrambleText(s);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^([A-Z]{2})+$")).match(stored).hasMatch());
        EXPECT_EQ(UnscrambleText(stored), s);
    }
    EXPECT_THROW(ScrambleText(QString(256, u'x')), std::invalid_argument);
}

// The background writer reloads global.cfg from its own thread while the GUI thread uses it.
TEST_F(AppCfgTest, ReloadFromAnotherThreadIsSafe) {
    WriteAll(Path("global.cfg"), "APPDB.SERVER=a\r\nAPPDB.PORT=1111\r\n");
    TGlobalConfig cfg(Path("global.cfg"));
    std::atomic<bool> bad{false};
    QThread* reader = QThread::create([&] {
        for (int i = 0; i < 2000; ++i) {
            cfg.Reload();
            TDBParams p;
            cfg.GetAppDBParams(p);
            if ((p.Server != QStringLiteral("a") && p.Server != QStringLiteral("b")) ||
                (p.Port != 1111 && p.Port != 2222))
                bad = true;
        }
    });
    reader->start();
    for (int i = 0; i < 2000; ++i) {
        cfg.WriteString(QStringLiteral("APPDB.SERVER"), QStringLiteral("b"));
        cfg.WriteString(QStringLiteral("APPDB.PORT"), QStringLiteral("2222"));
        cfg.ReadString(QStringLiteral("APPDB.SERVER"));
    }
    reader->wait();
    delete reader;
    EXPECT_FALSE(bad);
}

} // namespace
