/*
 * Serves file system calls from a tree of nodes in memory and keeps a list of every change made,
 * so that the trees a crash could leave behind can be worked out afterwards. A mutating call
 * checks its arguments, sets errno on failure, and otherwise hands a Change to record, which
 * applies it with applyChange and appends it to the list. crashStates replays that list with the
 * same applyChange, leaving out or cutting changes that no sync had yet made durable. The file
 * system calls take the mutex themselves; failing, record, locate and writeAt rely on their caller
 * holding it. Node 1 is the root, and 0 means not found.
 */
#include "support/memoryFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

namespace orvo::test {
namespace {

// Empty parts and "." are dropped, so "/a//./b/" gives "a" and "b". A ".." is kept as an ordinary
// name. The parts are views into the caller's path and must not outlive it.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool isSync(Change::Kind kind) {
  return kind == Change::Kind::SyncData || kind == Change::Kind::SyncNode ||
         kind == Change::Kind::SyncAll;
}

// Besides notes and syncs, what is left are writes and truncations; crashStates relies on this
// split to sort changes into names and contents.
bool changesNames(Change::Kind kind) {
  return kind == Change::Kind::Create || kind == Change::Kind::MakeFolder ||
         kind == Change::Kind::Rename || kind == Change::Kind::Unlink;
}

// Whether the sync `sync` makes the earlier change `change` durable. A folder's sync covers the
// names made, moved and removed in it; a file's its data. Nothing else is assumed.
bool covers(const Change& sync, const Change& change) {
  // Notes and syncs change nothing in the tree, so there is nothing to make durable.
  if (change.kind == Change::Kind::Note || isSync(change.kind)) return false;
  switch (sync.kind) {
    case Change::Kind::SyncAll:
      return true;
    // Covers the contents of one file but not its name: a file just created and synced this way
    // can still be missing after a crash.
    case Change::Kind::SyncData:
      return (change.kind == Change::Kind::Write || change.kind == Change::Kind::Truncate) &&
             change.node == sync.node;
    case Change::Kind::SyncNode:
      if (change.kind == Change::Kind::Write || change.kind == Change::Kind::Truncate) {
        return change.node == sync.node;
      }
      // A rename is one change touching two folders, and a sync of either one makes the whole of
      // it durable here.
      return change.folder == sync.node ||
             (change.kind == Change::Kind::Rename && change.toFolder == sync.node);
    default:
      return false;
  }
}

}  // namespace

// The root has to exist from the start, since every path walk begins at node 1.
Tree::Tree() { nodes[1] = Node{Node::Kind::Folder, {}, {}, 0}; }

// Returns 0 when a part is missing or when something other than a folder lies on the way, links
// included, as they are not followed. An empty path or "/" gives the root.
int Tree::find(std::string_view path) const {
  int at = 1;
  for (const std::string_view part : splitPath(path)) {
    const auto node = nodes.find(at);
    if (node == nodes.end() || node->second.kind != Node::Kind::Folder) return 0;
    const auto entry = node->second.entries.find(std::string(part));
    if (entry == node->second.entries.end()) return 0;
    at = entry->second;
  }
  return at;
}

// Builds a starting tree without recording changes. The path needs a slash and an existing parent:
// "/a/b" looks up "/a" and adds "b", while "/b" looks up an empty path, which is the root. An
// entry already there is pointed at the new node.
int Tree::add(std::string_view path, Node::Kind kind, std::string data) {
  const auto slash = path.rfind('/');
  const int folder = find(path.substr(0, slash));
  if (folder == 0 || nodes.at(folder).kind != Node::Kind::Folder) return 0;
  const int node = nextNode++;
  nodes[node] = Node{kind, std::move(data), {}, 0};
  nodes.at(folder).entries[std::string(path.substr(slash + 1))] = node;
  return node;
}

