// Whole-file reads with the operating system's error text.
#pragma once

#include <optional>
#include <string>

namespace orvo {

struct FileRead {
  std::optional<std::string> content;
  std::string error;  // "open PATH: reason" or "read PATH: reason" when content is empty
};

FileRead readWholeFile(const std::string& path);

}  // namespace orvo
