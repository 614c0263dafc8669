/*
 * Tests the path of an upgrade from the packed executable to the replaced program. The first tests
 * cover its pieces in isolation: packing, version texts, command-line options, signing keys, file
 * deletion and the hand-over between processes. One of them copies this test program and runs it
 * as a real child process, which then takes part in the replacement. The fixture tests register a
 * build in a scratch database, change what was stored, and check what a download or a second
 * upload does with it. They share the fixture's executable file, signer and key override, so a
 * test that rewrites the file changes what its next upload packs.
 */
#include "shell/self_upgrade.h"
#include "shell/upgrade_actions.h"

#include "config/app_cfg.h"
#include "config/utils.h"
#include "data/trans_query.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "users/org_employees.h"

#include "db_test_support.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>

namespace {

// The seed alone decides the content, so equal arguments give equal bytes on each run and a
// failure can be repeated. Tests that need different content pass another seed or another length.
QByteArray RandomBytes(int n, quint32 seed = 7) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(seed);
    for (char& c : b)
        c = char(g.bounded(256));
    return b;
}

// Bytes that compress a little, like an executable.
QByteArray ExecutableLike(int n, quint32 seed = 3) {
    // Offsets 0, 3, 6 and so on become zero and the other two thirds stay random, which deflate
    // cannot shrink. The packed size therefore has a lower bound: 200000 bytes leave about 133333
    // random ones, more than two parts of 65535, so the fixture's package needs at least three
    // parts.
    QByteArray b = RandomBytes(n, seed);
    for (int i = 0; i < n; i += 3)
        b[i] = 0;
    return b;
}

// Truncates an existing file, which lets tests rewrite one path with new content. The file object
// is destroyed on return, so the bytes are written out before the caller uses the path. Returning
// the path lets the call stand as an argument, as in PackFile(WriteFile(...)). A failed open is
// recorded but does not stop the test.
QString WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

TEST(PackedExecutable, RoundTripsAndStartsWithAZlibHeaderAndTheLength) {
    QTemporaryDir dir;
    // Size 0 leaves nothing but the stored length to pack, size 1 is a single zero byte, and 70000
    // goes past the 65535 limit that matters for parts. Both file names are reused, so each round
    // also overwrites the output of the one before.
    for (int size : {0, 1, 70000}) {
        const QByteArray content = ExecutableLike(size);
        const QByteArray packed = PackFile(WriteFile(dir.filePath(QStringLiteral("exe")), content));
        ASSERT_GE(packed.size(), 2);
        EXPECT_EQ(quint8(packed[0]), 0x78) << "RFC 1950 header, deflate";
        EXPECT_EQ(UnpackBytes(packed), content) << size;
        UnpackToFile(packed, dir.filePath(QStringLiteral("out")));
        EXPECT_EQ(ReadFileBytes(dir.filePath(QStringLiteral("out"))), content);
    }
}

TEST(PackedExecutable, DamagedDataIsRefusedAndWritesNothing) {
    QTemporaryDir dir;
    // The fixed seed gives the same package on each run, so cutting it in half or changing its
    // middle byte damages the same spot. At some 3 KB or more, the middle lies well inside the
    // compressed data and not in the header.
    const QByteArray good =
        PackFile(WriteFile(dir.filePath(QStringLiteral("exe")), ExecutableLike(5000)));
    // An announced length that the stream does not hold, or more bytes than announced.
    auto withLength = [](qint64 announced, const QByteArray& body) {
        // The length stands before the content as eight bytes, lowest byte first: 10 becomes 0A 00
        // 00 00 00 00 00 00 and -1 becomes eight FF bytes. The shift works on an unsigned value,
        // so a negative length needs no special case.
        QByteArray plain(8, '\0');
        for (int i = 0; i < 8; ++i)
            plain[i] = char((quint64(announced) >> (8 * i)) & 0xFF);
        return qCompress(plain + body).mid(4); // qCompress puts a length before the zlib stream
    };
    // The first four cases break the stream itself. The last three are intact zlib streams whose
    // announced length disagrees with the five bytes that follow, so only the length check can
    // refuse them.
    const struct {
        const char* what;
        QByteArray packed;
    } cases[] = {
        {"empty", QByteArray()},
        {"not zlib", RandomBytes(100)},
        {"cut short", good.left(good.size() / 2)},
        {"one byte flipped", QByteArray(good).replace(good.size() / 2, 1, "\x55")},
        {"length larger than the content", withLength(10, "12345")},
        {"length smaller than the content", withLength(3, "12345")},
        {"negative length", withLength(-1, "12345")},
    };
    // Each case writes to a name of its own, so a file left by one case cannot be taken for the
    // output of another. The exception alone is not enough: a partly written executable must not
    // remain either.
    for (const auto& c : cases) {
        const QString out = dir.filePath(QStringLiteral("out-%1").arg(QLatin1String(c.what)));
        EXPECT_THROW(UnpackToFile(c.packed, out), EUpgrade) << c.what;
        EXPECT_FALSE(QFileInfo::exists(out)) << c.what;
    }
    // The counterpart to the length cases: built by the same helper but with the right length, the
    // data unpacks. This shows that the refusals come from the wrong lengths and not from the way
    // the helper builds its streams.
    EXPECT_EQ(UnpackBytes(withLength(5, "12345")), QByteArray("12345"));
}

TEST(UpgradeVersions, CompareAsTextsByteByByte) {
    // An empty version text sorts before any other, so a build compares as newer than a version
    // that was never stored.
    EXPECT_EQ(CompareVersionText(QStringLiteral("2024-05-01 08:30:00"), QString()), 1);
    EXPECT_EQ(CompareVersionText(QStringLiteral("2024-05-01 08:30:00"),
                                 QStringLiteral("2024-05-01 08:30:00")),
              0);
    EXPECT_EQ(CompareVersionText(QStringLiteral("2024-05-01 08:30:00"),
                                 QStringLiteral("2024-05-01 08:30:01")),
              -1);
    // The first bytes decide: '2' is 0x32 and 'D' is 0x44, so a dated version counts as older than
    // DEBUG. No date is parsed, and the order of dates comes out right only because the year comes
    // first and the fields have fixed widths.
    EXPECT_EQ(CompareVersionText(QStringLiteral("2024-05-01 08:30:00"), QStringLiteral("DEBUG")),
              -1);
}

