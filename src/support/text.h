// ASCII text helpers shared by every layer: letter case for keys, header names and options.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// ASCII letters compared without regard to case, as keys, header names and schemes are.
bool equalFold(std::string_view a, std::string_view b);

// The text with ASCII capitals made small; other bytes unchanged.
std::string asciiLower(std::string_view text);

}  // namespace orvo
