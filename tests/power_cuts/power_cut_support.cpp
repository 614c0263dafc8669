/*
 * Drives a separate file system process by signals and by the lines it prints, and starts child
 * programs that each see a boot id and clocks of their own. The calls go in a fixed order: mount,
 * set up and sync a home, start a child, kill and reap it, cut the power, then NextBoot before the
 * next child. A child takes its boot from TBoots when it is constructed, so one started before
 * NextBoot still belongs to the old boot. What a child acknowledged is gathered from its standard
 * output, and the tree helpers copy and list what a cut left.
 */
#include "power_cut_support.h"

#include "config/app_cfg.h"
#include "platform/atomic_file.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

QString PowerCutFsProgram() {
    const QString set = qEnvironmentVariable("SHW_POWERCUT_FS");
    if (!set.isEmpty())
        return set;
#ifdef SHW_POWERCUT_FS_PATH
    return QStringLiteral(SHW_POWERCUT_FS_PATH);
#else
    return {};
#endif
}

QString PowerCutsUnavailable() {
    const QString program = PowerCutFsProgram();
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        return QStringLiteral("no power-cut file system program (%1)").arg(program);
    if (::geteuid() != 0)
        return QStringLiteral("power cuts need root");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("no /dev/fuse");
    return {};
}

int PowerCutsPerRun(int fallback) {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("SHW_POWER_CUTS", &ok);
    // Unset, not a number, zero and negative all give the fallback.
    return ok && n > 0 ? n : fallback;
}

unsigned PowerCutSeed() {
    bool ok = false;
    const unsigned seed = qEnvironmentVariable("SHW_POWER_CUT_SEED").toUInt(&ok);
    // Unlike the number of cuts, a seed of 0 is accepted as given; only text that is no unsigned
    // number draws a random one.
    return ok ? seed : std::random_device{}();
}

void Report(const QByteArray& line) {
    // The write below goes around stdio, so what printf still holds must go out first or the lines
    // would come out of order.
    std::fflush(stdout);
    const QByteArray text = line + '\n';
    (void)!::write(STDOUT_FILENO, text.constData(), size_t(text.size()));
}

// ---- the file system

TPowerCutFs::TPowerCutFs() {
    fs_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

TPowerCutFs::~TPowerCutFs() {
    Unmount();
}

// Takes one line out of out_ and keeps the bytes after it for the next call. The buffer is
// searched before the process state is tested, so a line already received still counts after the
// process has ended.
bool TPowerCutFs::ReadLine(QByteArray* line, int ms) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        out_ += fs_.readAllStandardOutput();
        if (const qsizetype nl = out_.indexOf('\n'); nl >= 0) {
            *line = out_.left(nl).trimmed();
            out_.remove(0, nl + 1);
            return true;
        }
        if (fs_.state() != QProcess::Running || t.elapsed() >= ms)
            return false;
        // At least 1 ms, because the time may run out after the test above: with 30000 ms allowed
        // and 30001 gone the difference is -1, which Qt takes as waiting without limit.
        fs_.waitForReadyRead(int(std::max<qint64>(1, ms - t.elapsed())));
    }
}

bool TPowerCutFs::Mount(QString* error) {
    root_ = dir_.path() + QStringLiteral("/mnt");
    if (!QDir().mkpath(root_)) {
        *error = QStringLiteral("cannot create ") + root_;
        return false;
    }
    fs_.start(PowerCutFsProgram(), {root_});
    if (!fs_.waitForStarted(10000)) {
        *error = QStringLiteral("the power-cut file system does not start: ") + fs_.errorString();
        return false;
    }
    QByteArray line;
    // Other lines are skipped, and each line gets 30 seconds of its own, so the whole wait can be
    // longer.
    while (ReadLine(&line, 30000))
        if (line == "ready")
            return true;
    *error = QStringLiteral("the power-cut file system did not say ready (%1)")
                 .arg(QString::fromUtf8(line));
    return false;
}

