// The weighing path on a disk that runs full, and on a home that cannot be written: a small
// tmpfs mounted in a mount namespace of the test's own (the test runs itself again under
// unshare), the throwaway server up. What was acknowledged is in the group file and in the
// database exactly once; the files written whole are never left empty or shorter.
#include "config/error_words.h"
#include "sorting/wl_weight_partitions.h"

#include "config/app_cfg.h"
#include "config/log_writer.h"
#include "data/background_db.h"
#include "data/dm.h"

#include "db_test_support.h"
#include "sorting_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char kChildVariable[] = "SHW_OWN_MOUNT_NAMESPACE";

enum class TWhere { Parent, Child, Unavailable };

// In the parent: runs the current test again in a child with a mount namespace of its own
// and takes its verdict. Without the right to make one (not root): Unavailable, and under CI
// a failure.
TWhere RunInOwnMountNamespace() {
    if (qEnvironmentVariableIsSet(kChildVariable))
        return TWhere::Child;
    if (QProcess::execute(QStringLiteral("unshare"),
                          {QStringLiteral("--mount"), QStringLiteral("true")}) != 0) {
        if (qgetenv("CI") != "true")
            return TWhere::Unavailable;
        ADD_FAILURE() << "no mount namespace can be made here (the test needs root)";
        return TWhere::Parent;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(
        QStringLiteral("unshare"),
        {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
         QCoreApplication::applicationFilePath(),
         QStringLiteral("--gtest_filter=%1.%2")
             .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()))});
    const bool ended = child.waitForFinished(280000);
    const QByteArray out = child.readAll();
    EXPECT_TRUE(ended) << out.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    return TWhere::Parent;
}

qint64 FileSize(const QString& path) {
    return QFileInfo(path).size();
}

// Fills the file system of `folder` until `leave` bytes are free; removing the file gives
// the space back.
void FillDisk(const QString& filler, qint64 leave) {
    const int fd =
        ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const QByteArray block(64 * 1024, 'x');
    qint64 written = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n <= 0)
            break;
        written += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, std::max<qint64>(0, written - leave)), 0);
    ::close(fd);
}

class FullDisk : public TAppSchemaTest {
protected:
    // HOME and the XDG folders inside `home`, and the program's folders created there.
    void UseHome(const QString& home) {
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
        FinalizeConfigs();
    }
    void ReleaseProgram() {
        FinalizeWeightGroups();
        FinalizeWeightPartitionRules();
        FinalizeBackgroundDB();
        FinalizeDM();
        FinalizeConfigs();
    }
    void TearDown() override {
        ReleaseProgram();
        CloseLog();
        if (!mounted_.isEmpty())
            ::umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
        TAppSchemaTest::TearDown();
    }
    // A tmpfs of `size` at a fresh folder (mount options as mount(8) takes them).
    QString Mount(const char* options) {
        const QString at = scratch_.path() + QStringLiteral("/disk");
        EXPECT_TRUE(QDir().mkpath(at));
        if (::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", 0, options) != 0) {
            ADD_FAILURE() << "mount: " << std::strerror(errno);
            return QString();
        }
        mounted_ = at;
        return at;
    }
    // Net weights (one decimal, as the database keeps them) of the table's rows of `cyNo`.
    std::multiset<QString> Rows(const QString& cyNo) {
        std::multiset<QString> rows;
        QSqlQuery q(Db);
        q.prepare(
            QStringLiteral("select cast(gross_w as char) from lcy_weight_rec where cy_no = ?"));
        q.addBindValue(cyNo);
        if (q.exec())
            while (q.next())
                rows.insert(q.value(0).toString());
        return rows;
    }

    QTemporaryDir scratch_; // outside the small disk: the log goes there
    QString mounted_;
    TManualClock clock_{QDateTime(QDate(2019, 6, 1), QTime(8, 15))};
    THookGuard clockGuard_{SetClock(&clock_), &SetClock};
    TRecordingResponder responder_;
};

