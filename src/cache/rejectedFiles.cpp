/*
 * Scans the rejected folder once by name and treats every failure to open it as an empty folder.
 */
#include "cache/rejectedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "cache/callbackCache.h"

namespace orvo {

std::size_t countRejectedFiles(const std::string& cacheDirectory) {
  const std::string folder = cacheDirectory + "/" + kRejectedFolder;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // For "a.json" this counts one: its record, ".a.json.reason", has another ending.
    if (std::string_view(entry->d_name).ends_with(".json")) ++files;
  }
  ::closedir(dir);
  return files;
}

}  // namespace orvo
