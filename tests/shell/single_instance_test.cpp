// One program per data folder, with real processes: a second start on the folder of a
// running program (instance_child, which comes up as the program does, and the program
// itself) touches none of its files, brings the running window to the front and ends; the
// lock goes with a killed holder; an upgrade's programs wait for the one before them.
#include "shell/single_instance.h"

#include "config/app_cfg.h"
#include "platform/instance_lock.h"
#include "platform/instance_signal.h"
#include "shell/pipes_manager.h"
#include "shell/self_upgrade.h"
#include "weighing/lcy_weight_group.h"

#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TResult = platform::TInstanceLock::TResult;

// A file that cannot be opened gives the same empty array as an empty one, so a report its child
// has not created yet simply reads as having no lines.
QByteArray ReadFileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString DataFolder() {
    return TAppConfig::ProgramConfigDir();
}

// Nothing is put between folder and name, so this relies on the configured folder path ending in a
// separator, as the other names joined to DataFolder() do.
QString Endpoint() {
    return DataFolder() + QStringLiteral(".instance");
}

// Everything a file shows from outside: its kind, size, modification time and content.
// The running program's own log is left out: it notes the request (and is checked apart).
QMap<QString, QString> Snapshot(const QString& root, const QString& ownLog = {}) {
    QMap<QString, QString> files;
    // Hidden and System are both needed: the endpoint's name starts with a dot and it is a socket,
    // which Qt lists only as a system entry. Without them a replaced endpoint would go unnoticed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The comparison is by exact text, so the log's path has to be spelled as the iterator
        // builds it, starting from the same root.
        if (path == ownLog)
            continue;
        struct stat st {};
        // lstat describes a link itself and not its target. An entry that vanishes between listing
        // and this call is skipped, and so shows up as missing when two snapshots are compared.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // The mode is written in octal with its type bits, so a plain file with rights 0644 reads
        // "mode 100644". The nanoseconds reveal a file rewritten with the same content within one
        // second.
        QString state = QStringLiteral("mode %1 size %2 mtime %3.%4")
                            .arg(st.st_mode, 0, 8)
                            .arg(st.st_size)
                            .arg(st.st_mtim.tv_sec)
                            .arg(st.st_mtim.tv_nsec);
        // Only regular files have content to hash; a socket cannot be opened for reading.
        if (S_ISREG(st.st_mode))
            state += u' ' + QString::fromLatin1(QCryptographicHash::hash(ReadFileBytes(path),
                                                                         QCryptographicHash::Sha256)
                                                    .toHex());
        files.insert(path, state);
    }
    return files;
}

bool SameFiles(const QMap<QString, QString>& before, const QMap<QString, QString>& after,
               QString& difference) {
    // Names from both sides are united so that a file created and a file deleted are both found. A
    // recorded state starts with "mode", so it cannot equal the empty value looked up for a
    // missing path.
    QSet<QString> names(before.keyBegin(), before.keyEnd());
    names.unite(QSet<QString>(after.keyBegin(), after.keyEnd()));
    for (const QString& name : names)
        if (before.value(name) != after.value(name))
            difference += QStringLiteral("%1: %2 -> %3\n")
                              .arg(name, before.value(name, QStringLiteral("(none)")),
                                   after.value(name, QStringLiteral("(none)")));
    // The verdict rests on the collected text alone, so callers must pass in an empty string; text
    // left from an earlier comparison would count as a difference.
    return difference.isEmpty();
}

// Where the given process has the folder's lock file open.
bool HasLockFileOpen(qint64 pid) {
    // The links under /proc name the resolved path, so the lock's path has to be canonical too, or
    // a symbolic link in the folder's path would hide the match.
    const QString lock = QFileInfo(DataFolder() + platform::kInstanceLockFile).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // A match shows that the process has the file open, not that it holds the lock; a program
    // still waiting for the lock matches as well.
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == lock)
            return true;
    return false;
}

// A TCP port of 127.0.0.1 that nothing listens on: the database stays away.
int UnusedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero in this address, which makes bind choose a free one; getsockname then
    // tells which. The socket never listens, and the result is 0 if either call fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// One instance_child: its report file, its process.
