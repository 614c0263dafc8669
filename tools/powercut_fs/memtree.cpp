/*
 * Keeps a tree of nodes in which the present names and bytes sit beside the ones a power cut would
 * leave. Changing operations resolve a path to its parent folder, check everything, then edit the
 * present entries; new folders and links enter the durable entries at once too. Fsync and FsyncDir
 * carry present state over to the durable side, and Cut copies the durable side back over the
 * present one. File bytes live in reference-counted chunks, so the two sides share storage until a
 * write separates them. Nothing here takes a lock, so calls must be serialized by the caller.
 */
#include "memtree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace powercut {

bool IsHiddenName(std::string_view name) {
    return name.starts_with(".fuse_hidden");
}

namespace {

constexpr std::size_t kNameMax = 255;
// Far beyond anything a test writes; keeps offset arithmetic clear of overflow.
constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 40;

// Rounds up: 0 bytes need 0 chunks, 65536 need 1 and 65537 need 2. The chunk vector is kept at
// exactly this length for the current size.
std::size_t ChunksFor(std::uint64_t size) {
    return static_cast<std::size_t>((size + TContent::kChunk - 1) / TContent::kChunk);
}

// A folder holding nothing but files unlinked while open is empty, as it is on a disk.
bool IsEmptyDir(const TNode& dir) {
    return std::ranges::all_of(dir.Entries,
                               [](const auto& entry) { return IsHiddenName(entry.first); });
}

// Cuts loose the hidden files left in a folder that is going away, so that a later sync through an
// open handle finds no Parent and records no name. The durable entries stay, since a cut may still
// bring the folder back.
void Detach(TNode& dir) {
    for (const auto& [name, node] : dir.Entries)
        node->Parent.reset();
    dir.Entries.clear();
}

void Touch(TNode& node, bool modified) {
    const timespec now = Now();
    node.Ctime = now;
    if (modified)
        node.Mtime = now;
}

} // namespace

timespec Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// ---- TContent ----

std::size_t TContent::Read(std::uint64_t offset, char* buf, std::size_t n) const {
    if (offset >= size_)
        return 0;
    // The minimum is taken in 64 bits, before narrowing, so a read across the end is shortened to
    // the bytes that exist.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t pos = offset + done;
        const std::size_t index = static_cast<std::size_t>(pos / kChunk);
        const std::size_t within = static_cast<std::size_t>(pos % kChunk);
        const std::size_t len = std::min(n - done, kChunk - within);
        const std::string* chunk = index < chunks_.size() ? chunks_[index].get() : nullptr;
        std::size_t stored = 0;
        // Only the stored part of a chunk can be copied. If a chunk holds 100 bytes and the read
        // wants 50 from position 80, 20 are copied and the other 30 are zeroed below.
        if (chunk && within < chunk->size()) {
            stored = std::min(len, chunk->size() - within);
            std::memcpy(buf + done, chunk->data() + within, stored);
        }
        std::memset(buf + done + stored, 0, len - stored);
        done += len;
    }
    return n;
}

// Every change to a chunk's bytes must go through here, or it would also alter the durable copy
// that shares the chunk. The index must already lie within the vector; a missing chunk is created
// empty.
std::string& TContent::Writable(std::size_t index) {
    auto& chunk = chunks_[index];
    if (!chunk)
        chunk = std::make_shared<std::string>();
    else if (chunk.use_count() > 1) // shared with the durable copy: this write is its own
        chunk = std::make_shared<std::string>(*chunk);
    return *chunk;
}

void TContent::Write(std::uint64_t offset, const char* buf, std::size_t n) {
    // An empty write must not extend the file, even at an offset past its end.
    if (n == 0)
        return;
    const std::uint64_t end = offset + n;
    // Chunks skipped by a write far past the end stay null, so a hole takes a pointer per chunk
    // and no data.
    if (chunks_.size() < ChunksFor(end))
        chunks_.resize(ChunksFor(end));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t pos = offset + done;
        const std::size_t index = static_cast<std::size_t>(pos / kChunk);
        const std::size_t within = static_cast<std::size_t>(pos % kChunk);
        const std::size_t len = std::min(n - done, kChunk - within);
        std::string& chunk = Writable(index);
        // A chunk grows only as far as the write reaches, and any gap before the written part is
        // filled with zeros.
        if (chunk.size() < within + len)
            chunk.resize(within + len, '\0');
        std::memcpy(chunk.data() + within, buf + done, len);
        done += len;
    }
    size_ = std::max(size_, end);
}

