/*
 * Turns a cache file's name into a compact key and back, and orders the keys. A name split by `of`
 * comes back unchanged from `name()`.
 */
#include "delivery/fileKey.h"

#include <fmt/format.h>

namespace orvo {
namespace {

constexpr std::size_t kDigits = 19;
constexpr std::string_view kExtension = ".json";

}  // namespace

FileKey FileKey::of(std::string_view name) {
  FileKey key;
  if (name.size() == kDigits + kExtension.size() && name.ends_with(kExtension)) {
    std::uint64_t number = 0;
    bool digits = true;
    for (std::size_t i = 0; i < kDigits && digits; ++i) {
      digits = name[i] >= '0' && name[i] <= '9';
      // A character that is no digit spoils the number, but `digits` is then false and the name is
      // kept whole.
      number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    // Nineteen digits always fit: the largest is below 2^64.
    if (digits) {
      key.number = number;
      return key;
    }
  }
  key.odd = std::string(name);
  return key;
}

std::string FileKey::name() const {
  if (!odd.empty()) return odd;
  return fmt::format("{:019}{}", number, kExtension);
}

std::strong_ordering FileKey::operator<=>(const FileKey& other) const {
  // Padded to nineteen digits, 9 still sorts before 10, so two numbers compare without building
  // their text.
  if (odd.empty() && other.odd.empty()) return number <=> other.number;
  const int c = name().compare(other.name());
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

}  // namespace orvo
