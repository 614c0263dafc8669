// powercut-fs mounted for real: what a power cut leaves of files, names and folders, the
// errors of the calls the program makes, locks between processes, and the program's own
// whole-file replacement across cuts.
#include "platform/atomic_file.h"
#include "test_support.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString kFs = QStringLiteral(SHW_POWERCUT_FS_PATH);

std::string Err() {
    return std::strerror(errno);
}

// The file system as a child of the test: started on a fresh folder, ended with SIGTERM (or
// by the kernel when the test dies, so no mount outlives it).
class PowerCutFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const bool ci = qgetenv("CI") == "true";
        if (geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            if (ci)
                FAIL() << "powercut-fs needs root and /dev/fuse";
            GTEST_SKIP() << "needs root and /dev/fuse";
        }
        ASSERT_TRUE(tmp_.isValid());
        root_ = tmp_.path().toStdString() + "/mnt";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0) << Err();
        fs_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        fs_.setReadChannel(QProcess::StandardOutput);
        const QByteArray err = Start();
        if (!mounted_ && !ci && fs_.state() == QProcess::NotRunning)
            GTEST_SKIP() << "cannot mount here: " << err.toStdString();
        ASSERT_TRUE(mounted_) << err.toStdString();
    }

    // Mounts a fresh, empty file system on root_; what went wrong when it did not.
    QByteArray Start() {
        fs_.start(kFs, {QString::fromStdString(root_)});
        if (!fs_.waitForStarted())
            return fs_.errorString().toUtf8();
        const QByteArray first = Line();
        if (first != "ready") {
            fs_.waitForFinished(10000);
            return "powercut-fs said \"" + first + "\", " + fs_.readAllStandardError();
        }
        mounted_ = true;
        cuts_ = 0;
        return {};
    }

    void TearDown() override {
        if (mounted_)
            Stop(SIGTERM);
    }

    // Ends powercut-fs as the harness does: it exits 0 and its mount is gone.
    void Stop(int sig) {
        mounted_ = false;
        ::kill(static_cast<pid_t>(fs_.processId()), sig);
        ASSERT_TRUE(fs_.waitForFinished(20000));
        EXPECT_EQ(fs_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(fs_.exitCode(), 0) << fs_.readAllStandardError().toStdString();
        EXPECT_FALSE(Mounted()) << "the mount outlived powercut-fs";
    }

    // The next line powercut-fs prints (empty when it ends first).
    QByteArray Line() {
        while (!fs_.canReadLine())
            if (!fs_.waitForReadyRead(20000))
                return {};
        return fs_.readLine().trimmed();
    }

    void Cut() {
        ASSERT_EQ(::kill(static_cast<pid_t>(fs_.processId()), SIGUSR1), 0);
        EXPECT_EQ(Line(), "cut " + QByteArray::number(++cuts_));
    }

    QByteArray Stats() {
        ::kill(static_cast<pid_t>(fs_.processId()), SIGUSR2);
        return Line();
    }

    bool Mounted() const {
        QFile info(QStringLiteral("/proc/self/mountinfo"));
        if (!info.open(QIODevice::ReadOnly))
            return false;
        const QByteArray needle = ' ' + QByteArray::fromStdString(root_) + ' ';
        return info.readAll().contains(needle);
    }

    QTemporaryDir tmp_;
    std::string root_;
    QProcess fs_;
    bool mounted_ = false;
    int cuts_ = 0;
};

// ---- small file operations, each failing the test when the call fails ----

enum class TSync { None, File, FileAndFolder };

void SyncFolder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << dir << ": " << Err();
    EXPECT_EQ(::fsync(fd), 0) << dir << ": " << Err();
    ::close(fd);
}

std::string Folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

void Put(const std::string& path, const std::string& text, TSync sync,
         int flags = O_CREAT | O_WRONLY | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags, 0644);
    ASSERT_GE(fd, 0) << path << ": " << Err();
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << Err();
    if (sync != TSync::None) {
        EXPECT_EQ(::fsync(fd), 0) << Err();
    }
    EXPECT_EQ(::close(fd), 0) << Err();
    if (sync == TSync::FileAndFolder)
        SyncFolder(Folder(path));
}