// Besides being readable, this text is how crashStates tells trees apart: two trees that differ
// only in node numbers or modification times count as the same.
std::string Tree::describe() const {
  std::string out;
  // A lambda cannot name itself, so it is handed itself as the first argument in order to recurse.
  auto walk = [&](auto&& self, int folder, const std::string& prefix) -> void {
    for (const auto& [name, id] : nodes.at(folder).entries) {
      const Node& node = nodes.at(id);
      const std::string path = prefix + "/" + name;
      switch (node.kind) {
        case Node::Kind::Folder:
          out += path + "/\n";
          self(self, id, path);
          break;
        case Node::Kind::File:
          out += fmt::format("{} [{}] {}\n", path, node.data.size(), node.data);
          break;
        case Node::Kind::Link:
          out += fmt::format("{} -> {}\n", path, node.data);
          break;
        case Node::Kind::Fifo:
          out += path + " (FIFO)\n";
          break;
      }
    }
  };
  walk(walk, 1, "");
  return out;
}

// Applies one change, or does nothing when what it refers to is not there. Replays depend on that:
// if crashStates leaves out a file's creation, the later writes to that node find no file and are
// dropped.
void applyChange(Tree& tree, const Change& c) {
  auto folder = [&](int id) -> Node* {
    const auto found = tree.nodes.find(id);
    return found != tree.nodes.end() && found->second.kind == Node::Kind::Folder ? &found->second
                                                                                 : nullptr;
  };
  auto file = [&](int id) -> Node* {
    const auto found = tree.nodes.find(id);
    return found != tree.nodes.end() && found->second.kind == Node::Kind::File ? &found->second
                                                                               : nullptr;
  };
  switch (c.kind) {
    case Change::Kind::Create:
    case Change::Kind::MakeFolder: {
      Node* in = folder(c.folder);
      // An existing entry is kept, so a replayed creation cannot replace another file that holds
      // the name.
      if (in == nullptr || in->entries.count(c.name) > 0) return;
      in->entries[c.name] = c.node;
      tree.nodes[c.node] =
          Node{c.kind == Change::Kind::Create ? Node::Kind::File : Node::Kind::Folder, {}, {}, 0};
      // Keeps new numbers above replayed ones: after node 7 is created, the next is at least 8.
      tree.nextNode = std::max(tree.nextNode, c.node + 1);
      return;
    }
    case Change::Kind::Write:
      if (Node* f = file(c.node)) {
        const auto end = static_cast<std::size_t>(c.at) + c.bytes.size();
        // A write beyond the end fills the gap with zero bytes: 2 bytes at offset 5 of a 3-byte
        // file give 7 bytes, with bytes 3 and 4 zero.
        if (f->data.size() < end) f->data.resize(end, '\0');
        std::copy(c.bytes.begin(), c.bytes.end(), f->data.begin() + c.at);
      }
      return;
    case Change::Kind::Truncate:
      if (Node* f = file(c.node)) f->data.resize(static_cast<std::size_t>(c.at), '\0');
      return;
    case Change::Kind::Rename: {
      Node* from = folder(c.folder);
      Node* to = folder(c.toFolder);
      if (from == nullptr || to == nullptr) return;
      const auto entry = from->entries.find(c.name);
      // The name must still lead to the same node. In a replay with changes left out it may belong
      // to another file, which must not be moved.
      if (entry == from->entries.end() || entry->second != c.node) return;
      // The old name goes first. With the two steps swapped, renaming a file to its own name would
      // remove it.
      from->entries.erase(entry);
      to->entries[c.toName] = c.node;
      return;
    }
    case Change::Kind::Unlink: {
      Node* in = folder(c.folder);
      if (in == nullptr) return;
      const auto entry = in->entries.find(c.name);
      // Only the name goes; the node stays in the tree's table, so descriptors open on it can
      // still read and write.
      if (entry != in->entries.end() && entry->second == c.node) in->entries.erase(entry);
      return;
    }
    default:
      return;
  }
}

MemoryFileSystem::MemoryFileSystem(Tree tree) : tree_(std::move(tree)) {}

void MemoryFileSystem::failWhen(std::function<int(std::string_view)> fails) {
  std::lock_guard lock(mutex_);
  fails_ = std::move(fails);
}

