// A cache file's name as the road keeps it: the writer's names ("<19 digits>.json") as their
// number, eight bytes where the text takes sixty-four, and any other name (a file copied in by
// hand) as itself. Keys order as their names do, byte by byte.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

struct FileKey {
  std::uint64_t number = 0;
  std::string odd;  // the whole name when it is not the writer's; empty otherwise

  static FileKey of(std::string_view name);
  std::string name() const;
  bool operator==(const FileKey& other) const = default;
  std::strong_ordering operator<=>(const FileKey& other) const;
};

}  // namespace orvo
