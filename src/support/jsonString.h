// JSON string literals as the platform and the log readers expect them.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// Appends s as a quoted JSON string: \" \\ \n \r \t \b \f, other control characters as
// \u00XX (lower-case hex), invalid UTF-8 as \ufffd. With escapeHtml, <, > and & become
// \u003c, \u003e, \u0026 and the separators U+2028 and U+2029 become \u2028 and \u2029.
void appendJsonString(std::string& out, std::string_view s, bool escapeHtml);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace orvo
