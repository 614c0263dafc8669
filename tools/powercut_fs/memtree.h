// The in-memory tree of powercut-fs: every file and folder in two states, what the programs
// see now and what a power cut leaves. No FUSE in here: each operation answers 0 or -errno
// as the file system call would, and the caller holds the one lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace powercut {

// A file's bytes in chunks shared between copies: the durable copy taken at a sync costs a
// pointer per chunk, and a later write clones only the chunks it touches, so a file of tens of
// MB synced after every small append stays cheap. A missing chunk, or the part of a chunk past
// its stored length, reads as zeros.
class TContent {
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    std::uint64_t Size() const { return size_; }
    std::size_t Read(std::uint64_t offset, char* buf, std::size_t n) const;
    void Write(std::uint64_t offset, const char* buf, std::size_t n);
    void Truncate(std::uint64_t size);

private:
    std::string& Writable(std::size_t index);

    std::vector<std::shared_ptr<std::string>> chunks_;
    std::uint64_t size_ = 0;
};

struct TNode : std::enable_shared_from_this<TNode> {
    using TEntries = std::map<std::string, std::shared_ptr<TNode>, std::less<>>;

    std::uint64_t Ino = 0;
    mode_t Mode = 0; // type and permission bits
    uid_t Uid = 0;
    gid_t Gid = 0;
    timespec Atime{}, Mtime{}, Ctime{};

    TContent Data, DurableData; // regular files
    std::string Target;         // symbolic links
    TEntries Entries, DurableEntries;

    // Where the tree holds the node now and where it comes back after a cut (empty: nowhere).
    // A node has at most one name of each kind: there are no hard links.
    std::weak_ptr<TNode> Parent, DurableParent;
    std::string Name, DurableName;

    // A new file's name becomes durable at its first fsync, in the folder it was created in.
    std::weak_ptr<TNode> CreatedIn;
    std::string CreatedAs;
    bool EverDurable = false;

    bool IsDir() const { return S_ISDIR(Mode); }
    bool IsFile() const { return S_ISREG(Mode); }
    bool IsLink() const { return S_ISLNK(Mode); }
};

using TNodePtr = std::shared_ptr<TNode>;

constexpr std::uint64_t kRootIno = 1;

// The name libfuse gives a file unlinked while still open, until its last release: as good as
// unlinked (no listing shows it, no sync makes it durable), yet reachable by path for the
// library's own calls.
bool IsHiddenName(std::string_view name);

struct TStats {
    std::uint64_t Syncs = 0, DirSyncs = 0, Cuts = 0;
};

class TTree {
public:
    TTree();

    // Path lookup in the tree as it is now ("/" is the root).
    int Lookup(std::string_view path, TNodePtr& node) const;

    int Create(std::string_view path, mode_t mode, uid_t uid, gid_t gid, bool exclusive,
               TNodePtr& node);
    int Mkdir(std::string_view path, mode_t mode, uid_t uid, gid_t gid);
    int Symlink(std::string_view target, std::string_view path, uid_t uid, gid_t gid);
    int Unlink(std::string_view path);
    int Rmdir(std::string_view path);
    int Rename(std::string_view from, std::string_view to, unsigned flags);

    // RENAME_NOREPLACE / RENAME_EXCHANGE as renameat2 takes them.
    static constexpr unsigned kNoReplace = 1, kExchange = 2;

    static int Write(TNode& file, std::uint64_t offset, const char* buf, std::size_t n);
    static int Truncate(TNode& file, std::uint64_t size);

    void Fsync(TNode& node);
    void FsyncDir(TNode& dir);

    // Power cut: the tree becomes what was made durable.
    void Cut();

    const TStats& Stats() const { return stats_; }
    std::uint64_t BytesUsed() const;
    std::uint64_t NodeCount() const { return nextIno_ - 1; }

private:
    int LookupParent(std::string_view path, TNodePtr& parent, std::string& name) const;
    // The entry `path` names: its folder, its name there and its node; -ENOENT when missing.
    int LookupEntry(std::string_view path, TNodePtr& dir, std::string& name, TNodePtr& node) const;
    // A new folder or link, its name durable at once (`target`: a link's).
    int AddDurable(std::string_view path, mode_t mode, uid_t uid, gid_t gid,
                   std::string_view target);
    TNodePtr NewNode(mode_t mode, uid_t uid, gid_t gid);
    static void Link(TNode& dir, const std::string& name, const TNodePtr& node);
    static void SetDurable(TNode& dir, const std::string& name, const TNodePtr& node);
    static void DropDurable(TNode& node);

    TNodePtr root_;
    std::uint64_t nextIno_ = kRootIno; // the root is the first node made
    TStats stats_;
};

timespec Now();

} // namespace powercut
