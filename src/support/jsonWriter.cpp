#include "support/jsonWriter.h"

#include <charconv>
#include <cmath>

#include "support/jsonString.h"

namespace orvo {

bool appendJsonFloat(std::string& out, float v) {
  if (!std::isfinite(v)) return false;

  // Scientific form of to_chars without a precision gives the shortest round-trip digits;
  // it reads [-]d[.ddd]e(+|-)XX and is then laid out by hand.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::size_t pos = 0;
  const bool negative = sci[0] == '-';
  if (negative) ++pos;
  const std::size_t ePos = sci.find('e');
  char digits[16];
  std::size_t n = 0;
  for (std::size_t i = pos; i < ePos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);

  if (negative) out.push_back('-');
  const float magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f)) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return true;
  }

  // Plain notation: the decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
  return true;
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name, true);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::value(std::int64_t v) {
  separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  needComma_ = true;
}

void JsonWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::value(float v) {
  separate();
  if (!appendJsonFloat(out_, v) && error_.empty()) {
    error_ = "json: unsupported value: ";
    error_ += std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "+Inf");
  }
  needComma_ = true;
}

void JsonWriter::value(std::string_view text) {
  separate();
  appendJsonString(out_, text, true);
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

}  // namespace orvo
