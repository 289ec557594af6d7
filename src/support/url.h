// Building and quoting URLs: percent-encoding of values placed into a URL, and hiding the
// password of a URL before it is shown anywhere.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// One path segment: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) becomes %XX, so
// "/" and "?" cannot split or end the path. The segments "." and ".." are encoded whole, so
// they cannot climb the path either. A hexadecimal identifier comes back unchanged.
std::string escapePathSegment(std::string_view segment);

// One query value: every byte but the unreserved ones becomes %XX (a blank is %20, "+" is
// %2B), so the value reads back the same whether the peer decodes "+" as a blank or not.
std::string escapeQueryValue(std::string_view value);

// The text with the password of its user information replaced by "xxxxx":
// "http://user:secret@host" -> "http://user:xxxxx@host". Works on text that does not parse as
// a URL: everything between the first ":" of the authority and its last "@" is taken for the
// password, so a malformed address hides too much rather than too little.
std::string maskUrlPassword(std::string_view text);

}  // namespace orvo