void MemoryFileSystem::note(std::string text) {
  std::lock_guard lock(mutex_);
  // Goes into the list without passing through applyChange, marking a point between changes while
  // the tree stays as it is.
  changes_.push_back({.kind = Change::Kind::Note, .note = std::move(text)});
}

Tree MemoryFileSystem::tree() const {
  std::lock_guard lock(mutex_);
  return tree_;
}

std::vector<Change> MemoryFileSystem::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// The hook runs with the mutex held, so one that waits holds up the calls of other threads too. A
// result of 0 means no failure; anything else becomes errno.
bool MemoryFileSystem::failing(std::string_view call) {
  if (!fails_) return false;
  const int error = fails_(call);
  if (error == 0) return false;
  errno = error;
  return true;
}

void MemoryFileSystem::record(Change change) {
  // Applied before the change is moved into the list, as it is empty of its strings afterwards.
  applyChange(tree_, change);
  changes_.push_back(std::move(change));
}

// Resolves everything but the last part and returns the containing folder with that last name,
// which need not exist. For "/a/b" that is the node of "/a" and "b"; for "/" or "." the name is
// empty and the folder itself is meant. On failure the node is 0 and errno is set.
std::pair<int, std::string> MemoryFileSystem::locate(int dir, std::string_view path) {
  int at = 1;
  // Absolute paths ignore the descriptor. Relative ones with AT_FDCWD start at the root as well,
  // since there is no working folder here.
  if (!path.starts_with('/') && dir != AT_FDCWD) {
    const auto open = open_.find(dir);
    if (open == open_.end()) {
      errno = EBADF;
      return {0, {}};
    }
    at = open->second.node;
  }
  std::vector<std::string_view> parts = splitPath(path);
  std::string last = parts.empty() ? std::string() : std::string(parts.back());
  if (!parts.empty()) parts.pop_back();
  for (const std::string_view part : parts) {
    const auto node = tree_.nodes.find(at);
    if (node == tree_.nodes.end() || node->second.kind != Node::Kind::Folder) {
      errno = ENOTDIR;
      return {0, {}};
    }
    const auto entry = node->second.entries.find(std::string(part));
    if (entry == node->second.entries.end()) {
      errno = ENOENT;
      return {0, {}};
    }
    at = entry->second;
  }
  // The loop checks each node before stepping into it, but not the one it ends on, so that one is
  // checked here.
  const auto node = tree_.nodes.find(at);
  if (node == tree_.nodes.end() || node->second.kind != Node::Kind::Folder) {
    errno = ENOTDIR;
    return {0, {}};
  }
  return {at, last};
}

int MemoryFileSystem::openAt(int dir, const char* path, int flags, mode_t) {
  std::lock_guard lock(mutex_);
  // O_TMPFILE contains the O_DIRECTORY bit on Linux, so all its bits are compared; testing for any
  // of them would refuse plain folder opens too.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (failing("openAt")) return -1;
  const auto [folder, name] = locate(dir, path);
  if (folder == 0) return -1;
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  // Stays the folder itself when the name is empty, as when opening "/" or ".".
  int node = folder;
  if (!name.empty()) {
    Node& in = tree_.nodes.at(folder);
    const auto entry = in.entries.find(name);
    if (entry == in.entries.end()) {
      if ((flags & O_CREAT) == 0) {
        errno = ENOENT;
        return -1;
      }
      node = tree_.nextNode++;
      record({.kind = Change::Kind::Create, .folder = folder, .node = node, .name = name});
    } else {
      // With O_CREAT and O_EXCL together the caller insists on making the file, so an existing
      // entry is an error.
      if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
        errno = EEXIST;
        return -1;
      }
      node = entry->second;
    }
  }
  const Node& n = tree_.nodes.at(node);
  // Links are not followed whatever the flags say; opening one fails as it would with O_NOFOLLOW.
  if (n.kind == Node::Kind::Link) {
    errno = ELOOP;
    return -1;
  }
  if (n.kind == Node::Kind::Fifo) {
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_DIRECTORY) != 0 && n.kind != Node::Kind::Folder) {
    errno = ENOTDIR;
    return -1;
  }
  if (n.kind == Node::Kind::Folder && writable) {
    errno = EISDIR;
    return -1;
  }
  // An empty file has nothing to cut, so no change is recorded and crashStates gets no extra step
  // to try.
  if ((flags & O_TRUNC) != 0 && writable && !n.data.empty()) {
    record({.kind = Change::Kind::Truncate, .node = node, .at = 0});
  }
  // Numbers count up and are not handed out again, so a descriptor used after its close gives
  // EBADF instead of reaching another file.
  const int fd = nextFd_++;
  open_[fd] = Open{node, 0, writable};
  return fd;
}

