#include "config/log_writer.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "platform/folders.h"
#include "platform/log_file.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_.filePath(QStringLiteral("shahengtong.log")); }
    void TearDown() override { CloseLog(); }
    QTemporaryDir dir_;
    QString path_;
};

TEST_F(LogWriterTest, LineFormatAndLevels) {
    TManualClock clock(QDateTime(QDate(2026, 12, 15), QTime(8, 9, 10, 123)));
    THookGuard clockHook(SetClock(&clock), &SetClock);
    ASSERT_TRUE(OpenLogFile(path_));
    LogInfo(QStringLiteral("程序启动"));
    clock.AdvanceMs(1001);
    LogError(QStringLiteral("串口[ttyS0]已关闭"));
    LogDebug(QStringLiteral("never written"));
    EXPECT_EQ(ReadAll(path_),
              QStringLiteral(" [2026-12-15 08:09:10.123 Info] 程序启动\r\n"
                             " [2026-12-15 08:09:11.124 Error] 串口[ttyS0]已关闭\r\n")
                  .toUtf8());
    EXPECT_EQ(LogFilePath(), path_);
}

TEST_F(LogWriterTest, EachRunStartsWithAnEmptyFile) {
    {
        QFile f(path_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("last run's lines\r\n");
    }
    ASSERT_TRUE(OpenLogFile(path_));
    LogInfo(QStringLiteral("x"));
    EXPECT_TRUE(ReadAll(path_).startsWith(" ["));
    EXPECT_FALSE(ReadAll(path_).contains("last run"));
}

TEST_F(LogWriterTest, FourThreadsWriteWholeLines) {
    ASSERT_TRUE(OpenLogFile(path_));
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < 1000; ++i)
                LogInfo(QStringLiteral("线程%1 行%2 ").arg(t).arg(i) + QString(40, u'x'));
        }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->wait();
    const QString text = QString::fromUtf8(ReadAll(path_));
    ASSERT_TRUE(text.endsWith(QStringLiteral("\r\n")));
    const QStringList lines = text.left(text.size() - 2).split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 4000);
    static const QRegularExpression re(QStringLiteral(
        R"(^ \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Info\] 线程(\d) 行(\d+) x{40}$)"));
    std::vector<int> next(4, 0);
    for (const QString& line : lines) {
        auto m = re.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[t]++) << "each thread's lines in its own order";
    }
}

TEST_F(LogWriterTest, DefaultPathAndFallbackWhenTheLogIsHeld) {
    TScratchHome home;
    const QString exe = QCoreApplication::applicationFilePath();
    ASSERT_TRUE(QFileInfo(exe).suffix().isEmpty());
    EXPECT_EQ(DefaultLogFilePath(), exe + QStringLiteral(".log"));

    // Another instance holds the log next to the executable: this one logs in its folder.
    platform::TLogFile other;
    ASSERT_TRUE(other.Open(DefaultLogFilePath()));
    ASSERT_TRUE(other.Write("other instance\r\n"));
    ASSERT_TRUE(OpenDefaultLogFile());
    EXPECT_EQ(LogFilePath(),
              TAppConfig::ProgramConfigDir() + QFileInfo(exe).fileName() + QStringLiteral(".log"));
    LogInfo(QStringLiteral("second"));
    EXPECT_EQ(ReadAll(DefaultLogFilePath()), QByteArray("other instance\r\n"));
    EXPECT_TRUE(ReadAll(LogFilePath()).endsWith("] second\r\n"));
    other.Close();
    QFile::remove(DefaultLogFilePath());
}

// A program that found its data folder held leaves every log alone: the running one's beside
// the executable, and the one in the program folder it would otherwise fall back to.
TEST_F(LogWriterTest, ADiscardedLogOpensAndEmptiesNoFile) {
    TScratchHome home;
    platform::TLogFile running;
    ASSERT_TRUE(running.Open(DefaultLogFilePath()));
    ASSERT_TRUE(running.Write("running program\r\n"));
    const QString fallback =
        TAppConfig::ProgramConfigDir() + QFileInfo(DefaultLogFilePath()).fileName();
    ASSERT_TRUE(QDir().mkpath(TAppConfig::ProgramConfigDir()));
    {
        QFile f(fallback);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("an earlier run\r\n");
    }
    DiscardLog();
    LogInfo(QStringLiteral("never written"));
    LogError(QStringLiteral("never written either"));
    EXPECT_EQ(LogFilePath(), QString());
    EXPECT_EQ(ReadAll(DefaultLogFilePath()), QByteArray("running program\r\n"));
    EXPECT_EQ(ReadAll(fallback), QByteArray("an earlier run\r\n"));
    running.Close();
    QFile::remove(DefaultLogFilePath());
}

// A packaged program (in the system's program folder, also when reached through a linked
// folder such as /bin) logs in the program folder; any other logs beside itself.
TEST_F(LogWriterTest, PackagedProgramLogsInTheProgramFolder) {
    TScratchHome home;
    const QString system = platform::SystemProgramFolder();
    if (!QFileInfo(system).isDir())
        GTEST_SKIP() << system.toStdString() << " does not exist on this machine";
    const QString linked = home.Path() + QStringLiteral("/bin");
    ASSERT_TRUE(QFile::link(system, linked));
    const QString programFolder = TAppConfig::ProgramConfigDir();
    const struct {
        QString Exe;
        QString Log;
    } cases[] = {
        {system + QStringLiteral("/shahengtong"),
         programFolder + QStringLiteral("shahengtong.log")},
        {linked + QStringLiteral("/shahengtong"),
         programFolder + QStringLiteral("shahengtong.log")},
        {home.Path() + QStringLiteral("/opt/shahengtong.exe"),
         home.Path() + QStringLiteral("/opt/shahengtong.log")},
        // Below the system folder is not in it.
        {system + QStringLiteral("/sub/shahengtong"),
         system + QStringLiteral("/sub/shahengtong.log")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultLogFilePath(c.Exe), c.Log) << c.Exe.toStdString();
    EXPECT_FALSE(platform::IsSystemInstalled(QString()));
}

} // namespace