std::string Get(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<" + Err() + ">";
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to << ": " << Err();
}

void Mkdir(const std::string& path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << Err();
}

// Everything below `dir`: files with their content, folders as "name/" with "".
using TListing = std::map<std::string, std::string>;
void List(const std::string& dir, const std::string& prefix, TListing& out) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir << ": " << Err();
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << Err();
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name + "/"] = "";
            List(path, prefix + name + "/", out);
        } else {
            out[prefix + name] = Get(path);
        }
    }
    ::closedir(d);
}
TListing List(const std::string& dir) {
    TListing out;
    List(dir, "", out);
    return out;
}

std::string Show(const TListing& listing) {
    std::string text;
    for (const auto& [name, content] : listing)
        text += "  " + name + (name.ends_with('/') ? "" : " = \"" + content + "\"") + "\n";
    return text.empty() ? "  (nothing)\n" : text;
}

// ---- what a cut leaves ----

struct TCutCase {
    const char* Name;
    std::function<void(const std::string& dir)> Act;
    TListing Before, After; // the case's folder just before the cut and after it
};

// "a" holding `text`, durable with its name.
void Seed(const std::string& dir, const std::string& text = "old") {
    Put(dir + "/a", text, TSync::FileAndFolder);
}

const TCutCase kCutCases[] = {
    {"an unsynced overwrite is lost",
     [](const std::string& d) {
         Seed(d);
         Put(d + "/a", "new", TSync::None);
     },
     {{"a", "new"}},
     {{"a", "old"}}},
    {"a synced overwrite is kept",
     [](const std::string& d) {
         Seed(d);
         Put(d + "/a", "new", TSync::File);
     },
     {{"a", "new"}},
     {{"a", "new"}}},
    {"fdatasync makes the data durable as fsync does",
     [](const std::string& d) {
         Seed(d);
         const int fd = ::open((d + "/a").c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::write(fd, "newer", 5), 5);
         EXPECT_EQ(::fdatasync(fd), 0) << Err();
         ::close(fd);
     },
     {{"a", "newer"}},
     {{"a", "newer"}}},
    {"what was written after the sync is lost, what came before it is kept",
     [](const std::string& d) {
         const int fd = ::open((d + "/a").c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::write(fd, "first", 5), 5);
         ASSERT_EQ(::fsync(fd), 0) << Err();
         ASSERT_EQ(::write(fd, "+second", 7), 7);
         ASSERT_EQ(::pwrite(fd, "F", 1, 0), 1);
         ::close(fd);
     },
     {{"a", "First+second"}},
     {{"a", "first"}}},
    {"an unsynced truncation is lost",
     [](const std::string& d) {
         Seed(d, "old content");
         ASSERT_EQ(::truncate((d + "/a").c_str(), 3), 0) << Err();
     },
     {{"a", "old"}},
     {{"a", "old content"}}},
    {"a synced truncation keeps its size, and growing again reads zeros",
     [](const std::string& d) {
         Seed(d, "abcdef");
         const int fd = ::open((d + "/a").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::ftruncate(fd, 2), 0) << Err();
         ASSERT_EQ(::ftruncate(fd, 4), 0) << Err();
         ASSERT_EQ(::pwrite(fd, "z", 1, 5), 1);
         ASSERT_EQ(::fsync(fd), 0) << Err();
         ::close(fd);
     },
     {{"a", std::string("ab\0\0\0z", 6)}},
     {{"a", std::string("ab\0\0\0z", 6)}}},
    {"O_APPEND writes at the end wherever the offset was",
     [](const std::string& d) {
         Seed(d, "ab");
         const int fd = ::open((d + "/a").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
         ASSERT_EQ(::write(fd, "cd", 2), 2);
         ASSERT_EQ(::fsync(fd), 0) << Err();
         ASSERT_EQ(::write(fd, "ef", 2), 2);
         ::close(fd);
     },
     {{"a", "abcdef"}},
     {{"a", "abcd"}}},
    {"a rename over a file, folder not synced: both names back as they were",
     [](const std::string& d) {
         Seed(d, "A");
         Put(d + "/b", "B", TSync::FileAndFolder);
         Rename(d + "/a", d + "/b");
     },
     {{"b", "A"}},
     {{"a", "A"}, {"b", "B"}}},
    {"a rename over a file, folder synced",
     [](const std::string& d) {
         Seed(d, "A");
         Put(d + "/b", "B", TSync::FileAndFolder);
         Rename(d + "/a", d + "/b");
         SyncFolder(d);
     },
     {{"b", "A"}},
     {{"b", "A"}}},
    {"a rename over a file still open leaves no name of the file it replaced",
     [](const std::string& d) {
         Seed(d, "A");
         Put(d + "/b", "B", TSync::FileAndFolder);
         const int fd = ::open((d + "/b").c_str(), O_RDONLY);
         ASSERT_GE(fd, 0) << Err();
         Rename(d + "/a", d + "/b");
         EXPECT_EQ(List(d), (TListing{{"b", "A"}}));
         SyncFolder(d);
         char buf[4] = {};
         EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 1);
         EXPECT_STREQ(buf, "B");
         ::close(fd);
     },
     {{"b", "A"}},
     {{"b", "A"}}},
    {"a rename between folders is durable with its target folder",
     [](const std::string& d) {
         Mkdir(d + "/from");
         Mkdir(d + "/to");
         Put(d + "/from/x", "X", TSync::FileAndFolder);
         Rename(d + "/from/x", d + "/to/y");
         SyncFolder(d + "/to");
     },
     {{"from/", ""}, {"to/", ""}, {"to/y", "X"}},
     {{"from/", ""}, {"to/", ""}, {"to/y", "X"}}},
    {"a rename between folders with only its source folder synced is not",
     [](const std::string& d) {
         Mkdir(d + "/from");
         Mkdir(d + "/to");
         Put(d + "/from/x", "X", TSync::FileAndFolder);
         Rename(d + "/from/x", d + "/to/y");
         SyncFolder(d + "/from");
     },
     {{"from/", ""}, {"to/", ""}, {"to/y", "X"}},
     {{"from/", ""}, {"from/x", "X"}, {"to/", ""}}},
    {"a renamed folder takes its files along",
     [](const std::string& d) {
         Mkdir(d + "/old");
         Put(d + "/old/x", "X", TSync::FileAndFolder);
         Rename(d + "/old", d + "/new");
         SyncFolder(d);
     },
     {{"new/", ""}, {"new/x", "X"}},
     {{"new/", ""}, {"new/x", "X"}}},
    {"an unsynced unlink is undone",
     [](const std::string& d) {
         Seed(d);
         ASSERT_EQ(::unlink((d + "/a").c_str()), 0) << Err();
     },
     {},
     {{"a", "old"}}},
    {"an unlink with its folder synced stays",
     [](const std::string& d) {
         Seed(d);
         ASSERT_EQ(::unlink((d + "/a").c_str()), 0) << Err();
         SyncFolder(d);
     },
     {},
     {}},
    {"a file unlinked while open lives on in its descriptor, under no name",
     [](const std::string& d) {
         Seed(d);
         const int fd = ::open((d + "/a").c_str(), O_RDWR);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::unlink((d + "/a").c_str()), 0) << Err();
         ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3) << Err();
         EXPECT_EQ(::fsync(fd), 0) << Err();
         char buf[8] = {};
         EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 3);
         EXPECT_STREQ(buf, "NEW");
         struct stat st;
         EXPECT_EQ(::fstat(fd, &st), 0) << Err();
         EXPECT_EQ(st.st_size, 3);
         EXPECT_EQ(st.st_nlink, 0u);
         // A hidden stand-in name would be seen here, and made durable by the sync.
         EXPECT_EQ(List(d), TListing{});
         SyncFolder(d);
         ::close(fd);
     },
     {},
     {}},
    {"a folder whose last file is unlinked while open can be removed",
     [](const std::string& d) {
         Mkdir(d + "/sub");
         Put(d + "/sub/x", "X", TSync::FileAndFolder);
         const int fd = ::open((d + "/sub/x").c_str(), O_RDONLY);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::unlink((d + "/sub/x").c_str()), 0) << Err();
         EXPECT_EQ(::rmdir((d + "/sub").c_str()), 0) << Err();
         SyncFolder(d);
         ::close(fd);
     },
     {},
     {}},
    {"a new file unlinked while open, then fsynced, stays gone",
     [](const std::string& d) {
         const int fd = ::open((d + "/n").c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0) << Err();
         ASSERT_EQ(::write(fd, "data", 4), 4);
         ASSERT_EQ(::unlink((d + "/n").c_str()), 0) << Err();
         EXPECT_EQ(::fsync(fd), 0) << Err();
         ::close(fd);
     },
     {},
     {}},
    {"a new file fsynced keeps its name without a folder sync",
     [](const std::string& d) { Put(d + "/n", "data", TSync::File); },
     {{"n", "data"}},
     {{"n", "data"}}},
    {"a new file in a synced folder but never fsynced comes back empty",
     [](const std::string& d) {
         Put(d + "/n", "data", TSync::None);
         SyncFolder(d);
     },
     {{"n", "data"}},
     {{"n", ""}}},
    {"a new file nothing synced is gone",
     [](const std::string& d) { Put(d + "/n", "data", TSync::None); },
     {{"n", "data"}},
     {}},
    {"a new file fsynced, then renamed: back under the name it was created with",
     [](const std::string& d) {
         Put(d + "/tmp", "data", TSync::File);
         Rename(d + "/tmp", d + "/final");
     },
     {{"final", "data"}},
     {{"tmp", "data"}}},
    {"a new file renamed, then fsynced: the same",
     [](const std::string& d) {
         Put(d + "/tmp", "data", TSync::None);
         Rename(d + "/tmp", d + "/final");
         const int fd = ::open((d + "/final").c_str(), O_RDONLY);
         ASSERT_GE(fd, 0) << Err();
         EXPECT_EQ(::fsync(fd), 0) << Err();
         ::close(fd);
     },
     {{"final", "data"}},
     {{"tmp", "data"}}},
    {"mkdir is durable at once, rmdir with its folder's sync",
     [](const std::string& d) {
         Mkdir(d + "/kept");
         Mkdir(d + "/removed");
         Mkdir(d + "/back");
         SyncFolder(d);
         ASSERT_EQ(::rmdir((d + "/removed").c_str()), 0) << Err();
         SyncFolder(d);
         ASSERT_EQ(::rmdir((d + "/back").c_str()), 0) << Err();
     },
     {{"kept/", ""}},
     {{"back/", ""}, {"kept/", ""}}},
    {"RENAME_EXCHANGE swaps two names, durable with the folder",
     [](const std::string& d) {
         Seed(d, "A");
         Put(d + "/b", "B", TSync::FileAndFolder);
         ASSERT_EQ(::renameat2(AT_FDCWD, (d + "/a").c_str(), AT_FDCWD, (d + "/b").c_str(),
                               RENAME_EXCHANGE),
                   0)
             << Err();
         SyncFolder(d);
     },
     {{"a", "B"}, {"b", "A"}},
     {{"a", "B"}, {"b", "A"}}},
};

