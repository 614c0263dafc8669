// powercut-fs MOUNTPOINT: a file system in memory that loses, at SIGUSR1, everything not yet
// made durable, as a machine does when the power goes. A file's data is durable at its
// fsync/fdatasync; renames and removals when their folder is synced (a rename between
// folders with its target folder); a new file's name at its first fsync or its folder's sync.
//
// Prints "ready" once mounted, "cut N" after each cut, "stats syncs=N dirsyncs=M" on
// SIGUSR2; SIGTERM/SIGINT unmount and end with 0. Locks (flock, fcntl) are the kernel's own.
#define FUSE_USE_VERSION 31

#include "memtree.h"

#include <fuse.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

using powercut::TNode;
using powercut::TNodePtr;
using powercut::TTree;

// One lock for everything: the FUSE loop and the signal thread's cuts.
std::mutex gLock;
TTree* gTree = nullptr;

struct THandle {
    TNodePtr Node;
    bool Append = false;
};

// Open files and folders by the number the kernel quotes back. Held here, not only in the
// kernel's hands: releases still in flight when the file system ends are no leak.
std::unordered_map<uint64_t, std::unique_ptr<THandle>> gHandles;
uint64_t gNextHandle = 1;

// SIGTERM/SIGINT/SIGHUP: the signal thread ends the FUSE loop of the main thread.
bool gStopping = false;
std::condition_variable gIdle;
fuse* gFuse = nullptr;
pthread_t gLoopThread;
std::atomic<bool> gLoopDone = false;

const THandle* HandleOf(const fuse_file_info* fi) {
    if (!fi)
        return nullptr;
    const auto it = gHandles.find(fi->fh);
    return it == gHandles.end() ? nullptr : it->second.get();
}

uint64_t NewHandle(const TNodePtr& node, bool append) {
    const uint64_t id = gNextHandle++;
    gHandles.emplace(id, std::make_unique<THandle>(THandle{node, append}));
    return id;
}

int Release(fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    gHandles.erase(fi->fh);
    if (gStopping && gHandles.empty())
        gIdle.notify_all();
    return 0;
}

// The node an operation is about: its open handle when it has one (it follows the file
// through renames and unlinks), else the path.
int Resolve(const char* path, const fuse_file_info* fi, TNodePtr& node) {
    if (const THandle* h = HandleOf(fi)) {
        node = h->Node;
        return 0;
    }
    if (!path)
        return -ENOENT;
    return gTree->Lookup(path, node);
}

void Say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void FillStat(const TNode& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = node.Ino;
    st->st_mode = node.Mode;
    // Also for a file unlinked while open: the kernel takes 0 links as a stale handle.
    st->st_nlink = node.IsDir() ? 2 : 1;
    st->st_uid = node.Uid;
    st->st_gid = node.Gid;
    if (node.IsFile())
        st->st_size = static_cast<off_t>(node.Data.Size());
    else if (node.IsLink())
        st->st_size = static_cast<off_t>(node.Target.size());
    else
        st->st_size = 4096;
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_atim = node.Atime;
    st->st_mtim = node.Mtime;
    st->st_ctim = node.Ctime;
}

void* OpInit(fuse_conn_info* conn, fuse_config* cfg) {
    // What a reader sees after a cut must come from here, never from the kernel's caches.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    // A file unlinked while open is renamed to a hidden name by the library (without that
    // the kernel's fstat of it fails with ESTALE); the tree keeps such names out of listings
    // and never makes them durable. Operations on open files go by their handle.
    cfg->hard_remove = 0;
    cfg->nullpath_ok = 1;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    std::lock_guard lock(gLock);
    Say("ready");
    return nullptr;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    FillStat(*node, st);
    return 0;
}

int OpAccess(const char* path, int) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    return gTree->Lookup(path, node);
}

int OpReadlink(const char* path, char* buf, size_t size) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = gTree->Lookup(path, node))
        return err;
    if (!node->IsLink())
        return -EINVAL;
    if (size == 0)
        return -EINVAL;
    const size_t n = std::min(size - 1, node->Target.size());
    std::memcpy(buf, node->Target.data(), n);
    buf[n] = '\0';
    return 0;
}

int OpMkdir(const char* path, mode_t mode) {
    std::lock_guard lock(gLock);
    const fuse_context* ctx = fuse_get_context();
    return gTree->Mkdir(path, mode & ~ctx->umask, ctx->uid, ctx->gid);
}

