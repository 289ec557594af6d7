// Lenient reading of JSON documents into records, and the debug re-indenter.
//
// Reading rules: keys match fields without regard to letter case (an exact match wins);
// unknown keys are ignored; a missing key or null leaves the field as it is; a value of the
// wrong JSON type leaves that one field as it is and the read reports a failure, while the
// other fields are still filled in; integers come only from integer literals that fit.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

using Json = nlohmann::ordered_json;

struct JsonParse {
  std::optional<Json> value;
  std::string error;  // set when value is empty
};

// Arrays and objects nested deeper than this are refused before parsing: the parsed value is
// copied and destroyed by recursion, and text from a peer must not be able to exhaust the
// stack. No document of the service comes near it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The whole text must be one JSON value (surrounding white space allowed).
JsonParse parseJson(std::string_view text);

// The first JSON value of the text; whatever follows it is not looked at, as a stream
// decoder reads one value from a request body.
JsonParse parseFirstJson(std::string_view text);

// The first JSON value of a text that someone else's template filled in, read as such texts are
// written rather than refused: within strings (keys included), bytes that are no UTF-8 and
// lone surrogate escapes read as U+FFFD, and control characters as themselves. Nesting may be
// of any depth: of an object or array, only the members of the outermost are kept, and a member
// that is an object or array is kept empty (its kind is all a record's binder looks at). Nothing
// is recursive, so no text can exhaust the stack. Whatever follows the value is not looked at.
JsonParse parseFirstJsonLeniently(std::string_view text);

// Whether the text holds U+FFFD, the replacement character: a string that was mended reads so.
bool holdsReplacementCharacter(std::string_view text);

// Binds the members of one JSON object to fields. Nested readers made with `nested` report
// their failures to the same place, so a record's read fails when any part of it fails.
class JsonReader {
 public:
  // `what` names the record in error texts.
  JsonReader(const Json& value, std::string_view what);

  void text(std::string_view key, std::string& out);
  void integer(std::string_view key, std::int64_t& out);
  void number(std::string_view key, double& out);
  void boolean(std::string_view key, bool& out);
  void optionalText(std::string_view key, std::optional<std::string>& out);
  void optionalBoolean(std::string_view key, std::optional<bool>& out);
  // Any JSON value kept undecoded; null or absent leaves it empty.
  void raw(std::string_view key, std::optional<Json>& out);
  // A list of JSON values of any kind.
  void rawList(std::string_view key, std::vector<Json>& out);

  // A nested object, bound by bind(JsonReader&, T&).
  template <typename T, typename Bind>
  void object(std::string_view key, T& out, Bind bind) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    JsonReader inner(*v, key, errors_);
    bind(inner, out);
  }

  // A list of objects, each bound by bind(JsonReader&, T&). An element of the wrong kind
  // stays a default value and fails the read.
  template <typename T, typename Bind>
  void list(std::string_view key, std::vector<T>& out, Bind bind) {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return mismatch(key, *v, "array");
    out.clear();
    for (const Json& element : *v) {
      T item{};
      JsonReader inner(element, key, errors_);
      bind(inner, item);
      out.push_back(std::move(item));
    }
  }

  // Binds a whole document or list element of type T.
  bool ok() const { return errors_->empty(); }
  // The first failure, empty when none.
  std::string error() const { return errors_->empty() ? std::string() : errors_->front(); }

  // The member for key: the last exact match, else the last case-insensitive match.
  const Json* find(std::string_view key) const;

 private:
  JsonReader(const Json& value, std::string_view what,
             std::shared_ptr<std::vector<std::string>> errors);
  void mismatch(std::string_view key, const Json& value, std::string_view wanted);

  const Json* object_ = nullptr;
  std::string what_;
  std::shared_ptr<std::vector<std::string>> errors_;
};

// Binds a JSON value to a record with bind(JsonReader&, T&). Returns the first failure, or
// nothing; the fields that did read are filled in either way.
template <typename T, typename Bind>
std::optional<std::string> bindJson(const JsonParse& parsed, std::string_view what, T& out,
                                    Bind bind) {
  if (!parsed.value) return parsed.error;
  JsonReader reader(*parsed.value, what);
  bind(reader, out);
  if (!reader.ok()) return reader.error();
  return std::nullopt;
}

// JSON kind names as error texts use them: "string", "number", "object", ...
std::string_view jsonKindName(const Json& value);

// Re-indents valid JSON text: one member or element per line, a tab per nesting level, a
// blank after each colon, {} and [] kept; tokens are copied unchanged. Anything that is not
// valid JSON comes back as it is.
std::string jsonPrettyPrint(std::string_view text);

}  // namespace orvo
