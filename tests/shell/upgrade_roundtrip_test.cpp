// The upgrade with real processes in temporary folders: an administrator's upload, then an
// old program that upgrades itself through the downloaded copy to the new one, logged in
// all the way, while no process's command line ever holds the password.
#include "shell/fm_main.h"
#include "shell/self_upgrade.h"

#include "config/app_cfg.h"
#include "platform/instance_lock.h"
#include "platform/process.h"

#include "users_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

const QByteArray kPassword = "Pw-7f3a9c-secret";

QByteArray ReadProcFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList Lines(const QString& file) {
    return QString::fromUtf8(ReadProcFile(file)).split(u'\n', Qt::SkipEmptyParts);
}

class UpgradeRoundTrip : public TUsersDbTest {
protected:
    void SetUpDatabase() override {
        TUsersDbTest::SetUpDatabase();
        Exec(QStringLiteral("update org_employees set login_passwd='%1' where login_id='zhang'")
                 .arg(QString::fromLatin1(kPassword)));
        report = work.filePath(QStringLiteral("report.txt"));
        hold = work.filePath(QStringLiteral("hold"));
        QDir().mkpath(hold);
        qputenv("SHW_TEST_REPORT", report.toUtf8());
        qputenv("SHW_TEST_KEY", signer.PublicKey().toHex());
    }
    void TearDown() override {
        qunsetenv("SHW_TEST_REPORT");
        qunsetenv("SHW_TEST_KEY");
        qunsetenv("SHW_TEST_HOLD");
        TUsersDbTest::TearDown();
    }

    QString Install(const char* built, const QString& folder) {
        QDir().mkpath(folder);
        const QString exe = folder + QStringLiteral("/shahengtong");
        QFile::remove(exe);
        EXPECT_TRUE(QFile::copy(QString::fromUtf8(built), exe));
        return exe;
    }

    // The administrator's upload: the new build with the key file its deploy.cfg names.
    void Upload() {
        const QString admin = work.filePath(QStringLiteral("admin"));
        const QString exe = Install(SHW_UPGRADE_APP_V2, admin);
        signer.SaveNew(admin + QStringLiteral("/upgrade.key"));
        QFile cfg(admin + QStringLiteral("/deploy.cfg"));
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
        cfg.write("UPGRADE.SECRET_KEY_FILE=upgrade.key\r\n");
        cfg.close();
        QProcess p;
        p.start(exe, {QStringLiteral("--register")});
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(Lines(report), QStringList{QStringLiteral("registered:1")})
            << p.readAllStandardError().toStdString();
        QFile::remove(report);
    }

    // Lets held programs go on one by one, and reads every process's command line
    // meanwhile, until `finished` says so.
    void Shepherd(const std::function<bool()>& finished) {
        QSet<QString> released;
        QElapsedTimer t;
        t.start();
        while (!finished() && t.elapsed() < 90000) {
            ScanProcesses();
            for (const QString& f :
                 QDir(hold).entryList({QStringLiteral("started-*")}, QDir::Files)) {
                const QString pid = f.mid(8);
                if (released.contains(pid))
                    continue;
                const QByteArray cmdline =
                    ReadProcFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
                held << QString::fromLocal8Bit(cmdline).split(QChar(0), Qt::SkipEmptyParts);
                heldPids << pid;
                EXPECT_FALSE(cmdline.contains(kPassword)) << cmdline.toStdString();
                EXPECT_FALSE(
                    ReadProcFile(QStringLiteral("/proc/%1/environ").arg(pid)).contains(kPassword));
                QFile go(hold + QStringLiteral("/go-") + pid);
                ASSERT_TRUE(go.open(QIODevice::WriteOnly));
                released << pid;
            }
            // A program that handed over ends once the next one waits for the data folder.
            for (const QString& f :
                 QDir(hold).entryList({QStringLiteral("ending-*")}, QDir::Files)) {
                const QString pid = f.mid(7);
                if (ended.contains(pid) || !OtherProcessHasLockOpen(pid))
                    continue;
                QFile go(hold + QStringLiteral("/end-go-") + pid);
                ASSERT_TRUE(go.open(QIODevice::WriteOnly));
                ended << pid;
            }
            QTest::qWait(5);
        }
        ScanProcesses();
    }
    static bool OtherProcessHasLockOpen(const QString& pid) {
        const QString lock = QFileInfo(TAppConfig::ProgramConfigDir() + platform::kInstanceLockFile)
                                 .canonicalFilePath();
        for (const QString& p : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (p == pid || p.isEmpty() || !p[0].isDigit())
                continue;
            const QDir fds(QStringLiteral("/proc/%1/fd").arg(p));
            for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System))
                if (QFileInfo(fds.filePath(fd)).symLinkTarget() == lock)
                    return true;
        }
        return false;
    }
    void ScanProcesses() {
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (pid.isEmpty() || !pid[0].isDigit())
                continue;
            ++scans;
            const QByteArray cmdline = ReadProcFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
            EXPECT_FALSE(cmdline.contains(kPassword)) << "process " << pid.toStdString();
        }
    }
    bool Reported(const QString& line) { return Lines(report).contains(line); }

    QTemporaryDir work;
    QString report, hold;
    TUpgradeSigner signer = TUpgradeSigner::Generate();
    QList<QStringList> held; // command lines of the held programs, in start order
    QStringList heldPids;    // and their process ids
    QSet<QString> ended;     // programs let end once the next one waited for them
    int scans = 0;
};