TEST(UpgradeOptions, ValuesComeWithoutTheirQuotes) {
    // Without the C++ escapes the first option reads --upgrading="/a b/""x""". The outer quotes
    // are dropped and each doubled quote inside becomes one, which leaves /a b/"x" with its space
    // kept.
    const QStringList args{QStringLiteral("prog"), QStringLiteral("--upgrading=\"/a b/\"\"x\"\"\""),
                           QStringLiteral("--upgraded=/plain/path"), QStringLiteral("--user=")};
    QString v;
    ASSERT_TRUE(UpgradeOptionValue(args, QStringLiteral("upgrading"), v));
    EXPECT_EQ(v, QStringLiteral("/a b/\"x\""));
    ASSERT_TRUE(UpgradeOptionValue(args, QStringLiteral("upgraded"), v));
    EXPECT_EQ(v, QStringLiteral("/plain/path"));
    // An option with nothing after the equals sign is present with an empty value, unlike the
    // missing one below, which returns false. Since v still holds /plain/path from the call
    // before, this also shows that the value is overwritten.
    ASSERT_TRUE(UpgradeOptionValue(args, QStringLiteral("user"), v));
    EXPECT_EQ(v, QString());
    EXPECT_FALSE(UpgradeOptionValue(args, QStringLiteral("password"), v));
}

TEST(UpgradeKeys, KeyFilesAreNewOwnerOnlyAndCheckedWhenRead) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("upgrade.key"));
    const TUpgradeSigner signer = TUpgradeSigner::Generate();
    signer.SaveNew(path);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask leaves the nine permission bits: read and write for the owner, nothing for group or
    // others, because the file holds the secret key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(TUpgradeSigner::Generate().SaveNew(path), EUpgradeKey) << "never overwritten";
    EXPECT_EQ(TUpgradeSigner::Load(path).PublicKey(), signer.PublicKey());

    const QByteArray text = ReadFileBytes(path).trimmed();
    QByteArray otherHalf = text;
    // Position 127 is the last character of the key text. The key is random, so the replacement
    // depends on what stands there: '0' becomes '1' and anything else becomes '0'. The text is
    // thus different on each run, whatever key was generated.
    otherHalf.replace(127, 1, text.endsWith('0') ? "1" : "0"); // public half no longer matches
    // The four bad texts are one that is no key at all, the first half alone, two halves that do
    // not belong together, and an empty file. Load has to report each as EUpgradeKey, the same
    // type as for the missing file below.
    for (const QByteArray& bad : {QByteArray("zz"), text.left(64), otherHalf, QByteArray()}) {
        WriteFile(dir.filePath(QStringLiteral("bad.key")), bad);
        EXPECT_THROW(TUpgradeSigner::Load(dir.filePath(QStringLiteral("bad.key"))), EUpgradeKey)
            << bad.constData();
    }
    EXPECT_THROW(TUpgradeSigner::Load(dir.filePath(QStringLiteral("missing.key"))), EUpgradeKey);

    // The signed message joins module, target, version and content digest. The last check changes
    // only v1 to v2 and expects the signature to fail, so a signature cannot be carried over to
    // another version of the same content.
    const QByteArray message =
        UpgradeSignedMessage(MODULE_NAME, kWin64Target, QStringLiteral("v1"), Sha256("x"));
    const QByteArray sig = signer.Sign(message);
    EXPECT_TRUE(VerifyUpgradeSignature(signer.PublicKey(), message, sig));
    EXPECT_FALSE(VerifyUpgradeSignature(TUpgradeSigner::Generate().PublicKey(), message, sig));
    EXPECT_FALSE(VerifyUpgradeSignature(
        signer.PublicKey(),
        UpgradeSignedMessage(MODULE_NAME, kWin64Target, QStringLiteral("v2"), Sha256("x")), sig));
}

TEST(UpgradeFiles, WaitDeleteFileCountsAMissingFileAsDeletedAndGivesUpOnOneItCannotDelete) {
    QTemporaryDir dir;
    const QString file = WriteFile(dir.filePath(QStringLiteral("f")), "x");
    EXPECT_TRUE(WaitDeleteFile(file, 10, 1));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(WaitDeleteFile(file, 10, 1));
    QDir(dir.path()).mkpath(QStringLiteral("busy/inside")); // a folder with content: not removable
    // When the deletion does not succeed, the result is false and no exception, so a caller has to
    // look at it.
    EXPECT_FALSE(WaitDeleteFile(dir.filePath(QStringLiteral("busy")), 3, 1));
}