class TChild {
public:
    // All children of a test report into one folder, so the name is what keeps their reports apart
    // and must differ within a test.
    TChild(const QString& folder, const QString& name)
        : report_(folder + u'/' + name + QStringLiteral(".txt")) {}
    // A failed ASSERT leaves the test body early, with children still running. Killing them here
    // keeps them from holding the lock and writing while the fixture's folders are removed.
    ~TChild() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    // The child gets its mode, then its report path, then any extra arguments. A successful return
    // only means the process runs, not that it has reached the lock, so tests go on to wait for a
    // report line. The ASSERT here leaves this method only, not the calling test.
    void Start(const QString& mode, const QStringList& extra = {},
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        process_.setProcessEnvironment(env);
        process_.start(QStringLiteral(SHW_INSTANCE_CHILD), QStringList{mode, report_} + extra);
        ASSERT_TRUE(process_.waitForStarted(10000));
    }
    // The file is read afresh on each call, so polling sees it grow, and it can still be read
    // after the child was killed.
    QStringList Lines() const {
        return QString::fromUtf8(ReadFileBytes(report_)).split(u'\n', Qt::SkipEmptyParts);
    }
    QString Text() const { return Lines().join(u'\n'); }
    // Whole lines are compared, so a line only partly written does not match yet.
    bool WaitLine(const QString& line, int ms = 30000) const {
        return RunEventsUntil([&] { return Lines().contains(line); }, ms);
    }
    int Acks() const {
        int n = 0;
        for (const QString& line : Lines())
            n += line.startsWith(QStringLiteral("ACK ")) ? 1 : 0;
        return n;
    }
    // The path follows the six characters of "group:". The first such line counts; before it is
    // reported the result is empty, which one test checks before loading.
    QString GroupFile() const {
        for (const QString& line : Lines())
            if (line.startsWith(QStringLiteral("group:")))
                return line.mid(6);
        return {};
    }
    bool Finish(int ms = 30000) { return process_.waitForFinished(ms); }
    // The request is a file named after the report, such as first.txt.stop. It has no content: its
    // existence is the message, and the child is then expected to end by itself.
    void Stop() {
        QFile stop(report_ + QStringLiteral(".stop"));
        ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
        stop.close();
        ASSERT_TRUE(Finish());
    }
    // SIGKILL cannot be caught, so the child gets no chance to unlock, remove its endpoint or
    // finish a write. Waiting for its end makes sure the kernel has closed its files before the
    // test goes on.
    void Kill() {
        ::kill(pid_t(process_.processId()), SIGKILL);
        ASSERT_TRUE(Finish());
    }
    QProcess& Process() { return process_; }

private:
    QString report_;
    QProcess process_;
};

class TwoPrograms : public ::testing::Test {
protected:
    // The file object closes on leaving this method, which flushes the settings to disk before a
    // test body starts its first child.
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(TAppConfig::GlobalConfigDir()));
        QFile cfg(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"));
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
        cfg.write(QStringLiteral("APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=%1\r\n")
                      .arg(UnusedPort())
                      .toUtf8());
    }
    // TChild holds a QProcess, which cannot be copied; returning the new object directly builds it
    // in the caller's variable.
    TChild Child(const QString& name) { return TChild(reports.path(), name); }

    // As members, both folders exist before SetUp runs and outlast the children, which are locals
    // of the test bodies.
    TScratchHome home;
    QTemporaryDir reports;
};