void TContent::Truncate(std::uint64_t size) {
    if (size < size_) {
        chunks_.resize(ChunksFor(size));
        // Bytes past the new end must read as zeros if the file grows again.
        const std::size_t keep = static_cast<std::size_t>(size % kChunk);
        // Cutting to 70000 bytes leaves two chunks and a keep of 4464, so the second is trimmed to
        // that length. A nonzero keep means at least one chunk remains, which makes back() valid.
        // A size on a chunk boundary needs no trimming.
        if (keep != 0 && chunks_.back() && chunks_.back()->size() > keep)
            Writable(chunks_.size() - 1).resize(keep);
    } else {
        chunks_.resize(ChunksFor(size));
    }
    size_ = size;
}

// ---- TTree ----

TTree::TTree() {
    // The root takes inode 1 and never gets a Parent, which is what ends the upward walk in
    // Rename.
    root_ = NewNode(S_IFDIR | 0755, 0, 0);
}

TNodePtr TTree::NewNode(mode_t mode, uid_t uid, gid_t gid) {
    auto node = std::make_shared<TNode>();
    // Numbers are never reused, so they can identify a node in Cut, and NodeCount tells how many
    // nodes were ever made, not how many remain.
    node->Ino = nextIno_++;
    node->Mode = mode;
    node->Uid = uid;
    node->Gid = gid;
    node->Atime = node->Mtime = node->Ctime = Now();
    return node;
}

// Empty components are skipped, so "", "/" and "//" all give the root. The output is set only on
// success, and a link is returned as itself, not followed.
int TTree::Lookup(std::string_view path, TNodePtr& node) const {
    TNodePtr cur = root_;
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (path[pos] == '/') {
            ++pos;
            continue;
        }
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string_view name = path.substr(pos, end - pos);
        pos = end;
        if (!cur->IsDir())
            return -ENOTDIR;
        if (name.size() > kNameMax)
            return -ENAMETOOLONG;
        const auto it = cur->Entries.find(name);
        if (it == cur->Entries.end())
            return -ENOENT;
        cur = it->second;
    }
    node = cur;
    return 0;
}

int TTree::LookupParent(std::string_view path, TNodePtr& parent, std::string& name) const {
    // Trailing slashes go first: "/a/b/" gives the folder "/a" and the name "b". For "/" nothing
    // is left as a last component, so the root cannot be created, removed or renamed.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return -EINVAL;
    if (last.size() > kNameMax)
        return -ENAMETOOLONG;
    const int err = Lookup(
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash), parent);
    if (err)
        return err;
    // Lookup checks the type only of nodes it passes through, so the last one, the parent itself,
    // is checked here.
    if (!parent->IsDir())
        return -ENOTDIR;
    name.assign(last);
    return 0;
}

// Replaces whatever the name held, but neither clears the displaced node's Parent nor removes the
// node's former entry; callers see to both.
void TTree::Link(TNode& dir, const std::string& name, const TNodePtr& node) {
    dir.Entries[name] = node;
    node->Parent = dir.shared_from_this();
    node->Name = name;
}

// Clears only the node's side of the pair. The caller must erase or overwrite the folder's durable
// entry as well.
void TTree::DropDurable(TNode& node) {
    node.DurableParent.reset();
    node.DurableName.clear();
}

// The one way a name becomes durable; it keeps "in the durable entries of D under n" and
// "DurableParent D, DurableName n" the same statement.
void TTree::SetDurable(TNode& dir, const std::string& name, const TNodePtr& node) {
    const auto it = dir.DurableEntries.find(name);
    if (it != dir.DurableEntries.end() && it->second == node)
        return;
    // The node that held this durable name loses it and, until something makes it durable again,
    // has no place to return to after a cut.
    if (it != dir.DurableEntries.end())
        DropDurable(*it->second);
    // A node has one durable name, so the former one is erased, perhaps in another folder. This is
    // how syncing the target folder completes a move between folders.
    if (const auto old = node->DurableParent.lock()) {
        const auto there = old->DurableEntries.find(node->DurableName);
        if (there != old->DurableEntries.end() && there->second == node)
            old->DurableEntries.erase(there);
    }
    dir.DurableEntries[name] = node;
    node->DurableParent = dir.shared_from_this();
    node->DurableName = name;
    // Never cleared again, so a later Fsync cannot bring back the name the file was created under.
    node->EverDurable = true;
}

int TTree::Create(std::string_view path, mode_t mode, uid_t uid, gid_t gid, bool exclusive,
                  TNodePtr& node) {
    TNodePtr dir;
    std::string name;
    if (const int err = LookupParent(path, dir, name))
        return err;
    if (const auto it = dir->Entries.find(name); it != dir->Entries.end()) {
        if (exclusive)
            return -EEXIST;
        if (it->second->IsDir())
            return -EISDIR;
        // An existing file is handed back as it is; the mode and owner passed in apply only to a
        // new one.
        node = it->second;
        return 0;
    }
    node = NewNode(S_IFREG | (mode & 07777), uid, gid);
    Link(*dir, name, node);
    // Kept apart from Parent and Name, which a rename rewrites, because the first Fsync records
    // the name given at creation.
    node->CreatedIn = dir;
    node->CreatedAs = name;
    Touch(*dir, true);
    return 0;
}