TEST(UpgradeProcesses, AMissingProgramIsAnErrorAndOnlyAnInheritedPipeIsReadAsASecret) {
    EXPECT_EQ(platform::StartDetachedProcess(QStringLiteral("/nonexistent/shahengtong"), {}, "pw"),
              ENOENT);
    // A variable that names a file instead of a pipe is dropped, and so is the variable.
    QTemporaryDir dir;
    QFile file(WriteFile(dir.filePath(QStringLiteral("secret")), "not a pipe"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The variable carries the number of an open descriptor. Here that descriptor belongs to a
    // regular file with content, so an empty result shows that its kind was checked and its bytes
    // were not handed on.
    qputenv(platform::kSecretFdVariable, QByteArray::number(file.handle()));
    EXPECT_EQ(platform::TakeHandedSecret(), QByteArray());
    EXPECT_FALSE(qEnvironmentVariableIsSet(platform::kSecretFdVariable));
    // The variable is gone by now, so this covers the ordinary start, where nothing was handed
    // over.
    EXPECT_EQ(platform::TakeHandedSecret(), QByteArray());
}

// A half-done upgrade of a packaged program (the old file cannot be deleted, or root
// overwrites a file the package manager owns) is never begun.
TEST(UpgradeStartup, APackagedProgramIsNotReplacedInPlace) {
    const QString system = platform::SystemProgramFolder();
    if (!QFileInfo(system).isDir())
        GTEST_SKIP() << system.toStdString() << " does not exist on this machine";
    QTemporaryDir dir;
    // The two paths differ in their folder and end in the same file name. The one in the temporary
    // folder is never created, so the answer there cannot depend on the file's existence or
    // content.
    const struct {
        QString Exe;
        bool Refused;
    } cases[] = {
        {system + QStringLiteral("/shahengtong"), true},
        {dir.filePath(QStringLiteral("shahengtong")), false},
    };
    for (const auto& c : cases) {
        TRecordingResponder responder;
        bool refused = false;
        try {
            RefusePackagedUpgrade(c.Exe);
        } catch (const EUpgradeRefused& e) {
            // Only EUpgradeRefused counts as a refusal. An exception of another type leaves the
            // loop and fails the test.
            refused = true;
            EXPECT_EQ(e.Message(), kPackagedUpgradeText);
        }
        EXPECT_EQ(refused, c.Refused) << c.Exe.toStdString();
        // The refusal travels as an exception alone. A box shown here as well would tell the user
        // the same thing twice.
        EXPECT_TRUE(responder.Boxes.empty()) << "the screens show it";
    }
}

TEST(UpgradeStartup, OptionsThatDoNotDescribeAnUpgradeCopyAreIgnored) {
    QTemporaryDir dir;
    const QString victim = WriteFile(dir.filePath(QStringLiteral("important")), "keep");
    TRecordingResponder responder;
    // This test program is no downloaded copy, and the file named is in no upgrade folder.
    EXPECT_FALSE(
        UpgradeStartupHook({QStringLiteral("prog"), QStringLiteral("--upgrading=") + victim}));
    EXPECT_FALSE(
        UpgradeStartupHook({QStringLiteral("prog"), QStringLiteral("--upgraded=") + victim}));
    // The option --upgrading names a program to be replaced, so a hook that believed it would have
    // overwritten this file. The unchanged content shows that neither call touched it, and the
    // empty box list that they were ignored silently.
    EXPECT_EQ(ReadFileBytes(victim), QByteArray("keep"));
    EXPECT_TRUE(responder.Boxes.empty());
    EXPECT_FALSE(UpgradeStartupHook({QStringLiteral("prog")}));
}

// Run as a program of its own by the test below (a copy of this test program, started with
// the options of an upgrade): the start-up of the program, reported to $SHW_UPGRADE_CHILD.
TEST(UpgradeChild, RunsTheStartupHook) {
    // In a normal run the variable is unset and the test skips itself. The test that starts the
    // copy sets it, and the program that the copy starts in turn inherits it, so both report to
    // the same file.
    const QString report = qEnvironmentVariable("SHW_UPGRADE_CHILD");
    if (report.isEmpty())
        GTEST_SKIP() << "only as a child of UpgradeStartup tests";
    TRecordingResponder responder;
    const bool handedOver = RunUpgradeStartupHook(QCoreApplication::arguments());
    QStringList boxes;
    for (const auto& box : responder.Boxes)
        boxes << box.Text;
    QFile f(report);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    // Writes one line per process: 1 if the hook handed over to another program or 0 if this one
    // goes on, then a colon and the texts of all boxes joined by bars. "1:" therefore means handed
    // over without any message. Append mode keeps the line of the other process.
    f.write(QStringLiteral("%1:%2\n").arg(handedOver).arg(boxes.join(u'|')).toUtf8());
}

// Whether process `pid` holds a pidfd of process `of`: it is waiting for that process.
bool WatchesProcess(qint64 pid, qint64 of) {
    // On Linux the fdinfo entry of a pidfd has a line "Pid:" with the process it refers to. The
    // search includes the line breaks on both sides, so process 12 is not found in a line for 123.
    // If the watching process is gone, the listing is empty and the answer is false.
    const QString fds = QStringLiteral("/proc/%1/fdinfo").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::Files)) {
        QFile info(fds + u'/' + fd);
        if (info.open(QIODevice::ReadOnly) &&
            info.readAll().contains(QStringLiteral("\nPid:\t%1\n").arg(of).toUtf8()))
            return true;
    }
    return false;
}