TEST_F(TwoPrograms, ASecondStartTouchesNoFileAndBringsTheFirstToTheFront) {
    TChild first = Child(QStringLiteral("first"));
    first.Start(QStringLiteral("hold"));
    ASSERT_TRUE(first.WaitLine(QStringLiteral("ready"))) << first.Text().toStdString();
    const QString log = DataFolder() + QStringLiteral("instance-child.log");
    // The snapshot waits for "ready" so that the first program's own startup writes are already in
    // it; a later difference then points to the second start.
    const QMap<QString, QString> before = Snapshot(TAppConfig::GlobalConfigDir(), log);
    const QString firstLog = ReadTextFile(log);
    ASSERT_FALSE(firstLog.isEmpty());
    // These two checks guard the comparison itself: if the files a program writes were not in the
    // snapshot, finding no difference would prove little.
    ASSERT_TRUE(before.contains(DataFolder() + QStringLiteral("pending.sql")));
    ASSERT_TRUE(before.contains(first.GroupFile() + QStringLiteral(".log")));

    // Each of them writes those files when it gets to run.
    int fronts = 0;
    for (const QString& mode :
         {QStringLiteral("hold"), QStringLiteral("visit"), QStringLiteral("append")}) {
        SCOPED_TRACE(mode.toStdString());
        TChild second = Child(QStringLiteral("second-") + mode);
        second.Start(mode);
        ASSERT_TRUE(second.Finish());
        EXPECT_EQ(second.Process().exitCode(), 0);
        // The whole report is compared, so a second start that went on to report "owner" or a
        // group would fail here.
        EXPECT_EQ(second.Lines(), (QStringList{QStringLiteral("deferred"),
                                               QStringLiteral("box:info:") + kAlreadyRunningText}));
        ++fronts;
        // The first report is never cleared, so the expected count grows with each pass: 1, 2,
        // then 3. The exact match also fails a start that asks twice. The second may end before
        // the first has handled its request, hence the wait.
        EXPECT_TRUE(RunEventsUntil(
            [&] { return first.Lines().count(QStringLiteral("front")) == fronts; }, 30000));
        QString difference;
        EXPECT_TRUE(SameFiles(before, Snapshot(TAppConfig::GlobalConfigDir(), log), difference))
            << difference.toStdString();
        // The log was left out of the snapshot because it may grow; it must still begin with its
        // old text, which fails if a second start emptied or rewrote it.
        EXPECT_TRUE(ReadTextFile(log).startsWith(firstLog));
    }
    first.Stop();
    EXPECT_EQ(first.Lines().last(), QStringLiteral("ended"));
}

// The first keeps recording while a second start comes and goes; it is then killed, and
// every record it acknowledged is in its group, also once the next start folded the files.
TEST_F(TwoPrograms, EveryRecordTheFirstAcknowledgedOutlivesASecondStart) {
    TChild first = Child(QStringLiteral("first"));
    first.Start(QStringLiteral("append"));
    // Fifty acknowledgements put the first program well into its recording before the second one
    // starts.
    ASSERT_TRUE(RunEventsUntil([&] { return first.Acks() >= 50; }, 30000))
        << first.Text().toStdString();
    TChild second = Child(QStringLiteral("second"));
    second.Start(QStringLiteral("visit"));
    ASSERT_TRUE(second.Finish());
    const int acksWhenSecondEnded = first.Acks();
    // Progress is measured from the second program's end: with 80 acknowledged by then, the kill
    // waits for 130. This shows that the first kept recording afterwards and did not merely finish
    // work in hand.
    ASSERT_TRUE(RunEventsUntil([&] { return first.Acks() >= acksWhenSecondEnded + 50; }, 30000));
    first.Kill();

    // Collected only after the kill, when the report can no longer grow, so the list is final.
    QStringList acknowledged;
    for (const QString& line : first.Lines())
        if (line.startsWith(QStringLiteral("ACK ")))
            acknowledged << line.mid(4);
    const QString file = first.GroupFile();
    ASSERT_FALSE(file.isEmpty());
    // Used twice on the same file and list, before and after the next start. The group is loaded
    // anew each time, so the check sees what is on disk. Its ASSERT leaves only the lambda.
    auto expectAll = [&](const char* when) {
        SCOPED_TRACE(when);
        TLCYWeightGroup group;
        QString error;
        ASSERT_TRUE(group.LoadFromFile(file, &error)) << error.toStdString();
        QStringList kept;
        for (const TLCYWeightRec& r : group.Records())
            kept << r.Weighter;
        for (const QString& name : acknowledged)
            EXPECT_EQ(kept.count(name), 1) << name.toStdString();
        // ... and perhaps the record in hand at the kill, stored but not yet acknowledged.
        QStringList expected = acknowledged;
        // Names count from zero: with rec-0 to rec-2 acknowledged, the size is 3 and the one
        // record allowed beyond them is rec-3. Any other surplus, a gap, a duplicate or a changed
        // order fails the comparison below.
        if (kept.size() == acknowledged.size() + 1)
            expected << QStringLiteral("rec-%1").arg(acknowledged.size());
        EXPECT_EQ(kept, expected);
    };
    expectAll("after the kill");

    TChild next = Child(QStringLiteral("next"));
    next.Start(QStringLiteral("visit"));
    ASSERT_TRUE(next.Finish());
    // "owner" proves that this start really took over the folder; one that deferred would make the
    // second check meaningless.
    EXPECT_EQ(next.Lines().value(0), QStringLiteral("owner")) << next.Text().toStdString();
    expectAll("after the next start");
}

