/*
 * Repeats read and write until the whole file or buffer is through, since one call may move fewer
 * bytes than asked.
 */
#include "support/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo {

FileRead readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, "open " + path + ": " + std::strerror(errno)};
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      // The text is built before close(), which may change errno.
      const std::string error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return {std::nullopt, error};
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(content), {}};
}

}  // namespace orvo

namespace orvo {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the unwritten tail is tried again.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace orvo