// The downloaded copy, a real process, replaces a real old program: not before that one has
// ended, and the installed program keeps the old one's mode whatever the umask.
TEST(UpgradeStartup, TheCopyWaitsForTheOldProgramAndTheNewOneKeepsItsMode) {
    // With umask 022 the copy gets mode 0744, with umask 0 it gets 0766. Neither is the 0750 of
    // the old program, so that mode at the end can only have been taken over from the old file.
    for (const mode_t mask : {mode_t(022), mode_t(0)}) {
        SCOPED_TRACE(mask);
        QTemporaryDir install, work;
        const QString old = WriteFile(install.filePath(QStringLiteral("shahengtong")), "v1");
        ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0750), 0);
        // The folder name follows the shahengtong-upgrade- pattern of the real download folders.
        // As the test above shows, options that do not fit an upgrade copy are ignored, so the
        // names and places used here matter.
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/shahengtong-upgrade-XXXXXX"));
        const QString copy = folder.filePath(QStringLiteral("shahengtong"));
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        // As a download used to leave it: the umask's mode plus the owner's execute bit.
        ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), (0666 & ~mask) | 0100), 0);

        // The old program: alive until its input is closed.
        QProcess oldProgram;
        // Without arguments cat reads its input until that ends, so the test decides to the moment
        // how long the old program lives.
        oldProgram.start(QStringLiteral("cat"), {});
        ASSERT_TRUE(oldProgram.waitForStarted());
        const QString report = work.filePath(QStringLiteral("report"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SHW_UPGRADE_CHILD"), report);
        // Confines the child to the one test that runs the hook. Without the filter the copy would
        // run this whole test program, including this very test. The new program inherits the
        // filter too.
        env.insert(QStringLiteral("GTEST_FILTER"), QStringLiteral("UpgradeChild.*"));
        child.setProcessEnvironment(env);
        // The new program outlives the copy: its output must not go to a pipe that closes.
        child.setStandardOutputFile(work.filePath(QStringLiteral("out")));
        child.setStandardErrorFile(work.filePath(QStringLiteral("err")));
        // The umask belongs to the whole process and is inherited at the start of a child. It is
        // changed for the start alone and put back at once, so files that this test program
        // creates later are not affected.
        const mode_t before = ::umask(mask);
        child.start(copy, {QStringLiteral("--upgrading=") + old,
                           QStringLiteral("--upgrading-pid=%1").arg(oldProgram.processId())});
        ::umask(before);
        ASSERT_TRUE(child.waitForStarted());

        // Waits until the copy is seen to hold a pidfd of the old program. The loop also ends when
        // the copy exits or after 30 seconds, and the check after it then fails instead of
        // hanging.
        QElapsedTimer t;
        t.start();
        while (!WatchesProcess(child.processId(), oldProgram.processId()) &&
               child.state() == QProcess::Running && t.elapsed() < 30000)
            QTest::qWait(5);
        EXPECT_TRUE(WatchesProcess(child.processId(), oldProgram.processId()))
            << "the copy does not wait for the old program";
        // Read at a point where the copy is known to be waiting and cat is still running. Checking
        // earlier would prove little, since the copy might not yet have reached the replacement.
        EXPECT_EQ(ReadFileBytes(old), "v1") << "replaced while the old program still runs";

        // The end of its input makes cat exit, which releases the waiting copy.
        oldProgram.closeWriteChannel();
        ASSERT_TRUE(oldProgram.waitForFinished(10000));
        ASSERT_TRUE(child.waitForFinished(60000));
        // The copy handed over to the new program at the old place, which deleted the copy.
        t.restart();
        // Waiting for the child covers the copy only, because the new program is not a child of
        // this process. Its end is seen from the report: two line breaks mean that both have
        // written their line.
        while (ReadFileBytes(report).count('\n') < 2 && t.elapsed() < 60000)
            QTest::qWait(10);
        // Two processes append their lines: the new program may be quicker than the copy.
        QStringList lines =
            QString::fromUtf8(ReadFileBytes(report)).split(u'\n', Qt::SkipEmptyParts);
        lines.sort();
        // After sorting, "0:" is the new program, which goes on with its normal start, and "1:" is
        // the copy, which handed over. Nothing after the colons means that neither showed a
        // message box.
        EXPECT_EQ(lines, (QStringList{QStringLiteral("0:"), QStringLiteral("1:")}));
        // The file that held "v1" now has the bytes of this test program, from which the copy was
        // made.
        EXPECT_EQ(ReadFileBytes(old), ReadFileBytes(QCoreApplication::applicationFilePath()));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(old).constData(), &st), 0);
        // The wider mask includes the set-user, set-group and sticky bits, so the check fails if
        // the replacement added one of those.
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_FALSE(QFileInfo::exists(copy));
    }
}

// The database side on the throwaway server, with a key pair of the test's own.
class SelfUpgradeDb : public TAppSchemaTest {
protected:
    // The base class prepares the database first. The file is then written for each test anew, so
    // a test may overwrite it without affecting others.
    void SetUpDatabase() override {
        TAppSchemaTest::SetUpDatabase();
        exe = WriteFile(dir.filePath(QStringLiteral("shahengtong")), ExecutableLike(200000));
    }

    // The build holds the path of the executable and not its bytes. A test may therefore create
    // the build first and rewrite the file afterwards: the upload packs what the file holds at
    // that time.
    TModuleBuild Build(const QString& target, const QString& version) const {
        return {target, version, exe};
    }
    QVariant Scalar(const QString& sql) { return ScalarQuery(Db, sql); }
    int Count(const QString& table) {
        return Scalar(QStringLiteral("select count(*) from ") + table).toInt();
    }
    // The parts are slices of one stream, so they must be joined by part_no. Without the order the
    // database may return them in any sequence and the result would not unpack.
    QByteArray StoredPackage(const QString& target) {
        QSqlQuery q(Db);
        EXPECT_TRUE(q.exec(QStringLiteral("select file_data from desktop_app_files where "
                                          "target_OS='%1' order by part_no")
                               .arg(target)));
        QByteArray all;
        while (q.next())
            all += q.value(0).toByteArray();
        return all;
    }
    // A fatal assertion in a helper leaves only the helper. The failure is recorded, but the
    // calling test goes on with its next statement.
    void Exec(const QString& sql) {
        QSqlQuery q(Db);
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
    }
    // What an upload may change, to compare before and after.
    QString Snapshot() {
        // Large columns enter as an MD5 or as hex, which keeps a failure message readable. NULL
        // and empty text look the same here. The column node_text is not included, so a test that
        // cares about it has to read it separately.
        QString s;
        QSqlQuery q(Db);
        for (const char* sql :
             {"select module_name, disp_ord, fn64, v64, md5(icon) from desktop_app_modules",
              "select target_OS, part_no, app_ver, md5(file_data) from desktop_app_files order by "
              "1, 2",
              "select target_OS, app_ver, hex(sha256), hex(signature) from "
              "desktop_app_file_signatures",
              "select node_id, parent_id, node_title from sys_trees order by node_id"}) {
            EXPECT_TRUE(q.exec(QString::fromUtf8(sql)));
            while (q.next())
                for (int i = 0; i < q.record().count(); ++i)
                    s += q.value(i).toString() + u'|';
            s += u'\n';
        }
        return s;
    }

    QTemporaryDir dir;
    QString exe;
    TUpgradeSigner signer = TUpgradeSigner::Generate();
    // Makes the signer's public key the one that uploads and downloads verify with. Members are
    // initialized in the order of declaration, so this must stay after signer. A test can put
    // another override in an inner block, and this key counts again once that block ends.
    TUpgradeKeyOverride key{signer.PublicKey()};
};

TEST_F(SelfUpgradeDb, PartsHoldAtMost65535Bytes) {
    for (int k : {1, 3}) {
        for (int extra : {0, 1}) {
            // The sizes sit on the edge of a part: k full parts, or one byte more. With k = 3 and
            // extra = 1 there are four parts and the last holds one byte, and with extra = 0 there
            // must be no empty part at the end. The bytes go in as an already packed file, so the
            // size is exact.
            const QByteArray packed = RandomBytes(UPLOAD_PART_SIZE * k + extra, k + extra);
            {
                TSQLQueryEx q(Db);
                UploadPackage(q, Build(kWin64Target, QStringLiteral("v")), packed, signer);
            }
            // Nothing is deleted between the rounds. The second round finds 2 parts and not 1 + 2,
            // so an upload replaces the parts of the one before.
            EXPECT_EQ(Count(QStringLiteral("desktop_app_files")), k + extra) << k << "+" << extra;
            EXPECT_EQ(Scalar(QStringLiteral("select length(file_data) from desktop_app_files "
                                            "order by part_no desc limit 1"))
                          .toInt(),
                      extra ? 1 : UPLOAD_PART_SIZE);
            EXPECT_EQ(StoredPackage(kWin64Target), packed) << "raw bytes, in part order";
        }
    }
}