// The launcher waits on the link of the program it started: the second start closes it and
// ends, and the operator sees the running window come up rather than a box.
TEST_F(TwoPrograms, StartedByTheLauncherTheSecondEndsItsLinkWithoutABox) {
    TChild first = Child(QStringLiteral("first"));
    first.Start(QStringLiteral("hold"));
    ASSERT_TRUE(first.WaitLine(QStringLiteral("ready")));

    TChild second = Child(QStringLiteral("second"));
    // The extra argument is what sets this start apart from the "hold" starts in the other tests,
    // which report a box after "deferred".
    second.Start(QStringLiteral("hold"), {QStringLiteral("enable_pipes")});
    // The launcher's side: end of input on the program's output.
    ASSERT_TRUE(second.Finish());
    EXPECT_EQ(second.Process().exitCode(), 0);
    EXPECT_EQ(second.Process().readAllStandardOutput(), QByteArray());
    // A single line means no box was reported; the "front" line in the first program's report
    // shows the request was still made.
    EXPECT_EQ(second.Lines(), QStringList{QStringLiteral("deferred")});
    EXPECT_TRUE(first.WaitLine(QStringLiteral("front")));
    first.Stop();
}

TEST_F(TwoPrograms, AKilledHolderLeavesTheFolderToTheNextStart) {
    TChild first = Child(QStringLiteral("first"));
    first.Start(QStringLiteral("hold"));
    ASSERT_TRUE(first.WaitLine(QStringLiteral("ready")));
    first.Kill();
    // Its endpoint is left behind, and nobody hears there.
    ASSERT_TRUE(QFileInfo::exists(Endpoint()));
    // The socket file outlives its process, so the file's existence alone does not mean a program
    // is listening. The request must fail rather than seem delivered.
    EXPECT_FALSE(platform::AskRunningToFront(DataFolder()));

    {
        // A holder that does not listen: the second start still ends, and says so.
        platform::TInstanceLock holder;
        // The test process takes the lock itself and opens no listener, which gives a busy folder
        // with a dead endpoint. The object goes at the end of the block, so the lock is free
        // before the third start.
        ASSERT_EQ(holder.TryLock(DataFolder()), TResult::Locked);
        TChild second = Child(QStringLiteral("second"));
        second.Start(QStringLiteral("hold"));
        ASSERT_TRUE(second.Finish());
        // Compared with an ordinary second start only the box text differs: it is the one for a
        // request that got no answer.
        EXPECT_EQ(second.Lines(),
                  (QStringList{QStringLiteral("deferred"),
                               QStringLiteral("box:info:") + kAlreadyRunningNoAnswerText}));
    }

    TChild third = Child(QStringLiteral("third"));
    third.Start(QStringLiteral("hold"));
    ASSERT_TRUE(third.WaitLine(QStringLiteral("ready"))) << third.Text().toStdString();
    EXPECT_EQ(third.Lines().value(0), QStringLiteral("owner"));
    // The third start came up over the endpoint file left by the killed one. A fourth start that
    // reaches it shows that the endpoint works again.
    TChild fourth = Child(QStringLiteral("fourth"));
    fourth.Start(QStringLiteral("hold"));
    ASSERT_TRUE(fourth.Finish());
    EXPECT_EQ(fourth.Lines(), (QStringList{QStringLiteral("deferred"),
                                           QStringLiteral("box:info:") + kAlreadyRunningText}));
    EXPECT_TRUE(third.WaitLine(QStringLiteral("front")));
    third.Stop();
}

// The downloaded copy and the new program come up while the program before them still ends.
TEST_F(TwoPrograms, AnUpgradesNextProgramWaitsForTheFolder) {
    for (const QString& option : {QStringLiteral("--upgrading="), QStringLiteral("--upgraded=")}) {
        SCOPED_TRACE(option.toStdString());
        TChild before = Child(QStringLiteral("before") + option);
        before.Start(QStringLiteral("hold"));
        ASSERT_TRUE(before.WaitLine(QStringLiteral("ready")));
        TChild next = Child(QStringLiteral("next") + option);
        // The path after the option only completes the argument; this test creates no file of that
        // name.
        next.Start(QStringLiteral("visit"), {option + reports.path() + QStringLiteral("/x")});
        // Waiting on the lock, while the one before still holds it.
        ASSERT_TRUE(
            RunEventsUntil([&] { return HasLockFileOpen(next.Process().processId()); }, 30000));
        // Neither "owner" nor "deferred" may be reported yet: having the lock file open with an
        // empty report means the program is still waiting for its turn.
        EXPECT_TRUE(next.Lines().isEmpty());
        before.Stop();
        ASSERT_TRUE(next.Finish(90000));
        // The group path must be the one the earlier program reported, so the next program carries
        // on with the same group instead of starting another.
        EXPECT_EQ(next.Lines(), (QStringList{QStringLiteral("owner"),
                                             QStringLiteral("group:") + before.GroupFile(),
                                             QStringLiteral("ended")}));
    }
}

