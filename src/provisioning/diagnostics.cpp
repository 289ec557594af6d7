#include "provisioning/diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/deviceRegister.h"
#include "service/configuration.h"
#include "support/base64.h"
#include "support/json.h"
#include "support/url.h"

namespace orvo {
namespace {

std::mutex sinkMutex;
DiagnosticSink& sink() {
  static DiagnosticSink instance;
  return instance;
}

void writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a line that cannot be written is lost; the work goes on
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool isCredentialHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization");
}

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
  JsonParse parsed = parseJson("\"" + std::string(raw) + "\"");
  if (!parsed.value || !parsed.value->is_string()) return std::string(raw);
  return parsed.value->get<std::string>();
}

std::vector<std::string> configuredSecrets() {
  const Configuration& c = ConfigFile;
  std::vector<std::string> secrets{c.OrvoPassword, c.SigfoxPassword, c.ComsolThingParkSecret,
                                   c.FastnetAPIKey, c.CallbackToken};
  // The Basic values carry the passwords in encoded form.
  if (!c.OrvoPassword.empty())
    secrets.push_back(base64Encode(c.OrvoUsername + ":" + c.OrvoPassword));
  if (!c.SigfoxPassword.empty())
    secrets.push_back(base64Encode(c.SigfoxUsername + ":" + c.SigfoxPassword));
  return secrets;
}

std::string joinHeaders(const http::Headers& headers,
                        std::initializer_list<std::string_view> extra) {
  std::string out = "{";
  for (const http::Header& header : headers) {
    if (out.size() > 1) out += ", ";
    out += http::canonicalHeaderName(header.name);
    out += ": ";
    out += isCredentialHeader(header.name) ? std::string(kWithheld) : header.value;
  }
  out += '}';
  return withholdSecrets(out, extra);
}

}  // namespace

void writeDiagnosticLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(sinkMutex);
  if (sink()) {
    sink()(text);
  } else {
    writeAll(STDOUT_FILENO, text);
  }
}

void setDiagnosticSink(DiagnosticSink replacement) {
  std::lock_guard lock(sinkMutex);
  sink() = std::move(replacement);
}

std::string dumpRequest(const http::Request& request,
                        std::initializer_list<std::string_view> extra) {
  return withholdSecrets(request.method + " " + maskUrlPassword(request.url) + " ", extra) +
         joinHeaders(request.headers, extra);
}

std::string dumpHeaders(const http::Headers& headers,
                        std::initializer_list<std::string_view> extra) {
  return joinHeaders(headers, extra);
}

std::string withholdSecrets(std::string_view text, std::initializer_list<std::string_view> extra) {
  std::vector<std::string> secrets = configuredSecrets();
  secrets.insert(secrets.end(), extra.begin(), extra.end());
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // Longest first, so a secret that contains another is withheld whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      replaced.append(out, from, at - from);
      replaced += kWithheld;
      from = at + secret.size();
    }
    if (from == 0) continue;
    replaced.append(out, from);
    out = std::move(replaced);
  }
  return out;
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

}  // namespace orvo
