// Standard Base64 (RFC 4648, section 4): the + and / alphabet, padded with =.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

std::string base64Encode(std::string_view bytes);

// The bytes of padded Base64 text; nothing when it is not that (a character outside the
// alphabet, a length that is no multiple of four, padding other than at the end).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace orvo