QByteArray TPowerCutFs::Cut(QString* error) {
    // Tested before signalling because processId() is 0 when nothing runs, and kill with pid 0
    // would signal the whole process group of the test.
    if (fs_.state() != QProcess::Running) {
        *error = QStringLiteral("the power-cut file system has ended");
        return {};
    }
    ::kill(pid_t(fs_.processId()), SIGUSR1);
    QByteArray line;
    while (ReadLine(&line, 60000))
        if (line.startsWith("cut"))
            return line;
    *error = QStringLiteral("the power-cut file system did not say cut");
    return {};
}

void TPowerCutFs::Unmount() {
    // SIGTERM lets the file system unmount by itself; only after 30 seconds is it killed, and the
    // mount it then leaves is detached below.
    if (fs_.state() != QProcess::NotRunning) {
        ::kill(pid_t(fs_.processId()), SIGTERM);
        if (!fs_.waitForFinished(30000)) {
            fs_.kill();
            fs_.waitForFinished(10000);
        }
    }
    if (root_.isEmpty())
        return;
    // A file system that ended without unmounting leaves a dead mount on the folder.
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    // The spaces around the name make it match a whole field of the mount table, so a folder
    // called mnt does not match one called mnt2.
    if (mounts.open(QIODevice::ReadOnly) &&
        mounts.readAll().contains(' ' + QFile::encodeName(root_) + ' '))
        ::umount2(QFile::encodeName(root_).constData(), MNT_DETACH);
    root_.clear();
}

// ---- the program's home on it

TPowerCutHome::TPowerCutHome(const QString& root)
    : path_(root + QStringLiteral("/home")), variables_(path_) {
    // variables_ is constructed before this body runs, so the folder is asked for with the new
    // home already set.
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    QDir().mkpath(path_ + QStringLiteral("/.config"));
    // From the root of the mount, not from path_, so that the entry of the home folder itself is
    // durable too.
    SyncTree(root);
}

namespace {

void SyncPath(const QString& path, bool folder) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

void SyncTree(const QString& root) {
    // The iterator gives only what lies below root, so root itself is put in by hand.
    QStringList folders{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isDir())
            folders.append(path);
        else
            SyncPath(path, false);
    }
    // The deepest first, so that each folder is synced after what it holds.
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.count(u'/') > b.count(u'/'); });
    // By the number of slashes, /m/home/.config (3) is synced before /m/home (2), and that before
    // /m (1).
    for (const QString& f : folders)
        SyncPath(f, true);
}

bool WriteDurably(const QString& path, const QByteArray& data) {
    return QDir().mkpath(QFileInfo(path).absolutePath()) &&
           platform::WriteFileAtomically(path, data) == 0;
}

bool WriteDurableGlobalCfg(int port, const QString& database) {
    // The last arg call fills %2 and %3 in one pass, so a percent sign in the database name is not
    // taken for a marker.
    const QString text =
        QStringLiteral("APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=%1\r\nAPPDB.NAME=%2\r\n"
                       "APPDB.USER=root\r\nAPPDB.PASSWORD=%3\r\n")
            .arg(port)
            .arg(database, ScrambleText(QString()));
    return WriteDurably(TAppConfig::GlobalConfigDir() + QStringLiteral("global.cfg"),
                        text.toUtf8());
}

// Goes on after a failure, so the copy holds as much as could be copied, and returns false if any
// step failed. QFile::copy does not overwrite, which is why the target must be fresh.
bool CopyTree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    bool ok = true;
    while (it.hasNext()) {
        const QString path = it.next();
        // The rest of the path keeps its leading slash: from /m to /c, /m/home/a becomes
        // /c/home/a. This needs `from` without a slash at its end.
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            ok = QDir().mkpath(target) && ok;
        else
            ok = QFile::copy(path, target) && ok;
    }
    return ok;
}

namespace {

// Matches the bare file name, not its path, and returns paths relative to root, sorted because
// folders are read in no fixed order.
QStringList FilesMatching(const QString& root, const QRegularExpression& name) {
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (name.match(it.fileName()).hasMatch())
            found.append(path.mid(root.size() + 1));
    }
    found.sort();
    return found;
}

} // namespace