TEST_F(UpgradeRoundTrip, OldProgramBecomesTheNewOneWithTheUserLoggedInAgain) {
    Upload();
    const QString install = work.filePath(QStringLiteral("install"));
    const QString old = Install(SHW_UPGRADE_APP_V1, install);
    qputenv("SHW_TEST_HOLD", hold.toUtf8());

    // Started as the launcher would, with the password beside the command line.
    ASSERT_EQ(platform::StartDetachedProcess(
                  old, {QStringLiteral("--user=zhang"), QStringLiteral("kept arg")}, kPassword),
              0);
    Shepherd([&] { return Reported(QStringLiteral("done")); });

    const QString v1 = QStringLiteral("2020-01-01 00:00:00"),
                  v2 = QStringLiteral("2030-01-01 00:00:00");
    const QStringList lines = Lines(report);
    ASSERT_EQ(held.size(), 3) << lines.join(u'\n').toStdString();
    // 1: the old program logs in, finds the newer version and starts the downloaded copy.
    EXPECT_EQ(held[0],
              (QStringList{old, QStringLiteral("--user=zhang"), QStringLiteral("kept arg")}));
    // 2: the copy in a private temporary folder, told what to replace and whom to log in.
    const QString copy = held[1].value(0);
    EXPECT_TRUE(QFileInfo(copy).absolutePath().startsWith(QDir::tempPath() +
                                                          QStringLiteral("/shahengtong-upgrade-")))
        << copy.toStdString();
    // ... and which process to wait for: the old program, whose start is held[0].
    EXPECT_EQ(held[1].mid(1),
              (QStringList{QStringLiteral("--upgrading=") + old,
                           QStringLiteral("--upgrading-pid=") + heldPids.value(0),
                           QStringLiteral("--user=zhang"), QStringLiteral("--user=zhang"),
                           QStringLiteral("kept arg")}));
    // 3: the new program at the old place, told which copy to delete.
    EXPECT_EQ(held[2], (QStringList{old, QStringLiteral("--upgraded=") + copy,
                                    QStringLiteral("--user=zhang"), QStringLiteral("--user=zhang"),
                                    QStringLiteral("kept arg")}));

    EXPECT_EQ(lines, (QStringList{
                         QStringLiteral("run:%1:%2").arg(v1, old),
                         QStringLiteral("login:zhang"),
                         QStringLiteral("upgrading"),
                         QStringLiteral("box::") + kUpgradedText,
                         QStringLiteral("run:%1:%2").arg(v2, old),
                         QStringLiteral("login:zhang"),
                         QStringLiteral("done"),
                     }));
    EXPECT_EQ(ReadFileBytes(old), ReadFileBytes(QString::fromUtf8(SHW_UPGRADE_APP_V2)));
    EXPECT_TRUE(QFileInfo(old).isExecutable());
    EXPECT_FALSE(QFileInfo::exists(copy)) << "the copy is deleted";
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).absolutePath())) << "and its folder";
    // The copy waited for the old program's end, the new program for the copy's.
    EXPECT_EQ(ended, (QSet<QString>{heldPids.value(0), heldPids.value(1)}));
    EXPECT_GT(scans, 0);
}

} // namespace

namespace {

TEST_F(UpgradeRoundTrip, ACopyThatCannotDeleteTheOldProgramSaysSoAndRunsItself) {
    Upload();
    // A downloaded copy whose "old program" cannot be deleted (a folder with content).
    QTemporaryDir upgradeFolder(QDir::tempPath() + QStringLiteral("/shahengtong-upgrade-XXXXXX"));
    const QString copy = Install(SHW_UPGRADE_APP_V2, upgradeFolder.path());
    const QString stuck = work.filePath(QStringLiteral("stuck"));
    QDir().mkpath(stuck + QStringLiteral("/inside"));
    QProcess p;
    p.start(copy, {QStringLiteral("--upgrading=") + stuck, QStringLiteral("--user=zhang")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(Lines(report), (QStringList{
                                 QStringLiteral("box:错误:") + kDeleteOldFailedText,
                                 QStringLiteral("run:2030-01-01 00:00:00:") + copy,
                                 QStringLiteral("login:-"), // no password was handed over
                                 QStringLiteral("done"),
                             }));
    EXPECT_TRUE(QFileInfo(stuck + QStringLiteral("/inside")).isDir());
}

} // namespace
