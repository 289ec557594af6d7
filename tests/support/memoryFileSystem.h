// A file system in memory behind the cache's seam, for tests: it can make any call fail as a
// disk does, and it records every change it is asked for, so that the states a crash could leave
// can be rebuilt from the record (crashStates).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/fileSystem.h"

namespace orvo::test {

// One entry of the tree.
struct Node {
  enum class Kind { File, Folder, Link, Fifo };
  Kind kind = Kind::File;
  std::string data;                    // a file's bytes, a link's target
  std::map<std::string, int> entries;  // a folder's names and their nodes
  std::int64_t modified = 0;           // seconds since 1970
};

// The whole state of the file system: node 1 is the root folder.
struct Tree {
  std::map<int, Node> nodes;
  int nextNode = 2;

  Tree();
  // The node at an absolute path ("/cache/1.json"), without following links; 0 when none.
  int find(std::string_view path) const;
  // Adds what the path names (its folders must exist); returns the new node.
  int add(std::string_view path, Node::Kind kind, std::string data = {});
  // Every path with its kind and content, one per line, in order: equal trees, equal texts.
  std::string describe() const;
};

// One change the file system was asked for, as a crash may keep or lose it; or a note of the
// workload's (an answer sent, a delivery made), which changes nothing and marks the moment.
struct Change {
  enum class Kind {
    Create,      // `node` named `name` in `folder`
    MakeFolder,  // the same, a folder
    Write,       // `bytes` at `at` in `node`
    Truncate,    // `node` cut to `at` bytes
    Rename,      // `node` from `name` in `folder` to `toName` in `toFolder`
    Unlink,      // `name` (`node`) taken out of `folder`
    SyncData,    // fdatasync of `node`: its data
    SyncNode,    // fsync of `node`: its data, or a folder's entries
    SyncAll,     // syncfs: everything before it
    Note,
  };
  Kind kind = Kind::Note;
  int folder = 0;
  int toFolder = 0;
  int node = 0;
  std::string name{};
  std::string toName{};
  std::int64_t at = 0;
  std::string bytes{};
  std::string note{};
};

class MemoryFileSystem final : public FileSystem {
 public:
  explicit MemoryFileSystem(Tree tree = {});

  // The calls named here fail with `error` while `fails` says so: the name is the call's
  // ("write", "pwrite", "fdatasync", "fsync", "syncfs", "renameAt", "unlinkAt", "openAt"...).
  void failWhen(std::function<int(std::string_view call)> fails);
  // Marks the moment in the record.
  void note(std::string text);

  Tree tree() const;
  std::vector<Change> changes() const;

  int openAt(int dir, const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t at) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t at) override;
  int ftruncate(int fd, off_t size) override;
  int fstat(int fd, struct stat* info) override;
  int fstatAt(int dir, const char* name, struct stat* info, int flags) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int fchmod(int fd, mode_t mode) override;
  int flock(int fd, int operation) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int syncfs(int fd) override;
  int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override;
  int unlinkAt(int dir, const char* name, int flags) override;
  int mkdirAt(int dir, const char* name, mode_t mode) override;
  Expected<std::vector<std::string>> listFolder(int dir) override;

 private:
  struct Open {
    int node;
    std::int64_t offset = 0;
    bool writable = false;
  };
  // The folder a name is looked up in, and the last part of the path; folder 0 when the path
  // leads nowhere (errno set).
  std::pair<int, std::string> locate(int dir, std::string_view path);
  bool failing(std::string_view call);
  ssize_t writeAt(int fd, const void* data, std::size_t size, std::int64_t at);
  void record(Change change);

  mutable std::mutex mutex_;
  Tree tree_;
  std::vector<Change> changes_;
  std::map<int, Open> open_;
  int nextFd_ = 1000;
  std::function<int(std::string_view)> fails_;
};

// Applies one change to a tree, as far as the tree allows (a rename of an entry that is not there
// changes nothing).
void applyChange(Tree& tree, const Change& change);

// For each change, the index of the first sync after it that makes it durable (the number of
// changes when none does). A folder's sync covers the names made, moved and removed in it; a
// file's its data; a sync of the file system everything.
std::vector<std::size_t> durableAt(const std::vector<Change>& changes);

// A state a crash could leave: the first `after` changes were made, of which those the crash
// kept are applied to the tree.
struct CrashState {
  std::size_t after = 0;
  std::string how;  // which of the changes not yet made durable it kept
  Tree tree;
};

// Every state a crash could leave while the changes were made on `start`: after each change, all
// of them kept; and before each sync and at the end, also the states in which the changes not yet
// covered by a sync are lost: the writes all kept or all lost, the last of them torn, and the
// changes of names (creates, renames, removes) kept in any subset (a sample when there are more
// than `maxSubsetBits` of them). Equal states at one point are given once.
std::vector<CrashState> crashStates(const Tree& start, const std::vector<Change>& changes,
                                    std::size_t maxSubsetBits = 8);

}  // namespace orvo::test
