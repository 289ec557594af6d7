/*
 * Turns JSON text into values, reads typed fields out of them and lays JSON out for people to
 * read. Two of the parsers measure bracket nesting before they build anything; the lenient one
 * first mends the bytes inside strings, then streams the text into a builder that keeps just the
 * outermost level. Parse failures come back as an error text beside an empty value. A field reader
 * looks names up in one object and adds each type mismatch to an error list that several readers
 * can share, so reading goes on past a bad field.
 */
#include "support/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "support/text.h"
#include "support/textEscape.h"

namespace orvo {
namespace {

// Starts a new line with one tab per level. A negative depth counts as 0, since the cast to size_t
// would make it a huge count.
void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(std::max(depth, 0)), '\t');
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace {

// The deepest nesting of brackets outside strings, counted without parsing; stops counting
// past the limit.
std::size_t nestingDepth(std::string_view text) {
  // Both kinds of bracket share one counter and are not matched against each other: "[[1],{}]"
  // gives 2. Whether they pair up is left to the parser.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and let brackets
        // inside it be counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxJsonDepth) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter.
      --depth;
    }
  }
  return deepest;
}

// The JSON library takes a NUL byte for the end of the text, so "7\0garbage" would read as 7.
// No JSON text holds a NUL byte (within strings it is written \u0000).
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Returns the error text for a text nested too deeply, or nothing if it may be parsed. Callers ask
// before parsing, so such a text never becomes a Json value.
std::optional<std::string> tooDeep(std::string_view text) {
  if (nestingDepth(text) <= kMaxJsonDepth) return std::nullopt;
  return fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth);
}

}  // namespace

// The whole text must be one value: "1 2" is an error here, while parseFirstJson takes the 1.
JsonParse parseJson(std::string_view text) {
  if (holdsNul(text)) return {std::nullopt, "json: NUL byte in the text"};
  if (auto error = tooDeep(text)) return {std::nullopt, *error};
  try {
    return {Json::parse(text.begin(), text.end()), {}};
  } catch (const Json::exception& e) {
    return {std::nullopt, e.what()};
  }
}

JsonParse parseFirstJson(std::string_view text) {
  if (auto error = tooDeep(text)) return {std::nullopt, *error};
  try {
    Json value;
    // Extraction from a stream stops after the first complete value, so what follows it is not
    // parsed. The nesting check above has still counted brackets over the whole text.
    std::istringstream in{std::string(text)};
    in >> value;
    return {std::move(value), {}};
  } catch (const Json::exception& e) {
    return {std::nullopt, e.what()};
  }
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The value of four hexadecimal digits at `at`, or nothing.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  // Too few characters left is the same answer as a bad digit, so callers need no bounds check of
  // their own.
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    // Each digit moves the earlier ones up four bits: "00e9" goes 0, 0, 0xe, 0xe9.
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// The text with its strings made such that a strict reader takes them: each byte that is no
// UTF-8 becomes U+FFFD, a surrogate escape without its other half \ufffd, a control character
// its \u escape. Everything outside strings, and every other escape, is left for the reader to
// judge.
std::string mendStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Plain char may be signed; without this cast bytes from 0x80 up could be negative and pass
    // for control characters below.
    const auto u = static_cast<unsigned char>(c);
    if (!inString) {
      inString = c == '"';
      out += c;
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u' && hex4(text, i + 2)) {
      const unsigned unit = *hex4(text, i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 8 <= text.size() &&
          text.substr(i + 6, 2) == "\\u") {
        const auto low = hex4(text, i + 8);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 11;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\ufffd";
      } else {
        out.append(text.substr(i, 6));
      }
      // Five, not six, because the loop's own ++i takes the last character of the escape.
      i += 5;
    } else if (c == '\\' && i + 1 < text.size()) {
      out += c;
      out += text[++i];
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else if (u < 0x80) {
      out += c;
    } else if (const std::size_t length = utf8SequenceLength(text, i)) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      // Only one byte is consumed, so each bad byte in a row gets its own replacement character.
      out += kReplacement;
    }
  }
  return out;
}

// Builds the outermost value only: its members (or, of an array, nothing), each nested object or
// array as an empty one. The parser itself keeps a flag per level, not a stack frame.
class OutermostValue {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return put(Json(nullptr)); }
  bool start_object(std::size_t) {
    // Stored before depth_ rises, so the empty object lands in its parent under the current key,
    // or becomes the root at depth 0.
    put(Json::object());
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    put(Json::array());
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(string_t& key) {
    // Deeper keys are not kept, because put() drops the values that belong to them.
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // A value at the current depth: the whole value, or a member of the outermost object (the
  // last of a name wins, as when the whole document is read).
  bool put(Json value) {
    if (depth_ == 0) {
      // Depth 0 is reached once, by the outermost value, as the parse ends with it.
      root_ = std::move(value);
    } else if (depth_ == 1 && root_.is_object()) {
      root_[key_] = std::move(value);
    }
    return true;
  }

  std::size_t depth_ = 0;
  Json root_;
  std::string key_;
  std::string error_;
};

}  // namespace