TEST_F(PowerCutFsTest, ACutLeavesWhatWasMadeDurable) {
    std::vector<std::string> dirs;
    for (const TCutCase& c : kCutCases) {
        dirs.push_back(root_ + "/" + std::to_string(dirs.size()));
        Mkdir(dirs.back());
        SCOPED_TRACE(c.Name);
        c.Act(dirs.back());
        EXPECT_EQ(List(dirs.back()), c.Before) << c.Name << ", before the cut:\n"
                                               << Show(List(dirs.back()));
    }
    Cut();
    for (std::size_t i = 0; i < dirs.size(); ++i)
        EXPECT_EQ(List(dirs[i]), kCutCases[i].After) << kCutCases[i].Name << ", after the cut:\n"
                                                     << Show(List(dirs[i]));
}

TEST_F(PowerCutFsTest, CutsCountAndSyncsAreCounted) {
    Put(root_ + "/a", "x", TSync::FileAndFolder);
    Put(root_ + "/b", "y", TSync::File);
    EXPECT_EQ(Stats(), "stats syncs=2 dirsyncs=1");
    Cut();
    Cut();
    EXPECT_EQ(Get(root_ + "/a"), "x");
    EXPECT_EQ(Stats(), "stats syncs=2 dirsyncs=1");
}

