// The system's file system behind the cache's seam, with calls that fail as a disk does (EIO,
// ENOSPC) while a test says so.
#pragma once

#include <cerrno>
#include <functional>
#include <mutex>
#include <string_view>

#include "cache/fileSystem.h"

namespace orvo::test {

class FailingFileSystem final : public FileSystem {
 public:
  explicit FailingFileSystem(FileSystem& inner = systemFileSystem()) : inner_(inner) {}

  // The call named (as the seam names it: "write", "fdatasync", "syncfs", "renameAt", "fsync"...)
  // fails with the error `fails` gives, while it gives one; a hook that waits holds that call
  // back.
  void failWhen(std::function<int(std::string_view call)> fails) {
    std::lock_guard lock(mutex_);
    fails_ = std::move(fails);
  }

  int openAt(int dir, const char* path, int flags, mode_t mode) override {
    return failing("openAt") ? -1 : inner_.openAt(dir, path, flags, mode);
  }
  int close(int fd) override { return inner_.close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return failing("read") ? -1 : inner_.read(fd, buffer, size);
  }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t at) override {
    return failing("pread") ? -1 : inner_.pread(fd, buffer, size, at);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return failing("write") ? -1 : inner_.write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t at) override {
    return failing("pwrite") ? -1 : inner_.pwrite(fd, data, size, at);
  }
  int ftruncate(int fd, off_t size) override {
    return failing("ftruncate") ? -1 : inner_.ftruncate(fd, size);
  }
  int fstat(int fd, struct stat* info) override { return inner_.fstat(fd, info); }
  int fstatAt(int dir, const char* name, struct stat* info, int flags) override {
    return inner_.fstatAt(dir, name, info, flags);
  }
  int fchown(int fd, uid_t owner, gid_t group) override { return inner_.fchown(fd, owner, group); }
  int fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  int flock(int fd, int operation) override { return inner_.flock(fd, operation); }
  int fdatasync(int fd) override { return failing("fdatasync") ? -1 : inner_.fdatasync(fd); }
  int fsync(int fd) override { return failing("fsync") ? -1 : inner_.fsync(fd); }
  int syncfs(int fd) override { return failing("syncfs") ? -1 : inner_.syncfs(fd); }
  int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return failing("renameAt") ? -1 : inner_.renameAt(fromDir, from, toDir, to, flags);
  }
  int unlinkAt(int dir, const char* name, int flags) override {
    return failing("unlinkAt") ? -1 : inner_.unlinkAt(dir, name, flags);
  }
  int mkdirAt(int dir, const char* name, mode_t mode) override {
    return failing("mkdirAt") ? -1 : inner_.mkdirAt(dir, name, mode);
  }
  Expected<std::vector<std::string>> listFolder(int dir) override { return inner_.listFolder(dir); }

 private:
  // The hook runs unlocked: one that waits (to hold a call back) holds no other call.
  bool failing(std::string_view call) {
    std::function<int(std::string_view)> fails;
    {
      std::lock_guard lock(mutex_);
      fails = fails_;
    }
    const int error = fails ? fails(call) : 0;
    if (error == 0) return false;
    errno = error;
    return true;
  }

  FileSystem& inner_;
  std::mutex mutex_;
  std::function<int(std::string_view)> fails_;
};

}  // namespace orvo::test
