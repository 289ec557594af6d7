// Whole-file reads and complete writes, with the operating system's error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct FileRead {
  std::optional<std::string> content;
  std::string error;  // "open PATH: reason" or "read PATH: reason" when content is empty
};

FileRead readWholeFile(const std::string& path);

// Writes every byte, going on after short writes and interruptions. False, with errno set,
// when the descriptor fails.
bool writeAll(int fd, std::string_view data);

}  // namespace orvo