TEST_F(SelfUpgradeDb, AModuleIsRegisteredFromNothingInOneUpload) {
    const TModuleBuild build = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    EXPECT_EQ(CompareModuleVersion(Db, build), 1) << "no version stored at all";
    EXPECT_TRUE(RegisterModule(Db, build, &signer));

    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select module_name, icon, disp_ord, fn32, v32, "
                                      "fn64, v64 from desktop_app_modules")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), MODULE_NAME);
    QFile icon(AppIconResource(72));
    ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
    EXPECT_EQ(q.value(1).toByteArray(), icon.readAll()) << "the raw bytes of APP_ICON";
    EXPECT_EQ(QImage::fromData(q.value(1).toByteArray(), "PNG").size(), QSize(72, 72));
    EXPECT_EQ(q.value(2).toInt(), 100);
    // The two 32-bit columns stay NULL: an upload for the 64-bit target fills only its own file
    // name and version.
    EXPECT_TRUE(q.value(3).isNull());
    EXPECT_TRUE(q.value(4).isNull());
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("shahengtong"));
    EXPECT_EQ(q.value(6).toString(), build.Version);
    EXPECT_FALSE(q.next());
    EXPECT_EQ(UnpackBytes(StoredPackage(kWin64Target)), ReadFileBytes(exe));
    // All parts of one upload carry the same version, which a download relies on when it refuses
    // mixed parts.
    EXPECT_EQ(
        Scalar(QStringLiteral("select count(distinct app_ver) from desktop_app_files")).toInt(), 1);
    EXPECT_EQ(Scalar(QStringLiteral("select app_ver from desktop_app_file_signatures")).toString(),
              build.Version);
    EXPECT_EQ(CompareModuleVersion(Db, build), 0);

    // The privilege tree: the root and the three paths, with their types, levels and texts.
    ASSERT_TRUE(q.exec(QStringLiteral(
        "select n.node_title, p.node_title, n.tree_name, n.ord, n.node_level, n.node_type, "
        "n.node_data, n.node_text from sys_trees n left join sys_trees p on p.node_id = "
        "n.parent_id "
        "order by n.node_id")));
    // Each row reads title, parent, tree, ord, level, type, data and text. The root has no parent
    // and an empty ord and level, and the left join keeps it in the result. The group node 维络产品
    // has neither data nor text, because it only leads to the entry below it. That entry has the
    // same ord, 100002.
    const QStringList expected{
        QStringLiteral("朔禾智慧生产系统||系统权限|||0||朔禾智慧生产系统"),
        QStringLiteral(
            "纱衡通|朔禾智慧生产系统|系统权限|100000|1|1|100000|朔禾智慧生产系统/纱衡通"),
        QStringLiteral("包覆纱上机纸管重量登记|纱衡通|系统权限|100001|2|4|100001|"
                       "朔禾智慧生产系统/纱衡通/包覆纱上机纸管重量登记"),
        QStringLiteral("维络产品|纱衡通|系统权限|100002|2|2||"),
        QStringLiteral("重量分组设置|维络产品|系统权限|100002|3|4|100002|"
                       "朔禾智慧生产系统/纱衡通/维络产品/重量分组设置"),
        QStringLiteral("称重质量分析|纱衡通|系统权限|100003|2|4|100003|"
                       "朔禾智慧生产系统/纱衡通/称重质量分析"),
    };
    QStringList rows;
    while (q.next()) {
        QStringList cols;
        for (int i = 0; i < 8; ++i)
            cols << (q.isNull(i) ? QString() : q.value(i).toString());
        rows << cols.join(u'|');
    }
    EXPECT_EQ(rows, expected);
}

TEST_F(SelfUpgradeDb, TheSameBuildAgainOnlyReRegistersAndANewerOneReplacesTheParts) {
    const TModuleBuild build = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    ASSERT_TRUE(RegisterModule(Db, build, &signer));
    // A privilege node that someone removed comes back; existing ones are kept as they are.
    Exec(QStringLiteral("update sys_trees set node_text='edited' where node_title='纱衡通'"));
    Exec(QStringLiteral("delete from sys_trees where node_title='重量分组设置'"));
    // Taken while the deleted node is missing. The registration that follows returns false because
    // it uploads nothing, yet the tree has its six nodes again, so the privileges are completed
    // whether or not there is a package to store.
    const QString before = Snapshot();
    EXPECT_FALSE(RegisterModule(Db, build, &signer));
    EXPECT_EQ(Count(QStringLiteral("sys_trees")), 6);
    EXPECT_EQ(Scalar(QStringLiteral("select node_text from sys_trees where node_title='纱衡通'"))
                  .toString(),
              QStringLiteral("edited"));
    // The restored node is removed again so that the database can be compared with the earlier
    // snapshot. Any other difference must then come from the repeated registration.
    Exec(QStringLiteral("delete from sys_trees where node_title='重量分组设置'"));
    EXPECT_EQ(Snapshot(), before) << "nothing else changed";
    EXPECT_FALSE(
        RegisterModule(Db, Build(kWin64Target, QStringLiteral("2024-01-01 00:00:00")), &signer))
        << "an older build uploads nothing";

    // The new file packs to two parts at most, while the first needed at least three. Parts of the
    // old package that were not removed would thus show up in the unpacked content and in the
    // count of other versions below.
    WriteFile(exe, ExecutableLike(90000, 11));
    const TModuleBuild newer = Build(kWin64Target, QStringLiteral("2024-06-01 00:00:00"));
    EXPECT_EQ(CompareModuleVersion(Db, build), 0);
    EXPECT_TRUE(RegisterModule(Db, newer, &signer));
    EXPECT_EQ(CompareModuleVersion(Db, build), -1);
    EXPECT_EQ(UnpackBytes(StoredPackage(kWin64Target)), ReadFileBytes(exe));
    EXPECT_EQ(
        Scalar(QStringLiteral(
                   "select count(*) from desktop_app_files where app_ver<>'2024-06-01 00:00:00'"))
            .toInt(),
        0);
}

