#include "support/withhold.h"

#include <algorithm>

#include "support/json.h"
#include "support/text.h"

namespace orvo {
namespace {

bool namedBy(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](std::string_view k) { return equalFold(key, k); });
}

// Index just past the JSON string whose opening quote is at `open`, or the text's end.
std::size_t stringEnd(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

std::size_t skipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  return i;
}

// Index just past the value that begins at `start`: a string, a whole object or array, or a
// bare word up to the next delimiter; the text's end when it is cut off.
std::size_t valueEnd(std::string_view text, std::size_t start) {
  if (start >= text.size()) return start;
  if (text[start] == '"') return stringEnd(text, start);
  if (text[start] == '{' || text[start] == '[') {
    std::size_t depth = 0;
    std::size_t i = start;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = stringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  std::size_t i = start;
  while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos)
    ++i;
  return i;
}

// The key as the JSON reader sees it, escapes decoded; raw when it does not decode.
std::string keyText(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  // Appended rather than joined with operator+, whose inlined insert GCC 12 takes for an
  // overlapping copy at -O3 (a false -Wrestrict).
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  JsonParse parsed = parseJson(quoted);
  if (!parsed.value || !parsed.value->is_string()) return std::string(raw);
  return parsed.value->get<std::string>();
}

}  // namespace

bool isCredentialHeader(std::string_view name) {
  if (equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization") ||
      equalFold(name, "Cookie") || equalFold(name, "Set-Cookie")) {
    return true;
  }
  const std::string lower = asciiLower(name);
  for (std::string_view part : {"token", "secret", "password", "apikey", "api-key", "api_key"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string withholdJsonMembers(std::string_view text,
                                std::initializer_list<std::string_view> keys) {
  // Works on the text itself, so a valid document keeps every other token as it was (and
  // stays valid), and a cut-off one still loses its secrets. In valid JSON a string followed
  // by a colon is always a key.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const std::size_t keyEnd = stringEnd(text, i);
    const std::string_view raw = keyEnd - i >= 2 && text[keyEnd - 1] == '"'
                                     ? text.substr(i + 1, keyEnd - i - 2)
                                     : text.substr(i + 1);
    out += text.substr(i, keyEnd - i);
    i = keyEnd;
    const std::size_t colon = skipBlanks(text, i);
    if (colon >= text.size() || text[colon] != ':' || !namedBy(keyText(raw), keys)) continue;
    const std::size_t valueStart = skipBlanks(text, colon + 1);
    out += text.substr(i, valueStart - i);
    out += '"';
    out += kWithheld;
    out += '"';
    i = valueEnd(text, valueStart);
  }
  return out;
}

std::string withholdFormFields(std::string_view text,
                               std::initializer_list<std::string_view> keys) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(start, end - start);
    const std::size_t eq = field.find('=');
    if (eq != std::string_view::npos && namedBy(field.substr(0, eq), keys)) {
      out += field.substr(0, eq + 1);
      out += kWithheld;
    } else {
      out += field;
    }
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

SecretMask::SecretMask(const std::vector<std::string>& values) {
  for (const std::string& value : values) add(value);
}

SecretMask SecretMask::with(std::string_view value) const {
  SecretMask copy = *this;
  copy.add(value);
  return copy;
}

void SecretMask::add(std::string_view value) {
  if (value.size() < kShortestMaskedSecret) return;
  std::string lower = asciiLower(value);
  if (std::find(values_.begin(), values_.end(), lower) != values_.end()) return;
  // The longest first, so that a secret that holds another is withheld whole.
  const auto at = std::find_if(values_.begin(), values_.end(),
                               [&](const std::string& v) { return v.size() < lower.size(); });
  values_.insert(at, std::move(lower));
}

std::string SecretMask::apply(std::string_view text) const {
  const std::string lower = asciiLower(text);
  if (std::none_of(values_.begin(), values_.end(),
                   [&](const std::string& v) { return lower.find(v) != std::string::npos; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto found = std::find_if(values_.begin(), values_.end(), [&](const std::string& v) {
      return lower.compare(i, v.size(), v) == 0;
    });
    if (found == values_.end()) {
      out += text[i++];
      continue;
    }
    out += kWithheld;
    i += found->size();
  }
  return out;
}

}  // namespace orvo