JsonParse parseFirstJsonLeniently(std::string_view text) {
  const std::string mended = mendStrings(text);
  OutermostValue builder;
  // The final false lets text follow the first value. On failure the partly built root is
  // discarded and only the error is returned.
  if (!Json::sax_parse(mended.begin(), mended.end(), &builder, Json::input_format_t::json, false)) {
    return {std::nullopt, builder.error()};
  }
  return {builder.take(), {}};
}

bool holdsReplacementCharacter(std::string_view text) {
  return text.find(kReplacement) != std::string_view::npos;
}

std::string_view jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Starts a fresh error list; the other constructor joins an existing one, so that several readers
// report into the same place.
JsonReader::JsonReader(const Json& value, std::string_view what)
    : JsonReader(value, what, std::make_shared<std::vector<std::string>>()) {}

JsonReader::JsonReader(const Json& value, std::string_view what,
                       std::shared_ptr<std::vector<std::string>> errors)
    : what_(what), errors_(std::move(errors)) {
  if (value.is_object()) {
    // Only a pointer is kept, so the value must outlive the reader. A null value records no error,
    // unlike any other value that is not an object.
    object_ = &value;
  } else if (!value.is_null()) {
    errors_->push_back(fmt::format("json: cannot unmarshal {} into {} of type object",
                                   jsonKindName(value), what_));
  }
}

// An exact name beats one that differs only in case, wherever they stand: with "Name" and "name"
// both present, asking for "name" gets the second. Among several inexact matches the last stored
// wins.
const Json* JsonReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  // The members as stored (object_ is always an object), without items()'s proxies, which make
  // a key text for every member they pass.
  for (const auto& [k, v] : object_->get_ref<const Json::object_t&>()) {
    if (k == key) {
      exact = &v;
    } else if (equalFold(k, key)) {
      folded = &v;
    }
  }
  return exact != nullptr ? exact : folded;
}

void JsonReader::mismatch(std::string_view key, const Json& value, std::string_view wanted) {
  errors_->push_back(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                 jsonKindName(value), what_, key, wanted));
}

// An absent or null member leaves `out` as it was, so a default set by the caller stands. A wrong
// type does too, but is recorded. The other typed getters follow the same pattern.
void JsonReader::text(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void JsonReader::optionalText(std::string_view key, std::optional<std::string>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void JsonReader::integer(std::string_view key, std::int64_t& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // 5 as unsigned and -5 as signed, so both branches are needed.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number()) {
    // Reached by fractions, by floats such as 1.0 even though they are whole, and by integers
    // above 9223372036854775807. The message quotes the number, since its kind alone would not
    // explain the refusal.
    errors_->push_back(fmt::format(
        "json: cannot unmarshal number {} into field {}.{} of type int64", v->dump(), what_, key));
  } else {
    mismatch(key, *v, "int64");
  }
}

void JsonReader::number(std::string_view key, double& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return mismatch(key, *v, "float64");
  // Integers are accepted too, and are rounded to the nearest double beyond 2^53.
  out = v->get<double>();
}

void JsonReader::boolean(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void JsonReader::optionalBoolean(std::string_view key, std::optional<bool>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  out = v->get<bool>();
}

void JsonReader::raw(std::string_view key, std::optional<Json>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  // Copies the member whatever its kind, so this getter never reports a mismatch.
  out = *v;
}

void JsonReader::rawList(std::string_view key, std::vector<Json>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return mismatch(key, *v, "array");
  // Replaces what the list held. The elements may be of any kind, null included.
  out.assign(v->begin(), v->end());
}

std::string jsonPrettyPrint(std::string_view text) {
  // Text that is not valid JSON comes back unchanged. The loop below relies on this check:
  // brackets balance and strings are closed, so it does no checking of its own.
  if (holdsNul(text) || !Json::accept(text.begin(), text.end())) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  std::size_t i = 0;
  auto nextToken = [&](std::size_t from) {
    while (from < text.size() && isSpace(text[from])) ++from;
    return from;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const std::size_t next = nextToken(i + 1);
        const char close = c == '{' ? '}' : ']';
        // An empty object or array stays on one line, even if written with space inside: "{ }"
        // becomes "{}".
        if (next < text.size() && text[next] == close) {
          out += c;
          out += close;
          i = next + 1;
          continue;
        }
        out += c;
        indent(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // The depth drops first, so the closing bracket lines up with the line that opened it.
        indent(out, --depth);
        out += c;
        break;
      case ',':
        out += ',';
        indent(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        // Strings are copied whole, so commas, colons and spaces in them are not taken for layout.
        // A backslash skips two characters, which keeps \" from ending the string.
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        out.append(text.substr(i, end + 1 - i));
        i = end + 1;
        continue;
      }
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace orvo
