/*
 * Passes each FileSystem call on to the kernel through one shared, stateless object, and adds what
 * callers need around a raw descriptor. A FileHandle returns its descriptor to the FileSystem it
 * came from, and the two write loops go on through partial writes until all is written or a call
 * fails. Errors travel in errno, so it is saved wherever a cleanup call could overwrite it.
 */
#include "cache/fileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvo {
namespace {

class SystemFileSystem final : public FileSystem {
 public:
  int openAt(int dir, const char* path, int flags, mode_t mode) override {
    return ::openat(dir, path, flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, std::size_t size, off_t at) override {
    return ::pread(fd, buffer, size, at);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t at) override {
    return ::pwrite(fd, data, size, at);
  }
  int ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int fstat(int fd, struct stat* info) override { return ::fstat(fd, info); }
  int fstatAt(int dir, const char* name, struct stat* info, int flags) override {
    return ::fstatat(dir, name, info, flags);
  }
  int fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int fsync(int fd) override { return ::fsync(fd); }
  int syncfs(int fd) override { return ::syncfs(fd); }
  int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    // Only renameat2 takes flags: with 0 an existing target is replaced, with RENAME_NOREPLACE the
    // call fails with EEXIST.
    return ::renameat2(fromDir, from, toDir, to, flags);
  }
  int unlinkAt(int dir, const char* name, int flags) override {
    return ::unlinkat(dir, name, flags);
  }
  int mkdirAt(int dir, const char* name, mode_t mode) override {
    return ::mkdirat(dir, name, mode);
  }

  Expected<std::vector<std::string>> listFolder(int dir) override {
    // The listing gets a descriptor of its own: closedir closes it, not the caller's.
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = own < 0 ? nullptr : ::fdopendir(own);
    if (listing == nullptr) {
      // fdopendir takes the descriptor over only when it succeeds; after a failure it is still
      // ours to close.
      const int error = errno;
      if (own >= 0) ::close(own);
      return Unexpected(fmt::format("open: {}", std::strerror(error)));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return Unexpected(fmt::format("read: {}", std::strerror(error)));
    return names;
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static SystemFileSystem system;
  return system;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    reset();
    fs_ = other.fs_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ < 0) return;
  // A close on the way out must not hide the error that made the caller leave.
  const int error = errno;
  fs_->close(fd_);
  errno = error;
  // Marks the handle empty, so the destructor after an explicit reset does not close a number the
  // system may have given out again.
  fd_ = -1;
}

bool writeWhole(FileSystem& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno still holds the cause here, but an earlier round may already have written part of
      // the data.
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool writeWholeAt(FileSystem& fs, int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = fs.pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset moves with the data: of 10 bytes for offset 100, a write of 6 leaves 4 for offset
    // 106.
    at += n;
  }
  return true;
}

}  // namespace orvo
