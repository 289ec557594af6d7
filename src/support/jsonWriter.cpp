#include "support/jsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/textEscape.h"

namespace orvo {

std::size_t formatJsonFloat(char* out, float v) {
  if (!std::isfinite(v)) return 0;

  // Whole numbers below 2^24 are exact, and no shorter digit string lies within half a unit
  // of them, so their decimal digits are the shortest form. Most readings are such numbers.
  if (std::fabs(v) < 16777216.0f && v == std::trunc(v)) {
    if (v == 0) {
      if (!std::signbit(v)) {
        *out = '0';
        return 1;
      }
      out[0] = '-', out[1] = '0';
      return 2;
    }
    return static_cast<std::size_t>(
        std::to_chars(out, out + kJsonFloatMax, static_cast<std::int32_t>(v)).ptr - out);
  }

  // Below 2^24 the integer part is exact, so to_chars' own shortest form is ours whenever
  // it comes out in plain notation.
  const float magnitude = std::fabs(v);
  if (magnitude >= 1e-6f && magnitude < 16777216.0f) {
    const char* const end = std::to_chars(out, out + kJsonFloatMax, v).ptr;
    if (std::find(static_cast<const char*>(out), end, 'e') == end) {
      return static_cast<std::size_t>(end - out);
    }
  }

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

void JsonWriter::grow(std::size_t n) {
  const std::size_t used = buf_.empty() ? 0 : written();
  buf_.resize(std::max(buf_.size() * 2, used + n));
  cur_ = buf_.data() + used;
  end_ = buf_.data() + buf_.size();
}

void JsonWriter::putEscaped(std::string_view s) {
  std::string escaped;
  appendQuoted(escaped, s, Escape::JsonHtmlSafe);
  put(escaped);
}

void JsonWriter::dynamicKey(std::string_view name) {
  separate();
  putText(name);
  put(":");
  needComma_ = false;
}

void JsonWriter::value(float v) {
  char* p = room(kJsonFloatMax + 1);
  if (needComma_) *p++ = ',';
  const std::size_t n = formatJsonFloat(p, v);
  cur_ = p + n;
  if (n == 0 && error_.empty()) {
    error_ = "json: unsupported value: ";
    error_ += std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf");
  }
  needComma_ = true;
}

}  // namespace orvo