int TTree::AddDurable(std::string_view path, mode_t mode, uid_t uid, gid_t gid,
                      std::string_view target) {
    TNodePtr dir;
    std::string name;
    if (const int err = LookupParent(path, dir, name))
        return err;
    if (dir->Entries.contains(name))
        return -EEXIST;
    const TNodePtr node = NewNode(mode, uid, gid);
    node->Target.assign(target);
    Link(*dir, name, node);
    SetDurable(*dir, name, node);
    Touch(*dir, true);
    return 0;
}

int TTree::Mkdir(std::string_view path, mode_t mode, uid_t uid, gid_t gid) {
    // Durable at once, more lenient than a disk: the program makes its folders once, at its
    // first start, and what a cut should find is what happens to the files inside them.
    return AddDurable(path, S_IFDIR | (mode & 07777), uid, gid, {});
}

int TTree::Symlink(std::string_view target, std::string_view path, uid_t uid, gid_t gid) {
    // Links are planted by tests before the program runs; they should not depend on a sync.
    return AddDurable(path, S_IFLNK | 0777, uid, gid, target);
}

int TTree::LookupEntry(std::string_view path, TNodePtr& dir, std::string& name,
                       TNodePtr& node) const {
    if (const int err = LookupParent(path, dir, name))
        return err;
    const auto it = dir->Entries.find(name);
    if (it == dir->Entries.end())
        return -ENOENT;
    node = it->second;
    return 0;
}

int TTree::Unlink(std::string_view path) {
    TNodePtr dir, node;
    std::string name;
    if (const int err = LookupEntry(path, dir, name, node))
        return err;
    if (node->IsDir())
        return -EISDIR;
    // Without a Parent, a later Fsync through an open handle saves the data but no name. The
    // durable entry is left alone, so a cut before the folder's sync brings the file back.
    node->Parent.reset();
    Touch(*node, false);
    dir->Entries.erase(name);
    Touch(*dir, true);
    return 0;
}

int TTree::Rmdir(std::string_view path) {
    TNodePtr dir, node;
    std::string name;
    if (const int err = LookupEntry(path, dir, name, node))
        return err;
    if (!node->IsDir())
        return -ENOTDIR;
    if (!IsEmptyDir(*node))
        return -ENOTEMPTY;
    Detach(*node);
    node->Parent.reset();
    dir->Entries.erase(name);
    Touch(*dir, true);
    return 0;
}

int TTree::Rename(std::string_view from, std::string_view to, unsigned flags) {
    if ((flags & ~(kNoReplace | kExchange)) || flags == (kNoReplace | kExchange))
        return -EINVAL;
    TNodePtr fromDir, toDir;
    std::string fromName, toName;
    if (const int err = LookupParent(from, fromDir, fromName))
        return err;
    if (const int err = LookupParent(to, toDir, toName))
        return err;
    const auto src = fromDir->Entries.find(fromName);
    if (src == fromDir->Entries.end())
        return -ENOENT;
    // These copies keep both nodes alive while their map entries are erased or overwritten below.
    const TNodePtr node = src->second;
    const auto dst = toDir->Entries.find(toName);
    const TNodePtr target = dst == toDir->Entries.end() ? nullptr : dst->second;
    if (target == node)
        return 0;

    // No folder may go below itself (for an exchange, neither of the two).
    const auto below = [](const TNodePtr& dir, const TNodePtr& folder) {
        // The walk starts with the folder itself and climbs by Parent. Moving /a to /a/b/c starts
        // at /a/b, reaches /a and is refused; otherwise /a would be cut off from the root in a
        // loop.
        for (TNodePtr p = dir; p; p = p->Parent.lock())
            if (p == folder)
                return true;
        return false;
    };
    if (node->IsDir() && below(toDir, node))
        return -EINVAL;

    if (flags & kExchange) {
        if (!target)
            return -ENOENT;
        if (target->IsDir() && below(fromDir, target))
            return -EINVAL;
        // Both names already exist, so overwriting the two entries completes the swap with nothing
        // to erase.
        Link(*fromDir, fromName, target);
        Link(*toDir, toName, node);
        Touch(*node, false);
        Touch(*target, false);
        Touch(*fromDir, true);
        Touch(*toDir, true);
        return 0;
    }
    if (target) {
        if (flags & kNoReplace)
            return -EEXIST;
        if (node->IsDir() && !target->IsDir())
            return -ENOTDIR;
        if (!node->IsDir() && target->IsDir())
            return -EISDIR;
        if (target->IsDir() && !IsEmptyDir(*target))
            return -ENOTEMPTY;
        if (target->IsDir())
            Detach(*target);
        // The replaced node is now nowhere in the present tree, though its durable name holds
        // until a sync or a new durable entry displaces it.
        target->Parent.reset();
    }
    fromDir->Entries.erase(src);
    Link(*toDir, toName, node);
    Touch(*node, false);
    Touch(*fromDir, true);
    Touch(*toDir, true);
    return 0;
}

