// A compact JSON writer: no blanks, keys in the order they are written, no knowledge of the
// documents it writes. The caller is responsible for a well-formed nesting of begin/end calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvo {

// Characters that a JSON string, in the HTML-safe form, holds as they are.
constexpr bool isPlainJsonChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A key written in the source. The compiler checks that it needs no escaping, so writing it
// is a plain copy.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&name)[N])  // NOLINT: implicit, so that key("id") reads well
      : name_(name, N - 1) {
    for (const char c : name_) {
      if (!isPlainJsonChar(c)) throw "a JSON key literal must not need escaping";
    }
  }
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 0) { buf_.resize(reserve); }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(JsonKey name) {
    char* p = room(name.name().size() + 4);
    if (needComma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.name().data(), name.name().size());
    p += name.name().size();
    *p++ = '"';
    *p++ = ':';
    len_ = static_cast<std::size_t>(p - buf_.data());
    needComma_ = false;
  }
  // A key known only at run time, escaped like any text.
  void dynamicKey(std::string_view name);

  void value(std::int64_t v);
  void value(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  void value(float v);  // 32-bit: shortest form that reads back to the same float
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void null() { scalar("null"); }

  // The first value that could not be written (NaN, an infinity) fails the whole text;
  // error() then names that value, and the text must not be used.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string_view text() const { return {buf_.data(), len_}; }
  std::string takeText() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // The text is built through a raw pointer into buf_, whose size is the room available;
  // len_ is the part written. std::string's own appends are not inlined and cost more than
  // the writing itself.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) { *room(1) = c, ++len_; }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void separate() {
    if (needComma_) put(',');
  }
  void scalar(std::string_view literal) {
    separate();
    put(literal);
    needComma_ = true;
  }
  void open(char bracket) {
    separate();
    put(bracket);
    needComma_ = false;
  }
  void close(char bracket) {
    put(bracket);
    needComma_ = true;
  }
  void putText(std::string_view s);

  std::string buf_;
  std::size_t len_ = 0;
  std::string error_;
  bool needComma_ = false;
};

// The shortest decimal form of a finite 32-bit float that reads back to the same value:
// plain notation, exponent form (1e-7, 1e+21) only below 1e-6 or from 1e21 in magnitude.
// Writes at most kJsonFloatMax characters to out and returns how many; 0 for NaN and
// infinities, which JSON cannot hold.
inline constexpr std::size_t kJsonFloatMax = 32;
std::size_t formatJsonFloat(char* out, float v);

}  // namespace orvo