TEST_F(SelfUpgradeDb, AStoredDebugVersionIsReplacedByEveryUploadButComparesAsText) {
    Exec(QStringLiteral("insert into desktop_app_modules(module_name, disp_ord, fn64, v64) "
                        "values('%1', 5, 'old.exe', '9999-DEBUG')")
             .arg(MODULE_NAME));
    const TModuleBuild build = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    // '9' sorts after '2', so the stored text looks newer than the build. With an ordinary version
    // that would mean no upload. The registration below returns true all the same, so the decision
    // to upload treats a stored debug version differently from the plain comparison.
    EXPECT_EQ(CompareModuleVersion(Db, build), -1) << "the version check compares the text";
    EXPECT_TRUE(RegisterModule(Db, build, &signer));
    // The whole row is brought up to date and not just its version: the file name changes from
    // old.exe and the display order from 5 to 100.
    EXPECT_EQ(Scalar(QStringLiteral(
                         "select concat(v64, '|', fn64, '|', disp_ord) from desktop_app_modules"))
                  .toString(),
              QStringLiteral("2024-05-01 08:30:00|shahengtong|100"));
}

TEST_F(SelfUpgradeDb, ABuildForAnotherTargetKeepsTheWindowsVersionAndComparesWithItsOwnParts) {
    const TModuleBuild win = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    ASSERT_TRUE(RegisterModule(Db, win, &signer));
    // Kept aside before the shared file is rewritten, because the file can no longer tell
    // afterwards what the first package held.
    const QByteArray winPackage = StoredPackage(kWin64Target);

    WriteFile(exe, ExecutableLike(30000, 5));
    const TModuleBuild linux =
        Build(QStringLiteral("LINUX64"), QStringLiteral("2025-01-01 00:00:00"));
    EXPECT_EQ(CompareModuleVersion(Db, linux), 1) << "no Linux parts yet";
    EXPECT_TRUE(RegisterModule(Db, linux, &signer));
    // The module row describes the Windows build alone. The version of another target is found in
    // its own parts instead, as the next queries show.
    EXPECT_EQ(
        Scalar(QStringLiteral("select concat(fn64, '|', v64) from desktop_app_modules")).toString(),
        QStringLiteral("shahengtong|2024-05-01 08:30:00"));
    EXPECT_EQ(StoredPackage(kWin64Target), winPackage);
    EXPECT_EQ(UnpackBytes(StoredPackage(QStringLiteral("LINUX64"))), ReadFileBytes(exe));
    EXPECT_EQ(
        Scalar(QStringLiteral(
                   "select distinct app_ver from desktop_app_files where target_OS='LINUX64'"))
            .toString(),
        linux.Version);
    EXPECT_EQ(CompareModuleVersion(Db, linux), 0);
    EXPECT_EQ(CompareModuleVersion(Db, win), 0);
    EXPECT_FALSE(RegisterModule(Db, linux, &signer));
    // The Windows build's own newer upload leaves the Linux parts alone.
    EXPECT_EQ(CompareModuleVersion(
                  Db, Build(QStringLiteral("LINUX64"), QStringLiteral("2024-12-31 00:00:00"))),
              -1);
}

