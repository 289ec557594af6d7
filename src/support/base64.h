// Standard Base64 (RFC 4648, section 4): the + and / alphabet, padded with =.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

std::string base64Encode(std::string_view bytes);

}  // namespace orvo
