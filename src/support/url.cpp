#include "support/url.h"

namespace orvo {

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string escapeUnreservedOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  if (segment == "." || segment == "..") {
    std::string out;
    for (char c : segment) appendEscaped(out, c);
    return out;
  }
  return escapeUnreservedOnly(segment);
}

std::string escapeQueryValue(std::string_view value) { return escapeUnreservedOnly(value); }

std::string maskUrlPassword(std::string_view text) {
  const std::size_t schemeEnd = text.find("://");
  const std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "xxxxx";
  out += text.substr(at);
  return out;
}

}  // namespace orvo
