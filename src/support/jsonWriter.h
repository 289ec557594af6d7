// A compact JSON writer: no blanks, keys in the order they are written, no knowledge of the
// documents it writes. The caller is responsible for a well-formed nesting of begin/end calls.
#pragma once

#include <array>
#include <charconv>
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

inline constexpr auto kPlainJsonChars = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = isPlainJsonChar(static_cast<char>(c));
  return table;
}();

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
  explicit JsonWriter(std::size_t reserve = 64) { grow(reserve); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(JsonKey name) {
    const std::string_view k = name.name();
    char* p = room(k.size() + 4);
    if (needComma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    cur_ = p;
    needComma_ = false;
  }
  // A key known only at run time, escaped like any text.
  void dynamicKey(std::string_view name);

  void value(std::int64_t v) {
    char* p = room(21);
    if (needComma_) *p++ = ',';
    // Ids, levels and most measurements have one or two digits.
    if (v >= 0 && v < 10) {
      *p++ = static_cast<char>('0' + v);
    } else if (v >= 10 && v < 100) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    } else {
      p = std::to_chars(p, p + 20, v).ptr;
    }
    cur_ = p;
    needComma_ = true;
  }
  void value(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }
  void value(float v);  // 32-bit: shortest form that reads back to the same float
  void value(std::string_view text) {
    separate();
    putText(text);
    needComma_ = true;
  }
  void value(const char* text) { value(std::string_view(text)); }
  void null() { scalar("null"); }

  // The first value that could not be written (NaN, an infinity) fails the whole text;
  // error() then names that value, and the text must not be used.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string_view text() const { return {buf_.data(), written()}; }
  std::string takeText() {
    buf_.resize(written());
    std::string out = std::move(buf_);
    buf_.clear();
    cur_ = end_ = nullptr;
    return out;
  }

 private:
  // The text is written through cur_ into buf_, whose whole size is room to write in;
  // std::string's own appends are not inlined and cost more than the writing itself.
  std::size_t written() const { return static_cast<std::size_t>(cur_ - buf_.data()); }
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void grow(std::size_t n);
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    cur_ = p + s.size();
  }
  void separate() {
    if (needComma_) put(",");
  }
  void scalar(std::string_view literal) {
    separate();
    put(literal);
    needComma_ = true;
  }
  void open(char bracket) {
    char* p = room(2);
    if (needComma_) *p++ = ',';
    *p++ = bracket;
    cur_ = p;
    needComma_ = false;
  }
  void close(char bracket) {
    *room(1) = bracket;
    ++cur_;
    needComma_ = true;
  }
  void putText(std::string_view s) {
    for (const char c : s) {
      if (!kPlainJsonChars[static_cast<unsigned char>(c)]) return putEscaped(s);
    }
    char* p = room(s.size() + 2);
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    cur_ = p;
  }
  void putEscaped(std::string_view s);

  std::string buf_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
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