TEST_F(TwoPrograms, AnUpgradesNextProgramThatWaitsInVainEndsAsASecondStart) {
    TChild first = Child(QStringLiteral("first"));
    first.Start(QStringLiteral("hold"));
    ASSERT_TRUE(first.WaitLine(QStringLiteral("ready")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The first program keeps running throughout, so the wait has to run out. The setting goes
    // into the environment of the waiting children only, not into that of the first.
    env.insert(QStringLiteral("SHW_TEST_HAND_OVER_MS"), QStringLiteral("300"));
    // Both cases defer and differ in the box: the copy reports an error, while the new program
    // shows the same text as an ordinary second start.
    const struct {
        QString Option;
        QString Box;
    } cases[] = {
        // The copy cannot replace a program that still runs.
        {QStringLiteral("--upgrading="), QStringLiteral("box:error:") + kOldStillRunningText},
        {QStringLiteral("--upgraded="), QStringLiteral("box:info:") + kAlreadyRunningText},
    };
    int fronts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Option.toStdString());
        TChild next = Child(QStringLiteral("next") + c.Option);
        next.Start(QStringLiteral("visit"), {c.Option + reports.path() + QStringLiteral("/x")},
                   env);
        ASSERT_TRUE(next.Finish());
        EXPECT_EQ(next.Lines(), (QStringList{QStringLiteral("deferred"), c.Box}));
        ++fronts;
        // The running window is asked to the front in the error case too, so the count reaches 2
        // after both.
        EXPECT_TRUE(RunEventsUntil(
            [&] { return first.Lines().count(QStringLiteral("front")) == fronts; }, 30000));
    }
    first.Stop();
}

// The program itself, started again by the launcher: its first start keeps its files and its
// log (the first line of a run empties the log, and both programs log beside the executable).
TEST(SecondProgram, StartedByTheLauncherLeavesTheRunningProgramsFilesAndLog) {
    TScratchHome home;
    QTemporaryDir install;
    const QString exe = install.filePath(QStringLiteral("shahengtong"));
    // Running from a copy puts the log, which lies beside the executable, into a temporary folder
    // of this test. QFile::copy keeps the permissions, so the copy can be executed.
    ASSERT_TRUE(QFile::copy(QStringLiteral(SHW_PROGRAM), exe));
    const QString log = install.filePath(QStringLiteral("shahengtong.log"));

    QProcess first;
    first.start(exe, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // Both signs are awaited, so nothing here depends on whether the endpoint or the log line
    // appears first.
    ASSERT_TRUE(RunEventsUntil(
        [&] {
            return QFileInfo::exists(Endpoint()) &&
                   ReadTextFile(log).contains(QStringLiteral("程序启动"));
        },
        30000))
        << first.readAllStandardError().toStdString();
    // The log lies in the install folder, outside the tree recorded here, so no file has to be
    // left out.
    const QMap<QString, QString> before = Snapshot(TAppConfig::GlobalConfigDir());
    const QString firstLog = ReadTextFile(log);

    QProcess second;
    second.start(exe, {kPipesOption});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput(), QByteArray());
    // The first program may handle the request after the second has ended, so its log line is
    // awaited before the log and files are compared.
    EXPECT_TRUE(RunEventsUntil(
        [&] {
            return ReadTextFile(log).contains(
                QStringLiteral("再次启动的纱衡通请求显示本程序的窗口"));
        },
        30000));
    EXPECT_TRUE(ReadTextFile(log).startsWith(firstLog));
    QString difference;
    EXPECT_TRUE(SameFiles(before, Snapshot(TAppConfig::GlobalConfigDir()), difference))
        << difference.toStdString();
    // Ended before the temporary folders are removed, as locals are destroyed only after this.
    first.kill();
    first.waitForFinished(10000);
}

// --- the two layers on their own, in this process ---