TEST_F(SelfUpgradeDb, AKilledConnectionInTheMiddleOfAnUploadChangesNothing) {
    ASSERT_TRUE(
        RegisterModule(Db, Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00")), &signer));
    const QString before = Snapshot();
    // A second connection is needed to end the first one, which is in the middle of the upload at
    // that time.
    QSqlDatabase admin = MakeConnection(QStringLiteral("admin"), Server, DatabaseName);
    ASSERT_TRUE(admin.open());
    const qint64 id = ConnectionId(Db);

    WriteFile(exe, ExecutableLike(300000, 9)); // several parts
    int partsStored = 0;
    // The callback gets the number of each stored part, counted from 0. At part 1 the connection
    // is killed, the next statement fails, and the callback is not called again, so partsStored
    // stays at 2. The package has at least four parts, so the break really falls in the middle.
    EXPECT_THROW(RegisterModule(Db, Build(kWin64Target, QStringLiteral("2024-06-01 00:00:00")),
                                &signer,
                                [&](int partNo) {
                                    partsStored = partNo + 1;
                                    if (partNo == 1)
                                        KillConnection(admin, id);
                                }),
                 EDatabaseError);
    EXPECT_EQ(partsStored, 2);
    admin.close();
    // The failed upload may have left the connection closed, and the snapshot needs an open one.
    if (!Db.isOpen()) {
        ASSERT_TRUE(Db.open());
    }
    // The server rolls back what a lost connection had not committed. Equality with the earlier
    // snapshot therefore shows that replacing the parts, signature and version is one transaction,
    // and that the earlier version stays complete.
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(SelfUpgradeDb, UploadsNeedTheKeyThatTheBuildVerifiesWith) {
    const TModuleBuild build = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    const TUpgradeSigner stranger = TUpgradeSigner::Generate();
    EXPECT_THROW(RegisterModule(Db, build, &stranger), EUpgrade);
    {
        // An empty key stands for a build that has no public key. Even the right signer is refused
        // then. The block ends the override, so the upload at the end of the test verifies with
        // the fixture's key again.
        TUpgradeKeyOverride none{QByteArray()};
        EXPECT_THROW(RegisterModule(Db, build, &signer), EUpgrade);
    }
    // The deployment names the key file; without the setting nothing is uploaded.
    QTemporaryDir deploy;
    SetDeployConfigPath(
        WriteFile(deploy.filePath(QStringLiteral("deploy.cfg")), "APPDB.DEFAULT_SERVER=x\r\n"));
    // A null signer means that the key is looked up through the deployment settings. This
    // configuration has no entry for it, so the upload is refused.
    EXPECT_THROW(RegisterModule(Db, build, nullptr), EUpgrade);
    // The sum covers all three refusals above. The tree is included because a registration adds
    // privileges as well, and these must not appear when the upload is refused.
    EXPECT_EQ(Count(QStringLiteral("desktop_app_modules")) +
                  Count(QStringLiteral("desktop_app_files")) + Count(QStringLiteral("sys_trees")),
              0);
    signer.SaveNew(deploy.filePath(QStringLiteral("upgrade.key")));
    // The key is named without a folder and is found beside deploy.cfg. The file is rewritten in
    // place and its path is not set again, so the settings are read anew for this upload.
    WriteFile(deploy.filePath(QStringLiteral("deploy.cfg")),
              "UPGRADE.SECRET_KEY_FILE=upgrade.key\r\n");
    EXPECT_TRUE(RegisterModule(Db, build, nullptr));
    // The path is shared by the whole process and points into a folder that is about to be
    // deleted, so it is reset for the tests that follow.
    SetDeployConfigPath(QString());
}

TEST_F(SelfUpgradeDb, DownloadUnpacksOnlyAnAuthenticPackage) {
    const TModuleBuild build = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    WriteFile(exe, ExecutableLike(150000, 21));
    ASSERT_TRUE(RegisterModule(Db, build, &signer));
    const QString out = dir.filePath(QStringLiteral("download/new"));
    QDir().mkpath(dir.filePath(QStringLiteral("download")));
    DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out);
    EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(exe));
    // Removed so that the checks below can tell a refused download from a leftover of the good
    // one.
    QFile::remove(out);

    const QString part1 = QStringLiteral("target_OS='WIN64' and part_no=1");
    // Each case changes one stored item of an otherwise good upload. The altered part keeps its
    // length, because its first byte is exchanged, so the size cannot give it away. Only some of
    // the statements contain %1, and the others pass through the replacement unchanged.
    const struct {
        const char* what;
        const char* change;
    } cases[] = {
        {"tampered part",
         "update desktop_app_files set file_data=concat('X', substr(file_data, 2)) where %1"},
        {"parts with another version",
         "update desktop_app_files set app_ver='2030-01-01 00:00:00' where %1"},
        {"row version that is not the signed one",
         "update desktop_app_modules set v64='2030-01-01 00:00:00'"},
        {"signed version changed",
         "update desktop_app_file_signatures set app_ver='2030-01-01 00:00:00'"},
        {"digest replaced", "update desktop_app_file_signatures set sha256=unhex(sha2('x', 256))"},
        {"signature damaged",
         "update desktop_app_file_signatures set size_signature=reverse(size_signature)"},
        {"unsigned", "delete from desktop_app_file_signatures"},
    };
    for (const auto& c : cases) {
        // The tables are emptied because a registration of the version already stored uploads
        // nothing. Without this the change of one case would still be there in the next.
        Exec(QStringLiteral("delete from desktop_app_files"));
        Exec(QStringLiteral("delete from desktop_app_file_signatures"));
        Exec(QStringLiteral("delete from desktop_app_modules"));
        ASSERT_TRUE(RegisterModule(Db, build, &signer));
        QString change = QString::fromUtf8(c.change);
        Exec(change.replace(QStringLiteral("%1"), part1));
        EXPECT_THROW(DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out),
                     EUpgradeRefused)
            << c.what;
        EXPECT_FALSE(QFileInfo::exists(out)) << c.what;
    }

    // A package signed by another key, and a build without any key.
    Exec(QStringLiteral("delete from desktop_app_modules"));
    const TUpgradeSigner stranger = TUpgradeSigner::Generate();
    {
        // The stranger's key is the accepted one just for the upload. After the block the
        // fixture's key counts again, so the stored package is complete and consistent, and is
        // refused solely for who signed it.
        TUpgradeKeyOverride theirs{stranger.PublicKey()};
        ASSERT_TRUE(RegisterModule(Db, build, &stranger));
    }
    EXPECT_THROW(DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out), EUpgradeRefused);
    {
        TUpgradeKeyOverride none{QByteArray()};
        EXPECT_THROW(DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out),
                     EUpgradeRefused);
    }
    EXPECT_FALSE(QFileInfo::exists(out));
    // The module row remains but there are no parts left. That is an ordinary upgrade error,
    // distinct from the refusals above.
    Exec(QStringLiteral("delete from desktop_app_files"));
    EXPECT_THROW(DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out), EUpgrade)
        << "nothing stored";
}

// The signed packed size bounds the download: parts that do not add up to it are refused by
// their declared sizes, before any of their bytes are read.
TEST_F(SelfUpgradeDb, PartsThatDoNotAddUpToTheSignedSizeAreRefusedBeforeTheyAreRead) {
    const TModuleBuild build = Build(kWin64Target, QStringLiteral("2024-05-01 08:30:00"));
    WriteFile(exe, ExecutableLike(150000, 22));
    const QString out = dir.filePath(QStringLiteral("new"));
    // The expected text tells which check refused. The first four cases change the sum of the part
    // sizes, the third and fourth downwards. In the fifth the parts are untouched and the size
    // itself no longer fits its signature, and in the last there is no size to compare with.
    const struct {
        const char* what;
        const char* change;
        const char* text;
    } cases[] = {
        {"a part made 4 MB longer",
         "update desktop_app_files set file_data=concat(file_data, repeat('X', 4194304)) "
         "where part_no=1",
         "文件大小与签名不符"},
        {"a part added",
         "insert into desktop_app_files(app_name, target_OS, app_ver, part_no, file_data) "
         "select app_name, target_OS, app_ver, 99, file_data from desktop_app_files where "
         "part_no=0",
         "文件大小与签名不符"},
        {"a part missing", "delete from desktop_app_files where part_no=1", "文件大小与签名不符"},
        {"a part cut short",
         "update desktop_app_files set file_data=substr(file_data, 2) where part_no=0",
         "文件大小与签名不符"},
        {"the signed size changed",
         "update desktop_app_file_signatures set packed_size=packed_size+16777216", "签名无效"},
        {"uploaded by a build that signs no size",
         "update desktop_app_file_signatures set packed_size=null, size_signature=null",
         "不含文件大小"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(out);
        Exec(QStringLiteral("delete from desktop_app_files"));
        Exec(QStringLiteral("delete from desktop_app_file_signatures"));
        Exec(QStringLiteral("delete from desktop_app_modules"));
        ASSERT_TRUE(RegisterModule(Db, build, &signer));
        Exec(QString::fromUtf8(c.change));
        // The exception is caught by hand because its message matters: the same type is thrown for
        // each kind of refusal, and the wrong check could otherwise pass unnoticed.
        try {
            DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out);
            ADD_FAILURE() << "installed";
        } catch (const EUpgradeRefused& e) {
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.text)))
                << e.Message().toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(out));
    }

    // Builds that check no size still verify the first signature of a new upload.
    Exec(QStringLiteral("delete from desktop_app_files"));
    Exec(QStringLiteral("delete from desktop_app_file_signatures"));
    Exec(QStringLiteral("delete from desktop_app_modules"));
    ASSERT_TRUE(RegisterModule(Db, build, &signer));
    QSqlQuery q(Db);
    ASSERT_TRUE(q.exec(QStringLiteral("select sha256, signature, packed_size from "
                                      "desktop_app_file_signatures")) &&
                q.next());
    // The first signature is checked over module, target, version and digest only. The size has a
    // signature in a column of its own, so adding it does not change what the first one covers.
    EXPECT_TRUE(VerifyUpgradeSignature(
        signer.PublicKey(),
        UpgradeSignedMessage(MODULE_NAME, kWin64Target, build.Version, q.value(0).toByteArray()),
        q.value(1).toByteArray()));
    // The signed size is that of the packed data, which equals the sum of the stored parts, and
    // not the size of the executable.
    EXPECT_EQ(q.value(2).toLongLong(), StoredPackage(kWin64Target).size());
}