int MemoryFileSystem::close(int fd) {
  std::lock_guard lock(mutex_);
  if (open_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

ssize_t MemoryFileSystem::read(int fd, void* buffer, std::size_t size) {
  std::lock_guard lock(mutex_);
  const auto open = open_.find(fd);
  if (open == open_.end()) {
    errno = EBADF;
    return -1;
  }
  const auto node = tree_.nodes.find(open->second.node);
  if (node == tree_.nodes.end() || node->second.kind != Node::Kind::File) {
    errno = EISDIR;
    return -1;
  }
  const std::string& data = node->second.data;
  const auto at = static_cast<std::size_t>(open->second.offset);
  // Reads at or past the end return 0, which means end of file. Near the end they are short: with
  // 10 bytes of data, offset 8 and size 4, n is 2.
  const std::size_t n = at >= data.size() ? 0 : std::min(size, data.size() - at);
  std::memcpy(buffer, data.data() + at, n);
  open->second.offset += static_cast<std::int64_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t MemoryFileSystem::pread(int fd, void* buffer, std::size_t size, off_t at) {
  std::lock_guard lock(mutex_);
  const auto open = open_.find(fd);
  if (open == open_.end()) {
    errno = EBADF;
    return -1;
  }
  // Reads at the given position and leaves the descriptor's own offset alone, unlike read.
  const std::string& data = tree_.nodes[open->second.node].data;
  const auto from = static_cast<std::size_t>(at);
  const std::size_t n = from >= data.size() ? 0 : std::min(size, data.size() - from);
  std::memcpy(buffer, data.data() + from, n);
  return static_cast<ssize_t>(n);
}

// Shared by write and pwrite, with the mutex already held. It writes the full size or fails with
// EBADF; partial writes do not occur here.
ssize_t MemoryFileSystem::writeAt(int fd, const void* data, std::size_t size, std::int64_t at) {
  const auto open = open_.find(fd);
  if (open == open_.end() || !open->second.writable) {
    errno = EBADF;
    return -1;
  }
  record({.kind = Change::Kind::Write,
          .node = open->second.node,
          .at = at,
          .bytes = std::string(static_cast<const char*>(data), size)});
  return static_cast<ssize_t>(size);
}

ssize_t MemoryFileSystem::write(int fd, const void* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (failing("write")) return -1;
  const auto open = open_.find(fd);
  // For an unknown descriptor 0 is a mere filler: writeAt then fails with EBADF, and the check on
  // n keeps the end iterator from being used below.
  const std::int64_t at = open == open_.end() ? 0 : open->second.offset;
  const ssize_t n = writeAt(fd, data, size, at);
  if (n > 0) open->second.offset += n;
  return n;
}

ssize_t MemoryFileSystem::pwrite(int fd, const void* data, std::size_t size, off_t at) {
  std::lock_guard lock(mutex_);
  if (failing("pwrite")) return -1;
  return writeAt(fd, data, size, at);
}

int MemoryFileSystem::ftruncate(int fd, off_t size) {
  std::lock_guard lock(mutex_);
  if (failing("ftruncate")) return -1;
  const auto open = open_.find(fd);
  if (open == open_.end() || !open->second.writable) {
    errno = EBADF;
    return -1;
  }
  // For a truncation, at holds the new length rather than a position; applyChange fills with zero
  // bytes if the file grows.
  record({.kind = Change::Kind::Truncate, .node = open->second.node, .at = size});
  return 0;
}

namespace {

// The node number serves as inode number, so a file keeps its identity across a rename. Owner and
// group are those of the running process, and the permissions are fixed for each kind.
void describeNode(const Node& node, int id, struct stat* info) {
  *info = {};
  switch (node.kind) {
    case Node::Kind::File:
      info->st_mode = S_IFREG | 0640;
      break;
    case Node::Kind::Folder:
      info->st_mode = S_IFDIR | 0750;
      break;
    case Node::Kind::Link:
      info->st_mode = S_IFLNK | 0777;
      break;
    case Node::Kind::Fifo:
      info->st_mode = S_IFIFO | 0640;
      break;
  }
  info->st_ino = static_cast<ino_t>(id);
  info->st_nlink = 1;
  info->st_size = static_cast<off_t>(node.data.size());
  info->st_gid = ::getegid();
  info->st_uid = ::geteuid();
  info->st_mtim.tv_sec = static_cast<time_t>(node.modified);
}

}  // namespace

int MemoryFileSystem::fstat(int fd, struct stat* info) {
  std::lock_guard lock(mutex_);
  const auto open = open_.find(fd);
  if (open == open_.end()) {
    errno = EBADF;
    return -1;
  }
  describeNode(tree_.nodes[open->second.node], open->second.node, info);
  return 0;
}

// The flags are ignored and a link is described itself, not what it points to.
int MemoryFileSystem::fstatAt(int dir, const char* name, struct stat* info, int) {
  std::lock_guard lock(mutex_);
  const auto [folder, last] = locate(dir, name);
  if (folder == 0) return -1;
  int node = folder;
  if (!last.empty()) {
    const Node& in = tree_.nodes.at(folder);
    const auto entry = in.entries.find(last);
    if (entry == in.entries.end()) {
      errno = ENOENT;
      return -1;
    }
    node = entry->second;
  }
  describeNode(tree_.nodes.at(node), node, info);
  return 0;
}

// Ownership, permissions and locks are not modelled: these succeed without a record, and flock
// reports no conflict even when two descriptors lock the same file.
int MemoryFileSystem::fchown(int, uid_t, gid_t) { return 0; }
int MemoryFileSystem::fchmod(int, mode_t) { return 0; }
int MemoryFileSystem::flock(int, int) { return 0; }

int MemoryFileSystem::fdatasync(int fd) {
  std::lock_guard lock(mutex_);
  if (failing("fdatasync")) return -1;
  const auto open = open_.find(fd);
  if (open == open_.end()) {
    errno = EBADF;
    return -1;
  }
  // Recorded only on success. A sync that the hook made fail leaves no entry, so the writes before
  // it still count as at risk.
  record({.kind = Change::Kind::SyncData, .node = open->second.node});
  return 0;
}

int MemoryFileSystem::fsync(int fd) {
  std::lock_guard lock(mutex_);
  if (failing("fsync")) return -1;
  const auto open = open_.find(fd);
  if (open == open_.end()) {
    errno = EBADF;
    return -1;
  }
  record({.kind = Change::Kind::SyncNode, .node = open->second.node});
  return 0;
}

int MemoryFileSystem::syncfs(int fd) {
  std::lock_guard lock(mutex_);
  if (failing("syncfs")) return -1;
  // Any open descriptor will do, because the whole tree is one file system and the sync covers
  // every earlier change.
  if (open_.count(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  record({.kind = Change::Kind::SyncAll});
  return 0;
}

int MemoryFileSystem::renameAt(int fromDir, const char* from, int toDir, const char* to,
                               unsigned flags) {
  std::lock_guard lock(mutex_);
  if (failing("renameAt")) return -1;
  const auto [source, name] = locate(fromDir, from);
  if (source == 0) return -1;
  const auto [target, toName] = locate(toDir, to);
  if (target == 0) return -1;
  const Node& in = tree_.nodes.at(source);
  const auto entry = in.entries.find(name);
  // An empty name means that a path named the root or a folder by ".", which cannot be renamed
  // here.
  if (name.empty() || toName.empty() || entry == in.entries.end()) {
    errno = ENOENT;
    return -1;
  }
  // Without RENAME_NOREPLACE an existing target is silently replaced, as rename does.
  if (tree_.nodes.at(target).entries.count(toName) > 0 && (flags & RENAME_NOREPLACE) != 0) {
    errno = EEXIST;
    return -1;
  }
  record({.kind = Change::Kind::Rename,
          .folder = source,
          .toFolder = target,
          .node = entry->second,
          .name = name,
          .toName = toName});
  return 0;
}

int MemoryFileSystem::unlinkAt(int dir, const char* path, int flags) {
  std::lock_guard lock(mutex_);
  if (failing("unlinkAt")) return -1;
  const auto [folder, name] = locate(dir, path);
  if (folder == 0) return -1;
  const Node& in = tree_.nodes.at(folder);
  const auto entry = in.entries.find(name);
  if (name.empty() || entry == in.entries.end()) {
    errno = ENOENT;
    return -1;
  }
  const bool isFolder = tree_.nodes.at(entry->second).kind == Node::Kind::Folder;
  // Folders need AT_REMOVEDIR and everything else must come without it; a mismatch either way is
  // an error.
  if (isFolder != ((flags & AT_REMOVEDIR) != 0)) {
    errno = isFolder ? EISDIR : ENOTDIR;
    return -1;
  }
  record({.kind = Change::Kind::Unlink, .folder = folder, .node = entry->second, .name = name});
  return 0;
}

int MemoryFileSystem::mkdirAt(int dir, const char* path, mode_t) {
  std::lock_guard lock(mutex_);
  if (failing("mkdirAt")) return -1;
  const auto [folder, name] = locate(dir, path);
  if (folder == 0) return -1;
  if (name.empty() || tree_.nodes.at(folder).entries.count(name) > 0) {
    errno = EEXIST;
    return -1;
  }
  record(
      {.kind = Change::Kind::MakeFolder, .folder = folder, .node = tree_.nextNode++, .name = name});
  return 0;
}

Expected<std::vector<std::string>> MemoryFileSystem::listFolder(int dir) {
  std::lock_guard lock(mutex_);
  const auto open = open_.find(dir);
  if (open == open_.end()) return Unexpected(std::string("read: bad descriptor"));
  const Node& folder = tree_.nodes.at(open->second.node);
  if (folder.kind != Node::Kind::Folder) return Unexpected(std::string("read: no folder"));
  std::vector<std::string> names;
  for (const auto& [name, node] : folder.entries) names.push_back(name);
  return names;
}

// For each change, the index of the first later sync that covers it, or the length of the list if
// none does. Create "a" in the root, write to it, fsync the file, fsync the root gives 3, 2, 4, 4:
// the file's own sync saves its data, but its name waits for the folder's.
std::vector<std::size_t> durableAt(const std::vector<Change>& changes) {
  const std::size_t n = changes.size();
  std::vector<std::size_t> at(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t s = j + 1; s < n; ++s) {
      if (covers(changes[s], changes[j])) {
        at[j] = s;
        break;
      }
    }
  }
  return at;
}

// Lists the distinct trees that could be found after a crash at each point k, where the first k
// changes had been issued. Name changes are lost independently of each other, contents as a group,
// and the last longer write may also be cut in half.
std::vector<CrashState> crashStates(const Tree& start, const std::vector<Change>& changes,
                                    std::size_t maxSubsetBits) {
  const std::size_t n = changes.size();
  const std::vector<std::size_t> durable = durableAt(changes);
  std::vector<CrashState> states;
  // The fixed seed makes the same list of changes give the same states on every run, so a failing
  // state can be reproduced.
  std::mt19937 random(2026);
  for (std::size_t k = 0; k <= n; ++k) {
    // Made anew for each k, so duplicates are dropped within one crash point but the same tree may
    // come back at another.
    std::set<std::string> seen;
    auto add = [&](std::string how, Tree tree) {
      if (seen.insert(tree.describe()).second)
        states.push_back({k, std::move(how), std::move(tree)});
    };
    Tree kept = start;
    for (std::size_t j = 0; j < k; ++j) applyChange(kept, changes[j]);
    add("every change kept", std::move(kept));
    // Losses are tried just before a sync and at the end of the list. Between syncs the set of
    // changes at risk only grows, so it is largest there.
    if (k < n && !isSync(changes[k].kind)) continue;
    // The changes a crash just before this sync (or at the end) may have lost.
    std::vector<std::size_t> names, writes;
    for (std::size_t j = 0; j < k; ++j) {
      // A change is durable when its sync lies before the crash. With its sync at index 3 it is
      // still at risk for k = 3, as that sync has not run, and certain from k = 4.
      if (durable[j] < k || changes[j].kind == Change::Kind::Note || isSync(changes[j].kind)) {
        continue;
      }
      (changesNames(changes[j].kind) ? names : writes).push_back(j);
    }
    if (names.empty() && writes.empty()) continue;
    std::vector<std::uint64_t> masks;
    // One bit for each name change at risk, set when the change is kept. Few enough are tried in
    // full: 3 changes give the 8 masks from 0 to 7.
    if (names.size() <= maxSubsetBits) {
      for (std::uint64_t m = 0; m < (std::uint64_t{1} << names.size()); ++m) masks.push_back(m);
    } else {
      // Shifting a 64-bit value by 64 is undefined, so the full mask is written out for that many
      // names.
      const std::uint64_t all =
          names.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << names.size()) - 1;
      // Too many to try in full: none, all, each one alone, each one missing, and 64 random picks.
      // For 10 names that makes 2 + 20 + 64 = 86 masks.
      masks = {0, all};
      for (std::size_t b = 0; b < names.size() && b < 64; ++b) {
        masks.push_back(std::uint64_t{1} << b);
        masks.push_back(all & ~(std::uint64_t{1} << b));
      }
      for (int r = 0; r < 64; ++r) masks.push_back(random() & all);
    }
    // The last write that a crash could cut in two.
    std::optional<std::size_t> torn;
    for (const std::size_t j : writes) {
      // A one-byte write cannot be cut in two, so it does not qualify.
      if (changes[j].kind == Change::Kind::Write && changes[j].bytes.size() > 1) torn = j;
    }
    enum class Writes { Kept, Lost, LastTorn };
    std::vector<Writes> writeChoices = {Writes::Kept};
    if (!writes.empty()) writeChoices.push_back(Writes::Lost);
    if (torn) writeChoices.push_back(Writes::LastTorn);
    for (const std::uint64_t mask : masks) {
      for (const Writes choice : writeChoices) {
        Tree tree = start;
        std::size_t nameIndex = 0;
        // Replays from the start in the order of issue, so a change that depends on a lost one
        // finds its target missing and falls away in applyChange.
        for (std::size_t j = 0; j < k; ++j) {
          const Change& c = changes[j];
          if (c.kind == Change::Kind::Note || isSync(c.kind)) continue;
          if (durable[j] < k) {
            applyChange(tree, c);
          } else if (changesNames(c.kind)) {
            // Has to advance for kept and lost changes alike, so that the bits stay in step with
            // the order in names.
            const std::size_t bit = nameIndex++;
            if (bit < 64 && (mask >> bit & 1) != 0) applyChange(tree, c);
          } else if (choice == Writes::Kept || (choice == Writes::LastTorn && j != *torn)) {
            applyChange(tree, c);
          } else if (choice == Writes::LastTorn) {
            Change half = c;
            // Keeps the first half, rounded down, at the same position: of 5 bytes, 2 arrive.
            half.bytes.resize(c.bytes.size() / 2);
            applyChange(tree, half);
          }
        }
        // The text tells which combination led to the tree: a mask of 0x5 of 3 means that the
        // first and third name changes were kept.
        add(fmt::format("names kept {:#x} of {}, writes {}", mask, names.size(),
                        choice == Writes::Kept   ? "kept"
                        : choice == Writes::Lost ? "lost"
                                                 : "kept, the last torn"),
            std::move(tree));
      }
    }
  }
  return states;
}

}  // namespace orvo::test
