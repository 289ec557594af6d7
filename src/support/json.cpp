#include "support/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "support/text.h"

namespace orvo {
namespace {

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
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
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
      --depth;
    }
  }
  return deepest;
}

// The JSON library takes a NUL byte for the end of the text, so "7\0garbage" would read as 7.
// No JSON text holds a NUL byte (within strings it is written \u0000).
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string> tooDeep(std::string_view text) {
  if (nestingDepth(text) <= kMaxJsonDepth) return std::nullopt;
  return fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth);
}

}  // namespace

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
    std::istringstream in{std::string(text)};
    in >> value;
    return {std::move(value), {}};
  } catch (const Json::exception& e) {
    return {std::nullopt, e.what()};
  }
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

JsonReader::JsonReader(const Json& value, std::string_view what)
    : JsonReader(value, what, std::make_shared<std::vector<std::string>>()) {}

JsonReader::JsonReader(const Json& value, std::string_view what,
                       std::shared_ptr<std::vector<std::string>> errors)
    : what_(what), errors_(std::move(errors)) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    errors_->push_back(fmt::format("json: cannot unmarshal {} into {} of type object",
                                   jsonKindName(value), what_));
  }
}

const Json* JsonReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (const auto& [k, v] : object_->items()) {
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
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number()) {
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
  out = *v;
}

void JsonReader::rawList(std::string_view key, std::vector<Json>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return mismatch(key, *v, "array");
  out.assign(v->begin(), v->end());
}

std::string jsonPrettyPrint(std::string_view text) {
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