int OpSymlink(const char* target, const char* path) {
    std::lock_guard lock(gLock);
    const fuse_context* ctx = fuse_get_context();
    return gTree->Symlink(target, path, ctx->uid, ctx->gid);
}

int OpUnlink(const char* path) {
    std::lock_guard lock(gLock);
    return gTree->Unlink(path);
}

int OpRmdir(const char* path) {
    std::lock_guard lock(gLock);
    return gTree->Rmdir(path);
}

int OpRename(const char* from, const char* to, unsigned int flags) {
    unsigned own = 0;
    if (flags & RENAME_NOREPLACE)
        own |= TTree::kNoReplace;
    if (flags & RENAME_EXCHANGE)
        own |= TTree::kExchange;
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    std::lock_guard lock(gLock);
    return gTree->Rename(from, to, own);
}

// No hard links, as on FAT: a name is a node and a node a name.
int OpLink(const char*, const char*) {
    return -EPERM;
}

int OpChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    node->Mode = (node->Mode & S_IFMT) | (mode & 07777);
    node->Ctime = powercut::Now();
    return 0;
}

int OpChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    if (uid != static_cast<uid_t>(-1))
        node->Uid = uid;
    if (gid != static_cast<gid_t>(-1))
        node->Gid = gid;
    node->Ctime = powercut::Now();
    return 0;
}

int OpUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    const timespec now = powercut::Now();
    const auto set = [&now](timespec& field, const timespec& value) {
        if (value.tv_nsec == UTIME_OMIT)
            return;
        field = value.tv_nsec == UTIME_NOW ? now : value;
    };
    if (tv) {
        set(node->Atime, tv[0]);
        set(node->Mtime, tv[1]);
    } else {
        node->Atime = node->Mtime = now;
    }
    node->Ctime = now;
    return 0;
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi) {
    if (size < 0)
        return -EINVAL;
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    return TTree::Truncate(*node, static_cast<std::uint64_t>(size));
}

int Opened(const TNodePtr& node, fuse_file_info* fi) {
    if (node->IsDir())
        return -EISDIR;
    if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY)
        if (const int err = TTree::Truncate(*node, 0))
            return err;
    fi->fh = NewHandle(node, (fi->flags & O_APPEND) != 0);
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int OpCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    const fuse_context* ctx = fuse_get_context();
    TNodePtr node;
    if (const int err = gTree->Create(path, mode & ~ctx->umask, ctx->uid, ctx->gid,
                                      (fi->flags & O_EXCL) != 0, node))
        return err;
    return Opened(node, fi);
}

int OpOpen(const char* path, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = gTree->Lookup(path, node))
        return err;
    return Opened(node, fi);
}

int OpRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    const THandle* h = HandleOf(fi);
    if (!h || offset < 0)
        return -EBADF;
    if (!h->Node->IsFile())
        return -EISDIR;
    return static_cast<int>(h->Node->Data.Read(static_cast<std::uint64_t>(offset), buf, size));
}

int OpWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    const THandle* h = HandleOf(fi);
    if (!h || offset < 0)
        return -EBADF;
    // The kernel places an O_APPEND write by the size it last saw; the end is the one here.
    const std::uint64_t at = h->Append ? h->Node->Data.Size() : static_cast<std::uint64_t>(offset);
    return TTree::Write(*h->Node, at, buf, size);
}

int OpFlush(const char*, fuse_file_info*) {
    return 0;
}

int OpRelease(const char*, fuse_file_info* fi) {
    return Release(fi);
}

int OpFsync(const char* path, int, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    gTree->Fsync(*node);
    return 0;
}

int OpOpendir(const char* path, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = gTree->Lookup(path, node))
        return err;
    if (!node->IsDir())
        return -ENOTDIR;
    fi->fh = NewHandle(node, false);
    return 0;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
              fuse_readdir_flags) {
    std::lock_guard lock(gLock);
    TNodePtr dir;
    if (const int err = Resolve(path, fi, dir))
        return err;
    if (!dir->IsDir())
        return -ENOTDIR;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& [name, node] : dir->Entries) {
        if (powercut::IsHiddenName(name))
            continue;
        struct stat st;
        FillStat(*node, &st);
        if (fill(buf, name.c_str(), &st, 0, fuse_fill_dir_flags{}))
            break;
    }
    return 0;
}

int OpReleasedir(const char*, fuse_file_info* fi) {
    return Release(fi);
}