TEST_F(FullDisk, AcknowledgedWeighingsAreKeptAndNoFileIsLeftShorter) {
    const TWhere where = RunInOwnMountNamespace();
    if (where == TWhere::Unavailable)
        GTEST_SKIP() << "no mount namespace can be made here (the test needs root)";
    if (where == TWhere::Parent)
        return;
    const QString disk = Mount("size=1m,mode=0700");
    ASSERT_FALSE(disk.isEmpty());
    ASSERT_TRUE(OpenLogFile(scratch_.path() + QStringLiteral("/test.log")));
    const QString filler = disk + QStringLiteral("/filler");
    const int kBaseline = 125, kWeighings = 150;
    for (const int freeKb : {0, 4, 8, 12, 16, 24, 32, 48, 64}) {
        SCOPED_TRACE(testing::Message() << freeKb << " KB left");
        const QString cyNo = QStringLiteral("FD%1").arg(freeKb);
        const QString home = disk + QStringLiteral("/home-%1").arg(freeKb);
        UseHome(home);
        WriteTestGlobalCfg(Server, DatabaseName);
        FinalizeConfigs();

        // What the station holds before the disk runs full.
        auto group = std::make_unique<TLCYWeightGroup>();
        group->SetCreateTime(QDateTime(QDate(2019, 5, 31), QTime(7, 0)));
        group->SetCyNo(cyNo);
        group->SetCyDir(QStringLiteral("S"));
        TLCYWeightGroup* g = group.get();
        const QString name = g->GroupName();
        std::vector<QString> expected;
        for (int i = 0; i < kBaseline; ++i) {
            g->AddRecord(NetRec(G("100") + Currency::FromRaw(i * 1000)));
            expected.push_back(FormatCurrency(g->GetRecord(i).GrossWeight, 1));
        }
        WeightGroups().Add(std::move(group));
        TWLWeightPartitionRules& rules = WeightPartitionRules();
        AddTestRule(rules, QStringLiteral("规则%1").arg(freeKb))
            ->AddRangePair(G("1"), G("2"), G("3"), G("4"));
        rules.SaveToFile();
        GlobalConfig().WriteString(QStringLiteral("LOGIN.LAST_LOGIN_ID"),
                                   QStringLiteral("zhangsan"));
        const QString globalCfg = GlobalConfig().FileName();
        const QString indexFile = WeightGroups().IndexFile();
        const std::map<QString, qint64> before = {{globalCfg, FileSize(globalCfg)},
                                                  {indexFile, FileSize(indexFile)},
                                                  {rules.FileName, FileSize(rules.FileName)}};
        auto checkWholeFiles = [&](int at) {
            for (const auto& [path, size] : before)
                ASSERT_GE(FileSize(path), size) << path.toStdString() << " after weighing " << at;
        };

        FillDisk(filler, qint64(freeKb) * 1024);
        int refused = 0;
        for (int i = 0; i < kWeighings; ++i) {
            TLCYWeightRec rec = NetRec(G("200") + Currency::FromRaw(i * 1000));
            try {
                g->AddRecord(rec);
                expected.push_back(FormatCurrency(rec.GrossWeight, 1));
            } catch (const EWeightGroup&) {
                ++refused; // not acknowledged: the operator weighs the bobbin again
            }
            // A login, a card-reader default, the index and the rules written meanwhile.
            GlobalConfig().WriteString(QStringLiteral("LOGIN.LAST_LOGIN_ID"),
                                       QStringLiteral("user%1").arg(i));
            try {
                WeightGroups().SaveIndex();
            } catch (const EWeightGroup&) {
            }
            try {
                rules.SaveToFile();
            } catch (const EWeightPartition&) {
            }
            ASSERT_NO_FATAL_FAILURE(checkWholeFiles(i));
        }
        if (freeKb == 0) {
            EXPECT_GT(refused, 0);
        }

        // Space returns; the program ends and starts again.
        ASSERT_TRUE(QFile::remove(filler));
        ReleaseProgram();
        for (const auto& [path, size] : before)
            EXPECT_GE(FileSize(path), size) << path.toStdString();
        TDBParams params;
        TGlobalConfig(globalCfg).GetAppDBParams(params);
        EXPECT_EQ(params.Server, Server.Host);
        EXPECT_EQ(params.Database, DatabaseName);
        QString error;
        TLCYWeightGroup* back = WeightGroups().Find(name, &error);
        ASSERT_NE(back, nullptr) << error.toStdString();
        std::vector<QString> inFile;
        for (const TLCYWeightRec& r : back->Records())
            inFile.push_back(FormatCurrency(r.GrossWeight, 1));
        EXPECT_EQ(inFile, expected);
        EXPECT_NE(WeightPartitionRules().FindRule(QStringLiteral("规则%1").arg(freeKb), false),
                  nullptr);
        ASSERT_TRUE(WaitFor([] { return BackgroundDB().Pending().isEmpty(); }, 60000));
        const std::multiset<QString> rows = Rows(cyNo);
        EXPECT_EQ(rows, std::multiset<QString>(expected.begin(), expected.end()));
        ReleaseProgram();
    }
}

// A home on a read-only disk: said at start with the reason, and every later error names
// the same reason, not a missing file.
TEST_F(FullDisk, AReadOnlyHomeIsReportedWithItsRealReason) {
    const TWhere where = RunInOwnMountNamespace();
    if (where == TWhere::Unavailable)
        GTEST_SKIP() << "no mount namespace can be made here (the test needs root)";
    if (where == TWhere::Parent)
        return;
    const QString disk = Mount("size=64k,mode=0755,ro");
    ASSERT_FALSE(disk.isEmpty());
    ASSERT_TRUE(OpenLogFile(scratch_.path() + QStringLiteral("/test.log")));
    UseHome(disk);
    const QString reason = SystemErrorWords(EROFS);
    const QString problem = PrepareProgramFolders();
    EXPECT_TRUE(problem.contains(reason)) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QDir::toNativeSeparators(TAppConfig::ProgramConfigDir())))
        << problem.toStdString();

    try {
        BackgroundDB().AddSQL(QStringLiteral("insert into lcy_weight_rec(cy_no) values('x')"));
        ADD_FAILURE() << "AddSQL on a read-only disk";
    } catch (const EBackgroundDB& e) {
        EXPECT_TRUE(e.Message().contains(reason)) << e.Message().toStdString();
    }
    EXPECT_TRUE(BackgroundDB().Pending().isEmpty());
    auto g = std::make_unique<TLCYWeightGroup>();
    g->SetCyNo(QStringLiteral("RO"));
    try {
        g->AddRecord(NetRec(G("100")));
        ADD_FAILURE() << "AddRecord on a read-only disk";
    } catch (const EWeightGroup& e) {
        EXPECT_TRUE(e.Message().contains(reason)) << e.Message().toStdString();
    }
    EXPECT_EQ(g->Count(), 0);
}

} // namespace
