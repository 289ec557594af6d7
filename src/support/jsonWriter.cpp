#include "support/jsonWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "support/jsonString.h"

namespace orvo {
namespace {

constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = isPlainJsonChar(static_cast<char>(c));
  return table;
}();

}  // namespace

std::size_t formatJsonFloat(char* out, float v) {
  if (!std::isfinite(v)) return 0;

  // Scientific form of to_chars without a precision gives the shortest round-trip digits;
  // it reads [-]d[.ddd]e(+|-)XX and is then laid out by hand.
  char sci[32];
  const char* const sciEnd =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[16];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;
  const bool negativeExponent = *p++ == '-';
  int exponent = 0;
  std::from_chars(p, sciEnd, exponent);
  if (negativeExponent) exponent = -exponent;

  const float magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f)) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (std::size_t i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = negativeExponent ? '-' : '+';
    o = std::to_chars(o, out + kJsonFloatMax, negativeExponent ? -exponent : exponent).ptr;
    return static_cast<std::size_t>(o - out);
  }

  // Plain notation: the decimal point goes after digit number exponent + 1. Within the
  // plain range that is at most 6 leading or 21 - 9 trailing zeros.
  const int point = exponent + 1;
  if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = point; i < 0; ++i) *o++ = '0';
    for (std::size_t i = 0; i < n; ++i) *o++ = digits[i];
  } else if (static_cast<std::size_t>(point) >= n) {
    for (std::size_t i = 0; i < n; ++i) *o++ = digits[i];
    for (std::size_t i = n; i < static_cast<std::size_t>(point); ++i) *o++ = '0';
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == static_cast<std::size_t>(point)) *o++ = '.';
      *o++ = digits[i];
    }
  }
  return static_cast<std::size_t>(o - out);
}

void JsonWriter::grow(std::size_t n) { buf_.resize(std::max(buf_.size() * 2, len_ + n)); }

void JsonWriter::putText(std::string_view s) {
  // Document texts are mostly plain ASCII labels: those are copied in one piece, anything
  // else goes through the escaping writer.
  for (const char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) {
      std::string escaped;
      appendJsonString(escaped, s, true);
      put(escaped);
      return;
    }
  }
  char* p = room(s.size() + 2);
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '"';
  len_ += s.size() + 2;
}

void JsonWriter::dynamicKey(std::string_view name) {
  separate();
  putText(name);
  put(':');
  needComma_ = false;
}

void JsonWriter::value(std::int64_t v) {
  separate();
  char* p = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
  needComma_ = true;
}

void JsonWriter::value(float v) {
  separate();
  const std::size_t n = formatJsonFloat(room(kJsonFloatMax), v);
  len_ += n;
  if (n == 0 && error_.empty()) {
    error_ = "json: unsupported value: ";
    error_ += std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf");
  }
  needComma_ = true;
}

void JsonWriter::value(std::string_view s) {
  separate();
  putText(s);
  needComma_ = true;
}

}  // namespace orvo