int TTree::Write(TNode& file, std::uint64_t offset, const char* buf, std::size_t n) {
    if (!file.IsFile())
        return -EISDIR;
    // Subtracting after the first test avoids the overflow that offset + n could cause, and keeps
    // the end of the write within the limit.
    if (offset > kMaxFileSize || n > kMaxFileSize - offset)
        return -EFBIG;
    file.Data.Write(offset, buf, n);
    Touch(file, true);
    return static_cast<int>(n);
}

int TTree::Truncate(TNode& file, std::uint64_t size) {
    if (file.IsDir())
        return -EISDIR;
    if (!file.IsFile())
        return -EINVAL;
    if (size > kMaxFileSize)
        return -EFBIG;
    file.Data.Truncate(size);
    Touch(file, true);
    return 0;
}

void TTree::Fsync(TNode& node) {
    ++stats_.Syncs;
    if (!node.IsFile())
        return;
    // Shares the chunks instead of copying bytes; from now on Writable sees a second owner and
    // clones a chunk before changing it.
    node.DurableData = node.Data;
    // A new file's first sync also records its creation (as ext4's journal does), but not a
    // rename made since: that one waits for its folder's sync. An unlinked file stays gone.
    if (!node.EverDurable && node.Parent.lock() && !IsHiddenName(node.Name))
        if (const auto dir = node.CreatedIn.lock())
            SetDurable(*dir, node.CreatedAs, node.shared_from_this());
}

// Works in two passes: durable names that no longer hold are dropped, then the present ones are
// recorded. File data is not saved here, so a file whose name was synced but whose data never was
// comes back empty.
void TTree::FsyncDir(TNode& dir) {
    ++stats_.DirSyncs;
    if (!dir.IsDir())
        return;
    for (auto it = dir.DurableEntries.begin(); it != dir.DurableEntries.end();) {
        const auto now = dir.Entries.find(it->first);
        if (now != dir.Entries.end() && now->second == it->second) {
            ++it;
            continue;
        }
        // Moved to another folder that has not been synced since: a rename between folders
        // is durable with its target folder, and until then the old name holds.
        const auto movedTo = it->second->Parent.lock();
        // Applies only if the old name is still free. If another node has taken it, the moved one
        // loses its durable place here. A rename within this folder is also dropped, and the
        // second pass records the new name.
        if (now == dir.Entries.end() && movedTo && movedTo.get() != &dir) {
            ++it;
            continue;
        }
        // The node is updated before the erase, which may release its last reference.
        DropDurable(*it->second);
        it = dir.DurableEntries.erase(it);
    }
    for (const auto& [name, node] : dir.Entries)
        if (!IsHiddenName(name))
            SetDurable(dir, name, node);
}

void TTree::Cut() {
    ++stats_.Cuts;
    // Clears every Parent in the present tree before restoring, so that nodes with no durable
    // place end up detached. Run afterwards, it would wipe the links just restored.
    const auto detach = [](auto& self, TNode& dir) -> void {
        for (const auto& [name, node] : dir.Entries) {
            node->Parent.reset();
            if (node->IsDir())
                self(self, *node);
        }
    };
    detach(detach, *root_);

    std::unordered_set<std::uint64_t> seen;
    const auto restore = [&seen](auto& self, TNode& dir) -> void {
        // Names and file bytes are rolled back; modes, owners and times keep their present values.
        dir.Entries = dir.DurableEntries;
        for (const auto& [name, node] : dir.Entries) {
            // Each node is restored once, so the recursion ends even if durable entries lead back
            // to a folder already visited.
            if (!seen.insert(node->Ino).second)
                continue;
            node->Parent = dir.shared_from_this();
            node->Name = name;
            if (node->IsFile())
                node->Data = node->DurableData;
            else if (node->IsDir())
                self(self, *node);
        }
    };
    restore(restore, *root_);
}

std::uint64_t TTree::BytesUsed() const {
    std::uint64_t bytes = 0;
    const auto walk = [&bytes](auto& self, const TNode& dir) -> void {
        for (const auto& [name, node] : dir.Entries) {
            // Counts logical sizes on both sides, holes and shared chunks included: a synced file
            // of 100 bytes adds 200. Nodes outside the present tree are not counted.
            bytes += node->Data.Size() + node->DurableData.Size();
            if (node->IsDir())
                self(self, *node);
        }
    };
    walk(walk, *root_);
    return bytes;
}

} // namespace powercut