TEST(InstanceLock, OneHolderAtATime) {
    QTemporaryDir folder;
    platform::TInstanceLock a, b;
    ASSERT_EQ(a.TryLock(folder.path()), TResult::Locked);
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(platform::kInstanceLockFile)));
    // Both objects live in one process, yet the second is refused. The lock therefore belongs to
    // its holder object; one that counted per process would let b succeed here.
    EXPECT_EQ(b.TryLock(folder.path()), TResult::Busy);
    // The wait has a limit: with the lock held throughout, it gives up after its 100 ms with the
    // same answer as a single try.
    EXPECT_EQ(b.WaitLock(folder.path(), 100), TResult::Busy);
    EXPECT_FALSE(b.Locked());
    a.Unlock();
    EXPECT_EQ(b.TryLock(folder.path()), TResult::Locked);
    // The lock file stays for the next run; only its lock goes.
    b.Unlock();
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(platform::kInstanceLockFile)));

    // A missing folder is not created, and it counts as a failure with its own error number,
    // distinct from a folder in use.
    EXPECT_EQ(a.TryLock(folder.filePath(QStringLiteral("missing"))), TResult::Failed);
    EXPECT_EQ(a.Error(), ENOENT);
}

// A folder path longer than a socket address holds.
TEST(InstanceSignal, TheListenerHearsEachRequestOfItsUser) {
    QTemporaryDir base;
    // In UTF-8 each of these characters takes three bytes, so the long name has 180: within the
    // usual limit of 255 for one name, but beyond the 108 bytes of a Linux socket address.
    const QString folder = base.filePath(QString(60, u'长') + QStringLiteral("/数据"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_GT(QFile::encodeName(folder).size(), 108);
    platform::TInstanceListener listener;
    ASSERT_EQ(listener.Listen(folder), 0);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder + QStringLiteral("/.instance")).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pollfd p{listener.Handle(), POLLIN, 0};
    // A timeout of zero only looks: the handle must not be readable before a request has come.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // Nothing has been read yet while these succeed, so true means that the request was delivered,
    // not that it was acted on.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(platform::AskRunningToFront(folder));
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    // One call takes all waiting requests and returns their number, so requests that pile up are
    // neither lost nor counted again by the next call.
    EXPECT_EQ(listener.TakeRequests(), 3);
    EXPECT_EQ(listener.TakeRequests(), 0);

    listener.Close();
    // An orderly close removes the socket file, unlike a killed holder, which leaves it behind.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/.instance")));
    EXPECT_FALSE(platform::AskRunningToFront(folder));
}

TEST(InstanceSignal, OtherTextIsNotARequest) {
    QTemporaryDir folder;
    platform::TInstanceListener listener;
    ASSERT_EQ(listener.Listen(folder.path()), 0);

    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral(".instance")));
    // The strict comparison leaves room for the closing zero byte, which the zeroed address
    // already provides.
    ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // The texts are one character short, one too long and wholly different, so comparing only a
    // prefix would not pass. Each send must succeed, which shows that the zero count below comes
    // from the content and not from lost messages.
    for (const char* text : {"fron", "front!", "Bring Module To Front"})
        EXPECT_GT(::sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&address),
                           sizeof address),
                  0);
    ::close(s);
    EXPECT_EQ(listener.TakeRequests(), 0);
    // Foreign messages must not block the endpoint: a real request after them is still heard, and
    // counted once.
    EXPECT_TRUE(platform::AskRunningToFront(folder.path()));
    EXPECT_EQ(listener.TakeRequests(), 1);
}

TEST(InstanceSignal, AnotherUserIsNotHeard) {
    if (::getuid() != 0)
        GTEST_SKIP() << "another user's process needs root to start";
    QTemporaryDir folder;
    // Anybody may enter the folder: the endpoint's own mode keeps other users out.
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner | QFile::ExeOther |
                                                         QFile::ReadOther));
    platform::TInstanceListener listener;
    ASSERT_EQ(listener.Listen(folder.path()), 0);
    const pid_t pid = ::fork();
    // The child leaves through _exit on each path, so it runs no destructors; an ordinary return
    // would carry on with the test and remove the parent's temporary folder.
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(platform::AskRunningToFront(folder.path()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: heard, 2: could not become another user";
    // The child's own answer is not enough: the listener's queue must be empty as well.
    EXPECT_EQ(listener.TakeRequests(), 0);
}

} // namespace
