// The one seam through which the service changes its cache directory, and reads back what it
// stored there: the writer's files, syncs and renames, the retry window's journal, the lock,
// start-up's sweep, the delivery road's deletes and moves to "rejected/" with their records, and
// the cache tool's requeue and purge. Tests put a file system of their own behind it, to make any
// step fail as a disk does, or to record a workload's operations and rebuild every state a crash
// could leave.
//
// Each call stands for the system call of the same name and behaves as it does: a result below 0
// with errno set when it fails. A descriptor comes from, and goes back to, the same FileSystem.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/expected.h"

namespace orvo {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2); `dir` is AT_FDCWD for a path of its own.
  virtual int openAt(int dir, const char* path, int flags, mode_t mode = 0) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t at) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t at) = 0;
  virtual int ftruncate(int fd, off_t size) = 0;
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int fstatAt(int dir, const char* name, struct stat* info, int flags) = 0;
  virtual int fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int flock(int fd, int operation) = 0;

  // What makes the changes before it durable: a file's data (fdatasync), a file or a folder
  // with its entries (fsync), the whole file system the descriptor lies on (syncfs).
  virtual int fdatasync(int fd) = 0;
  virtual int fsync(int fd) = 0;
  virtual int syncfs(int fd) = 0;

  // renameat2(2); `flags` 0 or RENAME_NOREPLACE.
  virtual int renameAt(int fromDir, const char* from, int toDir, const char* to,
                       unsigned flags) = 0;
  virtual int unlinkAt(int dir, const char* name, int flags) = 0;
  virtual int mkdirAt(int dir, const char* name, mode_t mode) = 0;

  // The names in the folder open as `dir`, "." and ".." left out, in no particular order; the
  // system's error text when it cannot be read.
  virtual Expected<std::vector<std::string>> listFolder(int dir) = 0;
};

// The system's own file system: each call is the system call.
FileSystem& systemFileSystem();

// Closes a descriptor of a FileSystem when it goes out of scope.
class FileHandle {
 public:
  FileHandle(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fs_(other.fs_), fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  FileSystem* fs_;
  int fd_;
};

// Writes all of `data` at the descriptor's position, again after EINTR and short writes.
bool writeWhole(FileSystem& fs, int fd, std::string_view data);
// The same at offset `at`.
bool writeWholeAt(FileSystem& fs, int fd, std::string_view data, off_t at);

}  // namespace orvo