// A name such as global.cfg.aB3x9Z matches, while global.cfg does not, its ending having three
// letters. A name ending in .damaged has seven and is left to SetAsideFiles.
QStringList TemporaryFiles(const QString& root) {
    // The name of the file a whole-file write replaces, and six random letters or digits.
    static const QRegularExpression name(QStringLiteral("^.+\\.[A-Za-z0-9]{6}$"));
    return FilesMatching(root, name);
}

QStringList SetAsideFiles(const QString& root) {
    static const QRegularExpression name(QStringLiteral("\\.damaged"));
    return FilesMatching(root, name);
}

// ---- boots and children

namespace {

int64_t ClockNs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// "<clock> <seconds> <nanoseconds>", the nanoseconds never negative.
QByteArray OffsetLine(const char* clock, int64_t ns) {
    int64_t sec = ns / 1000000000, rest = ns % 1000000000;
    // Division rounds toward zero, so -1500000000 ns first gives -1 s and -500000000 ns; taking
    // one second more turns it into -2 s and 500000000 ns, the same moment.
    if (rest < 0) {
        --sec;
        rest += 1000000000;
    }
    return QByteArray(clock) + ' ' + QByteArray::number(sec) + ' ' + QByteArray::number(rest) +
           '\n';
}

} // namespace

TBoots::TBoots(std::mt19937& rng, std::chrono::milliseconds downtime)
    : rng_(rng), downtime_(downtime), file_(dir_.path() + QStringLiteral("/boot_id")) {
    // The first child needs a boot id and a start time as well. The id is drawn from the caller's
    // generator, so every boot also moves the test's own random sequence on.
    NextBoot();
}

QByteArray TBoots::ClockOffsets() const {
    // A clock of the child must not start below zero.
    const int64_t up = bootedAt_ + downtime_.count();
    while (ClockNs(CLOCK_BOOTTIME) < up)
        ::usleep(useconds_t(std::max<int64_t>(1000, (up - ClockNs(CLOCK_BOOTTIME)) / 1000)));
    // Each clock has its own start value, since CLOCK_BOOTTIME counts time spent suspended and
    // CLOCK_MONOTONIC does not.
    return OffsetLine("monotonic", -(monotonicAt_ + downtime_.count())) +
           OffsetLine("boottime", -up);
}

void TBoots::NextBoot() {
    bootedAt_ = ClockNs(CLOCK_BOOTTIME);
    monotonicAt_ = ClockNs(CLOCK_MONOTONIC);
    QByteArray hex;
    // Setting bit 0x100 and dropping the first digit keeps leading zeros: 5 becomes 105 and then
    // 05. The 32 digits and four hyphens make 36 characters.
    for (int i = 0; i < 16; ++i)
        hex += QByteArray::number(int(rng_() % 256) | 0x100, 16).mid(1);
    const QByteArray id = hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' +
                          hex.mid(16, 4) + '-' + hex.mid(20, 12) + '\n';
    QFile f(file_);
    // Written in place under the same path, so a child still running with this file bound over its
    // boot id would see the new one; the old child must be reaped first.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(id);
}

TCutChild::TCutChild(const TBoots& boots, const QString& program, const QStringList& args)
    : bootFile_(QFile::encodeName(boots.File())), clockOffsets_(boots.ClockOffsets()) {
    // The child's own view of the boot: a mount namespace with the boot id file bound over
    // the kernel's, and a time namespace (entered at exec) whose clocks since boot start at
    // the cut. Only system calls between fork and exec.
    const char* boot = bootFile_.constData();
    const char* offsets = clockOffsets_.constData();
    const size_t offsetsSize = size_t(clockOffsets_.size());
    process_.setChildProcessModifier([boot, offsets, offsetsSize] {
        // The message goes to the child's standard error, where Errors() finds it, and _exit
        // leaves without running the exit handlers or flushing the buffers copied from the parent.
        auto fail = [](const char* what) {
            (void)!::write(STDERR_FILENO, what, strlen(what));
            ::_exit(126);
        };
        if (::unshare(CLONE_NEWNS | CLONE_NEWTIME) != 0)
            fail("unshare(CLONE_NEWNS | CLONE_NEWTIME) failed\n");
        // The offsets can be set only while no process has entered the new time namespace, so this
        // comes before the exec.
        const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, offsets, offsetsSize) != ssize_t(offsetsSize))
            fail("setting the clocks of the boot failed\n");
        ::close(fd);
        // Without this a shared mount would carry the bind below back to the parent, and the whole
        // machine would show the test's boot id.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("making the mounts private failed\n");
        if (::mount(boot, "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) != 0)
            fail("binding the boot id failed\n");
    });
    // A library that turns syncs into nothing would make every cut take everything.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variable is removed as a whole, along with other libraries it may name.
    if (env.value(QStringLiteral("LD_PRELOAD")).contains(QStringLiteral("eatmydata")))
        env.remove(QStringLiteral("LD_PRELOAD"));
    process_.setProcessEnvironment(env);
    process_.start(program, args);
    started_ = process_.waitForStarted(10000);
}

