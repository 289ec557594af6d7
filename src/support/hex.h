// Hexadecimal text to bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Two digits per byte (0-9, a-f, A-F), nothing else. On success fills out and returns
// nothing; otherwise returns an error text (odd length, or the first bad digit and where
// it is) and leaves out empty.
std::optional<std::string> decodeHex(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace orvo
