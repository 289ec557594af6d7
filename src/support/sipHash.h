// SipHash-2-4: a 64-bit hash under a 128-bit secret key, so that whoever does not know the key
// cannot choose inputs that collide.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvo {

using SipHashKey = std::array<std::uint8_t, 16>;

std::uint64_t sipHash24(const SipHashKey& key, std::string_view data);

}  // namespace orvo