int OpFsyncdir(const char* path, int, fuse_file_info* fi) {
    std::lock_guard lock(gLock);
    TNodePtr node;
    if (const int err = Resolve(path, fi, node))
        return err;
    gTree->FsyncDir(*node);
    return 0;
}

int OpStatfs(const char*, struct statvfs* st) {
    std::lock_guard lock(gLock);
    constexpr fsblkcnt_t kBlocks = fsblkcnt_t(1) << 28; // 1 TiB of 4 KiB blocks
    constexpr fsfilcnt_t kFiles = fsfilcnt_t(1) << 24;
    const fsblkcnt_t used = (gTree->BytesUsed() + 4095) / 4096;
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = kBlocks;
    st->f_bfree = st->f_bavail = used < kBlocks ? kBlocks - used : 0;
    st->f_files = kFiles;
    st->f_ffree = st->f_favail = kFiles - std::min<fsfilcnt_t>(gTree->NodeCount(), kFiles);
    st->f_namemax = 255;
    return 0;
}

// Every signal of ours is blocked in every thread and taken here, so a cut runs as ordinary
// code under the lock, between two operations.
void SignalThread(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            std::lock_guard lock(gLock);
            char line[96];
            if (sig == SIGUSR1) {
                gTree->Cut();
                std::snprintf(line, sizeof line, "cut %llu",
                              static_cast<unsigned long long>(gTree->Stats().Cuts));
            } else {
                std::snprintf(line, sizeof line, "stats syncs=%llu dirsyncs=%llu",
                              static_cast<unsigned long long>(gTree->Stats().Syncs),
                              static_cast<unsigned long long>(gTree->Stats().DirSyncs));
            }
            Say(line);
            continue;
        }
        // The kernel sends the release of a file closed just before asynchronously: serve
        // those first (for a while), so that the library has nothing left open at its end.
        {
            std::unique_lock lock(gLock);
            gStopping = true;
            gIdle.wait_for(lock, std::chrono::seconds(1), [] { return gHandles.empty(); });
        }
        fuse_exit(gFuse);
        // The loop may be blocked in its read of /dev/fuse: interrupt it until it has seen the
        // flag (a signal landing just before the read would be missed once).
        while (!gLoopDone) {
            pthread_kill(gLoopThread, SIGRTMIN);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return;
    }
}

void Interrupted(int) {}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: %s MOUNTPOINT\n"
                     "  SIGUSR1: power cut (prints \"cut N\"), SIGUSR2: prints sync "
                     "counts, SIGTERM: unmount\n",
                     argv[0]);
        return 2;
    }

    sigset_t ours;
    sigemptyset(&ours);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ours, sig);
    pthread_sigmask(SIG_BLOCK, &ours, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a reader gone from stdout ends nothing
    struct sigaction wake {};
    wake.sa_handler = Interrupted; // no SA_RESTART: the loop's read returns EINTR
    sigaction(SIGRTMIN, &wake, nullptr);

    // Never destroyed: the signal thread may still be taking a cut while main returns.
    gTree = new TTree;

    fuse_operations ops{};
    ops.init = OpInit;
    ops.getattr = OpGetattr;
    ops.access = OpAccess;
    ops.readlink = OpReadlink;
    ops.mkdir = OpMkdir;
    ops.symlink = OpSymlink;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.chmod = OpChmod;
    ops.chown = OpChown;
    ops.utimens = OpUtimens;
    ops.truncate = OpTruncate;
    ops.create = OpCreate;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsyncdir;
    ops.statfs = OpStatfs;

    // A file system killed before leaves a dead mount that no new one could mount over.
    struct stat st;
    if (::stat(argv[1], &st) != 0 && errno == ENOTCONN)
        ::umount2(argv[1], MNT_DETACH);

    char prog[] = "powercut-fs";
    char opt[] = "-o";
    char mountOpts[] = "fsname=powercut-fs,subtype=powercut";
    char* fuseArgv[] = {prog, opt, mountOpts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!fs)
        return 1;
    if (fuse_mount(fs, argv[1]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    gFuse = fs;
    gLoopThread = pthread_self();
    std::thread(SignalThread, ours).detach();

    const int res = fuse_loop(fs);
    gLoopDone = true;
    bool asked;
    {
        std::lock_guard lock(gLock);
        asked = gStopping;
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    // Asked to end, or unmounted from outside (the read then ends the loop without an error).
    return asked || res >= 0 ? 0 : 1;
}
