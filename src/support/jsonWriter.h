// A compact JSON writer: no blanks, keys in the order they are written, no knowledge of the
// documents it writes. The caller is responsible for a well-formed nesting of begin/end calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void value(std::int64_t v);
  void value(bool v);
  void value(float v);  // 32-bit: shortest form that reads back to the same float
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void null();

  // The first value that could not be written (NaN, an infinity) fails the whole text;
  // error() then names that value, and text() must not be used.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string takeText() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::string error_;
  bool needComma_ = false;
};

// Appends the shortest decimal form of a finite 32-bit float that reads back to the same
// value: plain notation, exponent form (1e-7, 1e+21) only below 1e-6 or from 1e21 in
// magnitude. Returns false, appending nothing, for NaN and infinities.
bool appendJsonFloat(std::string& out, float v);

}  // namespace orvo