TEST_F(SelfUpgradeDb, UpgradeSelfRefusesWithAnErrorBoxAndStartsNothing) {
    // Packages for this test program's target (LINUX64); a start would end the test program.
    const TModuleBuild build =
        Build(QString::fromUtf8(TARGET_OS), QStringLiteral("2099-01-01 00:00:00"));
    // A temporary folder of its own: upgrades of the tests beside it come and go in the
    // shared one meanwhile.
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray tmpBefore = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    // Runs on each way out of the test, also after a failed assertion. A null value means that the
    // variable was not set before, which is different from set but empty, so the two are restored
    // differently.
    const auto restoreTmp = qScopeGuard([&] {
        if (tmpBefore.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpBefore);
    });
    ASSERT_EQ(QDir::tempPath(), temp.path());
    const QStringList foldersBefore =
        QDir(QDir::tempPath()).entryList({QStringLiteral("shahengtong-upgrade-*")}, QDir::Dirs);
    const struct {
        const char* what;
        const char* change; // after a signed upload
        bool withKey;
        const char* text;
    } cases[] = {
        {"tampered part",
         "update desktop_app_files set file_data=reverse(file_data) where part_no=0", true,
         "与签名不符"},
        {"unsigned", "delete from desktop_app_file_signatures", true, "没有签名"},
        {"build without a public key", "select 1", false, "公钥"},
    };
    for (const auto& c : cases) {
        // The module row can stay here. For a target other than Windows the stored version is
        // taken from its parts, so deleting those is enough to make the next registration upload
        // again.
        Exec(QStringLiteral("delete from desktop_app_files"));
        Exec(QStringLiteral("delete from desktop_app_file_signatures"));
        ASSERT_TRUE(RegisterModule(Db, build, &signer));
        Exec(QString::fromUtf8(c.change));
        TRecordingResponder responder;
        // Filled only after the upload, which itself needs the right key. The override ends with
        // the round, so the next case starts with the fixture's key.
        std::optional<TUpgradeKeyOverride> none;
        if (!c.withKey)
            none.emplace(QByteArray());
        TSelfUpgradeActions().StartUpgrade(Db);
        // Must hold before the first box is read. Exactly one box also means that the refusal was
        // reported once and that no question or success message came with it.
        ASSERT_EQ(responder.Boxes.size(), 1u) << c.what;
        EXPECT_EQ(responder.Boxes[0].Kind, TMsgKind::Error);
        EXPECT_EQ(responder.Boxes[0].Caption, QStringLiteral("错误"));
        EXPECT_TRUE(responder.Boxes[0].Text.contains(QString::fromUtf8(c.text)))
            << c.what << ": " << responder.Boxes[0].Text.toStdString();
    }
    EXPECT_EQ(
        QDir(QDir::tempPath()).entryList({QStringLiteral("shahengtong-upgrade-*")}, QDir::Dirs),
        foldersBefore)
        << "the refused downloads left nothing behind";
}

// The version that counts is the signed one, checked against the running program's when the
// package is downloaded: no older build, and the same one only when asked to reinstall.
TEST_F(SelfUpgradeDb, ASignedVersionNotNewerThanTheRunningOneIsRefused) {
    const QString stored = QStringLiteral("2024-05-01 08:30:00");
    ASSERT_TRUE(RegisterModule(Db, Build(kWin64Target, stored), &signer));
    const QString out = dir.filePath(QStringLiteral("new"));
    // The stored version is 08:30:00. A program running 08:30:01 is newer and is refused even when
    // a reinstall is allowed. With equal versions the flag decides. A program from the day before
    // gets the package without the flag.
    const struct {
        const char* running;
        bool sameVersion;
        bool installed;
    } cases[] = {
        {"2024-05-01 08:30:01", true, false},  {"2030-01-01 00:00:00", true, false},
        {"2024-05-01 08:30:00", false, false}, {"2024-05-01 08:30:00", true, true},
        {"2024-04-30 23:59:59", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        // One case installs the file, so it is removed before each round. Otherwise it would make
        // a later refusal look like an installation.
        QFile::remove(out);
        if (c.installed) {
            DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out,
                               QString::fromUtf8(c.running), c.sameVersion);
            EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(exe));
        } else {
            try {
                DownloadExecutable(Db, nullptr, MODULE_NAME, kWin64Target, out,
                                   QString::fromUtf8(c.running), c.sameVersion);
                ADD_FAILURE() << "installed";
            } catch (const EUpgradeRefused& e) {
                // The exact text shows that the version was the reason. A refusal over the
                // signature or the size would have the same type.
                EXPECT_EQ(e.Message(), kNotNewerText);
            }
            EXPECT_FALSE(QFileInfo::exists(out));
        }
    }
}

} // namespace
