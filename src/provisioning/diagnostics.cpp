/*
 * Builds one-line dumps of requests, headers and bodies with secrets withheld, and writes finished
 * lines to standard output or to a replacement sink. The writer masks nothing itself, so callers
 * pass bodies through withholdSecrets first.
 */
#include "provisioning/diagnostics.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "support/file.h"
#include "support/url.h"
#include "support/withhold.h"

namespace orvo {
namespace {

// Held both while a line is written and while the sink is replaced. It is not recursive, so a sink
// must not call writeDiagnosticLine or setDiagnosticSink.
std::mutex sinkMutex;
// Constructed on first use, so a line written during static initialization finds it ready.
DiagnosticSink& sink() {
  static DiagnosticSink instance;
  return instance;
}

}  // namespace

void writeDiagnosticLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(sinkMutex);
  if (sink()) {
    sink()(text);
  } else {
    (void)writeAll(STDOUT_FILENO, text);  // a line that cannot be written is lost
  }
}

void setDiagnosticSink(DiagnosticSink replacement) {
  std::lock_guard lock(sinkMutex);
  sink() = std::move(replacement);
}

std::string dumpRequest(const http::Request& request) {
  return request.method + " " + maskUrlPassword(request.url) + " " + dumpHeaders(request.headers);
}

std::string dumpHeaders(const http::Headers& headers) {
  std::string out = "{";
  for (const http::Header& header : headers) {
    // A size of 1 means only the opening brace is there, so the first header gets no comma.
    if (out.size() > 1) out += ", ";
    out += http::canonicalHeaderName(header.name);
    out += ": ";
    out += isCredentialHeader(header.name) ? std::string(kWithheld) : header.value;
  }
  out += '}';
  return out;
}

// The first byte that is not blank picks the reader: "{" or "[" means JSON, anything else, an
// empty body included, means form fields. The blanks are skipped only for this test; the body is
// handed on whole.
std::string withholdSecrets(std::string_view body) {
  const std::initializer_list<std::string_view> kSecretNames = {
      "appkey",        "app_key",  "applicationKey", "pac",    "access_token", "refresh_token",
      "client_secret", "password", "authorization",  "apikey", "api_key"};
  std::string_view rest = body;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                           rest.front() == '\n'))
    rest.remove_prefix(1);
  const bool json = !rest.empty() && (rest.front() == '{' || rest.front() == '[');
  return json ? withholdJsonMembers(body, kSecretNames) : withholdFormFields(body, kSecretNames);
}

}  // namespace orvo