TCutChild::~TCutChild() {
    if (process_.state() != QProcess::NotRunning)
        Kill();
}

void TCutChild::Read() {
    out_ += process_.readAllStandardOutput();
}

void TCutChild::RunFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (process_.state() == QProcess::Running && t.elapsed() < ms) {
        process_.waitForReadyRead(int(std::max<qint64>(1, ms - t.elapsed())));
        Read();
    }
    Read();
}

// Searches everything the child has written so far, so a line that came before the call counts at
// once, also when the child has already ended.
bool TCutChild::WaitForLine(const QByteArray& prefix, int ms) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        Read();
        for (const QByteArray& line : Lines())
            if (line.startsWith(prefix))
                return true;
        if (process_.state() != QProcess::Running || t.elapsed() >= ms)
            return false;
        process_.waitForReadyRead(int(std::max<qint64>(1, ms - t.elapsed())));
    }
}

void TCutChild::Kill() {
    if (process_.state() != QProcess::NotRunning) {
        ::kill(pid_t(process_.processId()), SIGKILL);
        process_.waitForFinished(30000);
    }
    // Read after the child is reaped, so that acknowledgements still in the pipe at the kill are
    // counted; leaving them out would hide records that were lost.
    Read();
}

// A child still running when the time is over is left running.
bool TCutChild::WaitForEnd(int ms) {
    QElapsedTimer t;
    t.start();
    while (process_.state() != QProcess::NotRunning && t.elapsed() < ms) {
        process_.waitForFinished(int(std::max<qint64>(1, ms - t.elapsed())));
        Read();
    }
    Read();
    return process_.state() == QProcess::NotRunning;
}

QList<QByteArray> TCutChild::Lines() const {
    QList<QByteArray> lines = out_.split('\n');
    // "a\nb" gives only a, and "a\n" splits into a and an empty piece, which goes. Empty output
    // still splits into one piece, so there is one to remove.
    lines.removeLast(); // what follows the last line break is not a whole line
    return lines;
}

// out_ is never emptied, so each call returns the matches from the child's start and not only the
// new ones.
QList<QByteArray> TCutChild::LinesAfter(const QByteArray& prefix) const {
    QList<QByteArray> found;
    for (const QByteArray& line : Lines())
        if (line.startsWith(prefix))
            found.append(line.mid(prefix.size()));
    return found;
}

QByteArray TCutChild::Errors() {
    // Reading takes the text out of the process, so a second call returns only what came since.
    return process_.readAllStandardError();
}

// ---- the tally

QByteArray TCutTally::Summary() const {
    // Each arg fills the lowest marker left, so the order of the calls must follow the numbers;
    // %10 and %11 are read as two digits, not as %1 and a digit.
    return QStringLiteral("power cuts %1: %2 cuts, %3 acknowledged, %4 lost, %5 sent twice, "
                          "%6 unreadable, %7 misplaced, %8 miscounted, %9 left over, "
                          "%10 set aside, %11 unnamed")
        .arg(Path)
        .arg(Cuts)
        .arg(Acknowledged)
        .arg(Lost)
        .arg(SentTwice)
        .arg(Unreadable)
        .arg(Misplaced)
        .arg(Miscounted)
        .arg(LeftOver)
        .arg(SetAside)
        .arg(Unnamed)
        .toUtf8();
}

void TCutTally::Print() const {
    Report(Summary());
}