// Descriptors still open at a cut go on working on what the cut left.
TEST_F(PowerCutFsTest, DescriptorsOpenAtTheCutSeeTheDurableFile) {
    for (const char* name : {"/a", "/b", "/c"})
        Put(root_ + name, "ab", TSync::FileAndFolder);
    const int app = ::open((root_ + "/a").c_str(), O_WRONLY | O_APPEND);
    const int grown = ::open((root_ + "/b").c_str(), O_RDWR);
    const int same = ::open((root_ + "/c").c_str(), O_RDWR);
    ASSERT_GE(app, 0) << Err();
    ASSERT_GE(grown, 0) << Err();
    ASSERT_GE(same, 0) << Err();
    ASSERT_EQ(::write(app, "unsynced", 8), 8);
    ASSERT_EQ(::pwrite(grown, "XY-unsynced", 11, 0), 11);
    ASSERT_EQ(::pwrite(same, "XY", 2, 0), 2);
    char buf[16] = {};
    EXPECT_EQ(::pread(same, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "XY");
    struct stat st;
    ASSERT_EQ(::fstat(grown, &st), 0) << Err();
    EXPECT_EQ(st.st_size, 11);

    Cut();
    // Neither a size nor bytes the kernel kept from before the cut.
    ASSERT_EQ(::fstat(grown, &st), 0) << Err();
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(::pread(same, buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "ab");
    // The kernel last saw 10 bytes of "a"; the append goes where the file now ends.
    ASSERT_EQ(::write(app, "!", 1), 1);
    EXPECT_EQ(::fsync(app), 0) << Err();
    for (int fd : {app, grown, same})
        ::close(fd);
    Cut();
    EXPECT_EQ(Get(root_ + "/a"), "ab!");
}

// Tens of MB across many chunks: reads see every byte in place, and a cut after small
// unsynced changes gives back exactly the synced file.
TEST_F(PowerCutFsTest, LargeFilesComeBackByteForByte) {
    const std::size_t size = 40 * 1024 * 1024 + 12345;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
    const std::string path = root_ + "/big";
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << Err();
    // Pieces of an odd size, so that writes straddle the chunks.
    for (std::size_t at = 0; at < size; at += 100003) {
        const std::size_t n = std::min<std::size_t>(100003, size - at);
        ASSERT_EQ(::pwrite(fd, data.data() + at, n, static_cast<off_t>(at)),
                  static_cast<ssize_t>(n));
    }
    ASSERT_EQ(::fsync(fd), 0) << Err();
    EXPECT_TRUE(Get(path) == data) << "the file read back differs";

    ASSERT_EQ(::pwrite(fd, "!!", 2, 65535), 2);
    ASSERT_EQ(::ftruncate(fd, 70000), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, 90000), 3);
    std::string changed = data.substr(0, 70000) + std::string(20000, '\0') + "end";
    changed[65535] = changed[65536] = '!';
    EXPECT_TRUE(Get(path) == changed) << "the changed file read back differs";
    ::close(fd);

    Cut();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << Err();
    EXPECT_EQ(st.st_size, static_cast<off_t>(size));
    EXPECT_TRUE(Get(path) == data) << "the synced file did not come back unchanged";
}

TEST_F(PowerCutFsTest, CallsFailAsOnADisk) {
    const std::string d = root_;
    Put(d + "/a", "A", TSync::None);
    Put(d + "/b", "B", TSync::None);
    Mkdir(d + "/dir");
    Mkdir(d + "/full");
    Put(d + "/full/x", "X", TSync::None);
    const struct {
        const char* What;
        std::function<int()> Call;
        int Errno;
    } cases[] = {
        {"O_EXCL on an existing file",
         [&] { return ::open((d + "/a").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }, EEXIST},
        {"RENAME_NOREPLACE onto an existing file",
         [&] {
             return ::renameat2(AT_FDCWD, (d + "/a").c_str(), AT_FDCWD, (d + "/b").c_str(),
                                RENAME_NOREPLACE);
         },
         EEXIST},
        {"RENAME_EXCHANGE with a missing name",
         [&] {
             return ::renameat2(AT_FDCWD, (d + "/a").c_str(), AT_FDCWD, (d + "/none").c_str(),
                                RENAME_EXCHANGE);
         },
         ENOENT},
        {"rename of a missing file",
         [&] { return ::rename((d + "/none").c_str(), (d + "/c").c_str()); }, ENOENT},
        {"rename of a folder below itself",
         [&] { return ::rename((d + "/dir").c_str(), (d + "/dir/sub").c_str()); }, EINVAL},
        {"rename of a file over a folder",
         [&] { return ::rename((d + "/a").c_str(), (d + "/dir").c_str()); }, EISDIR},
        {"rename of a folder over a file",
         [&] { return ::rename((d + "/dir").c_str(), (d + "/a").c_str()); }, ENOTDIR},
        {"rename of a folder over a folder with files",
         [&] { return ::rename((d + "/dir").c_str(), (d + "/full").c_str()); }, ENOTEMPTY},
        {"rmdir of a folder with files", [&] { return ::rmdir((d + "/full").c_str()); }, ENOTEMPTY},
        {"rmdir of a file", [&] { return ::rmdir((d + "/a").c_str()); }, ENOTDIR},
        {"unlink of a folder", [&] { return ::unlink((d + "/dir").c_str()); }, EISDIR},
        {"open below a file", [&] { return ::open((d + "/a/x").c_str(), O_RDONLY); }, ENOTDIR},
        {"mkdir of an existing name", [&] { return ::mkdir((d + "/a").c_str(), 0755); }, EEXIST},
        {"a hard link", [&] { return ::link((d + "/a").c_str(), (d + "/l").c_str()); }, EPERM},
    };
    for (const auto& c : cases) {
        errno = 0;
        const int rc = c.Call();
        EXPECT_EQ(rc, -1) << c.What;
        EXPECT_EQ(errno, c.Errno) << c.What << ": " << Err();
        if (rc >= 0 && std::string(c.What).starts_with("O_EXCL"))
            ::close(rc);
    }
    // None of them changed anything.
    EXPECT_EQ(List(d),
              (TListing{{"a", "A"}, {"b", "B"}, {"dir/", ""}, {"full/", ""}, {"full/x", "X"}}));
}

TEST_F(PowerCutFsTest, SymlinksAndAttributes) {
    Put(root_ + "/target", "T", TSync::FileAndFolder);
    ASSERT_EQ(::symlink("target", (root_ + "/link").c_str()), 0) << Err();
    ASSERT_EQ(::chmod((root_ + "/target").c_str(), 0600), 0) << Err();
    const timespec times[2] = {{1000, 0}, {2000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/target").c_str(), times, 0), 0) << Err();
    Cut();
    char buf[64] = {};
    EXPECT_EQ(::readlink((root_ + "/link").c_str(), buf, sizeof buf), 6) << Err();
    EXPECT_STREQ(buf, "target");
    EXPECT_EQ(Get(root_ + "/link"), "T");
    const int fd = ::open((root_ + "/link").c_str(), O_RDONLY | O_NOFOLLOW);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ELOOP);
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/target").c_str(), &st), 0) << Err();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(root_.c_str(), &vfs), 0) << Err();
    EXPECT_GT(static_cast<double>(vfs.f_bavail) * vfs.f_frsize, 1e11);
}

// A file still open does not keep the file system from ending.
TEST_F(PowerCutFsTest, EndsOnSigintWithAFileStillOpen) {
    Put(root_ + "/a", "x", TSync::FileAndFolder);
    const int fd = ::open((root_ + "/a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << Err();
    Stop(SIGINT);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), -1);
    ::close(fd);
}

// A file system killed leaves a dead mount behind; the next one mounts over it.
TEST_F(PowerCutFsTest, MountsWhereAKilledOneWas) {
    Put(root_ + "/a", "x", TSync::FileAndFolder);
    fs_.kill();
    ASSERT_TRUE(fs_.waitForFinished());
    mounted_ = false;
    struct stat st;
    EXPECT_EQ(::stat(root_.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);
    const QByteArray err = Start();
    ASSERT_TRUE(mounted_) << err.toStdString();
    EXPECT_EQ(List(root_), TListing{});
    Put(root_ + "/b", "y", TSync::File);
    Cut();
    EXPECT_EQ(List(root_), (TListing{{"b", "y"}}));
}

// Locks are the kernel's: a second process meets the first one's flock and fcntl locks.
TEST_F(PowerCutFsTest, LocksHoldBetweenTwoProcesses) {
    const std::string path = root_ + "/lock";
    Put(path, "", TSync::FileAndFolder);
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << Err();
    if (child == 0) {
        // Only system calls here: this is a copy of a threaded process.
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fcntl(fd, F_SETLK, &lk) == 0;
        const char c = ok ? '1' : '0';
        (void)!::write(held[1], &c, 1);
        char r;
        (void)!::read(release[0], &r, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    EXPECT_EQ(c, '1') << "the first process could not lock";

    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << Err();
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &lk), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << Err();
    EXPECT_EQ(::fcntl(fd, F_GETLK, &lk), 0) << Err();
    EXPECT_EQ(lk.l_pid, child);

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << Err();
    lk.l_type = F_WRLCK;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &lk), 0) << Err();
    ::close(fd);
    for (int p : {held[0], held[1], release[0], release[1]})
        ::close(p);
}

// QSaveFile syncs its temporary file and renames it, but the rename is the folder's: without
// a sync of the folder a cut gives back the old file (and the temporary one beside it).
TEST_F(PowerCutFsTest, QSaveFileNeedsItsFolderSynced) {
    const QString path = QString::fromStdString(root_ + "/cfg");
    const auto save = [&path](const QByteArray& data) {
        QSaveFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(data), data.size());
        ASSERT_TRUE(f.commit());
    };
    save("old");
    SyncFolder(root_);
    save("new");
    Cut();
    TListing left = List(root_);
    EXPECT_EQ(left["cfg"], "old");
    left.erase("cfg");
    ASSERT_EQ(left.size(), 1u) << Show(List(root_));
    EXPECT_TRUE(left.begin()->first.starts_with("cfg.")) << Show(List(root_));
    EXPECT_EQ(left.begin()->second, "new");

    ASSERT_EQ(::unlink((root_ + "/" + left.begin()->first).c_str()), 0);
    save("new");
    SyncFolder(root_);
    Cut();
    EXPECT_EQ(List(root_), (TListing{{"cfg", "new"}}));
}

// Random operations on a few names in nested folders. A round with syncs ends with everything
// synced: a cut must then change nothing. A round without a single sync (nor a mkdir, durable
// at once) must be undone whole by the cut, and a second cut must change nothing.
TEST_F(PowerCutFsTest, RandomOperationsKeepTheCutRules) {
    const char* const kPaths[] = {"f0",    "f1",   "d0",      "d1",    "d0/f0",
                                  "d0/f1", "d0/e", "d0/e/f0", "d1/f0", "d1/e"};
    std::mt19937 rng(20240611);
    const auto pick = [&] {
        return root_ + "/" + kPaths[rng() % std::size(kPaths)];
    };
    const auto bytes = [&](std::size_t n) {
        std::string b(n, '\0');
        for (char& c : b)
            c = static_cast<char>('a' + rng() % 26);
        return b;
    };
    const auto syncAll = [](auto& self, const std::string& dir) -> void {
        DIR* d = ::opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << Err();
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(dir + "/" + e->d_name);
        ::closedir(d);
        for (const std::string& path : names) {
            struct stat st;
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << Err();
            if (S_ISDIR(st.st_mode)) {
                self(self, path);
            } else {
                const int fd = ::open(path.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0) << path << ": " << Err();
                EXPECT_EQ(::fsync(fd), 0) << Err();
                ::close(fd);
            }
        }
        SyncFolder(dir);
    };

    TListing durable;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool syncs = round % 2 == 0;
        for (int op = 0; op < 12; ++op) {
            const std::string p = pick(), q = pick();
            switch (rng() % 9) {
            case 0:
            case 1: {
                const bool append = rng() % 3 == 0;
                const int fd =
                    ::open(p.c_str(), O_CREAT | O_WRONLY | (append ? O_APPEND : 0), 0644);
                if (fd < 0)
                    break;
                // Now and then large enough to cross the file system's chunks.
                const std::string b = bytes(rng() % 4 == 0 ? rng() % 150000 : rng() % 50);
                (void)!::pwrite(fd, b.data(), b.size(), static_cast<off_t>(rng() % 70000));
                if (syncs && rng() % 2)
                    ::fsync(fd);
                ::close(fd);
                break;
            }
            case 2:
                (void)::truncate(p.c_str(), static_cast<off_t>(rng() % 80000));
                break;
            case 3:
                (void)::rename(p.c_str(), q.c_str());
                break;
            case 4:
                (void)(rng() % 2 ? ::unlink(p.c_str()) : ::rmdir(p.c_str()));
                break;
            case 5:
                if (syncs)
                    (void)::mkdir(p.c_str(), 0755);
                break;
            case 6:
            case 7: {
                const int fd = syncs ? ::open(p.c_str(), O_RDONLY) : -1;
                if (fd >= 0) {
                    ::fsync(fd);
                    ::close(fd);
                }
                break;
            }
            case 8: { // written on after its name is gone
                const int fd = ::open(p.c_str(), O_WRONLY);
                if (fd < 0)
                    break;
                (void)::unlink(p.c_str());
                (void)!::write(fd, "late", 4);
                if (syncs)
                    ::fsync(fd);
                ::close(fd);
                break;
            }
            }
        }
        if (syncs) {
            syncAll(syncAll, root_);
            durable = List(root_);
        }
        Cut();
        const TListing after = List(root_);
        ASSERT_EQ(after, durable) << "durable:\n"
                                  << Show(durable) << "after the cut:\n"
                                  << Show(after);
        for (const auto& [name, content] : after) {
            struct stat st;
            ASSERT_EQ(::stat((root_ + "/" + name).c_str(), &st), 0) << name;
            if (!name.ends_with('/')) {
                EXPECT_EQ(st.st_size, static_cast<off_t>(content.size())) << name;
            }
        }
        if (!syncs) {
            Cut();
            ASSERT_EQ(List(root_), durable);
        }
    }
}

// The version a writer process puts in place: a size that changes with it, so that a file cut
// short or mixed from two versions does not pass for one.
QByteArray Version(int n) {
    return "version " + QByteArray::number(n) + '\n' +
           QByteArray(1000 + (n * 7919) % 30000, static_cast<char>('a' + n % 26));
}

// The program's whole-file replacement in a process killed at an arbitrary moment, then a
// cut: the file is the last version the writer saw done, or the one it was writing.
TEST_F(PowerCutFsTest, AtomicReplacementGivesOldOrNewAcrossCuts) {
    const QString path = QString::fromStdString(root_ + "/data.cfg");
    int last = 0;
    for (const int acks : {1, 5, 40, 3, 200}) {
        QProcess writer;
        writer.setReadChannel(QProcess::StandardOutput);
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--atomic-writer"), path, QString::number(last + 1)});
        ASSERT_TRUE(writer.waitForStarted());
        int seen = last;
        while (seen < last + acks) {
            while (!writer.canReadLine())
                ASSERT_TRUE(writer.waitForReadyRead(20000)) << writer.readAllStandardError().data();
            seen = writer.readLine().trimmed().toInt();
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());
        for (const QByteArray& line : writer.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                seen = line.toInt();
        Cut();
        const QByteArray data = QByteArray::fromStdString(Get(path.toStdString()));
        const int n = data.mid(8, data.indexOf('\n') - 8).toInt();
        EXPECT_TRUE(n == seen || n == seen + 1) << "version " << n << " after " << seen;
        EXPECT_TRUE(data == Version(n))
            << "version " << n << " is not whole: " << data.size() << " bytes";
        last = n;
    }
}

int AtomicWriter(const QString& path, int first) {
    for (int n = first;; ++n) {
        if (const int err = platform::WriteFileAtomically(path, Version(n))) {
            std::fprintf(stderr, "version %d: %s\n", n, std::strerror(err));
            return 1;
        }
        std::printf("%d\n", n);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--atomic-writer") == 0)
        return AtomicWriter(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    PrepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
