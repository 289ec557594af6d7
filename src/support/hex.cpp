/*
 * Decodes hexadecimal text in two passes: the first only checks, so the second can convert pairs
 * without looking for errors, and out stays empty on failure.
 */
#include "support/hex.h"

#include <fmt/format.h>

namespace orvo {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and its hexadecimal form wrong.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", u);
}

}  // namespace

std::optional<std::string> decodeHex(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  // Bad digits are looked for first so that "zz1" names the digit, not the length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digitValue(text[i]) < 0) {
      return fmt::format("invalid hexadecimal digit {} at position {}", describe(text[i]), i);
    }
  }
  if (text.size() % 2 != 0) {
    return fmt::format("odd length hexadecimal text ({} digits)", text.size());
  }
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(digitValue(text[i]) * 16 + digitValue(text[i + 1])));
  }
  return std::nullopt;
}

}  // namespace orvo
