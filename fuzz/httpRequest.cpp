// Raw request bytes through the server's request parser into the callback routes' routing and
// authorisation decision: a request is either taken whole or refused, never both; one taken has
// a body length that is sure (no Transfer-Encoding but "chunked", never beside Content-Length);
// the data and event routes are taken only with the right bearer token, the ping route only at
// its path; and nothing crashes.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "sigfox/callbackServer.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  const orvo::http::ParsedRequest parsed = orvo::http::parseServerRequest(
      std::string_view(reinterpret_cast<const char*>(data), size), orvo::kMaxCallbackBody);
  if (parsed.request && parsed.refusal != 0) orvo::fuzz::broken("taken and refused at once");
  if (parsed.refusal != 0 && parsed.refusal != 400 && parsed.refusal != 413 &&
      parsed.refusal != 431 && parsed.refusal != 501) {
    orvo::fuzz::broken("refused with an unexpected status");
  }
  const auto& request = parsed.request;
  if (!request) return 0;
  std::size_t codings = 0;
  for (const auto& header : request->headers) {
    if (!orvo::equalFold(header.name, "Transfer-Encoding")) continue;
    ++codings;
    const std::size_t first = header.value.find_first_not_of(" \t");
    const std::size_t last = header.value.find_last_not_of(" \t");
    if (first == std::string::npos ||
        !orvo::equalFold(header.value.substr(first, last + 1 - first), "chunked")) {
      orvo::fuzz::broken("a body of unsure length taken", header.value);
    }
  }
  if (codings > 1 || (codings == 1 && orvo::http::findHeader(request->headers, "Content-Length"))) {
    orvo::fuzz::broken("a body of unsure length taken");
  }
  for (const std::string token : {"", "s3cret"}) {
    orvo::CallbackServerSettings settings;
    settings.eventRoute = "/sigfox";
    settings.dataRoute = "/sigfox/data";
    settings.token = token;
    const orvo::CallbackRoute route = orvo::routeCallback(*request, settings);
    const std::string_view path = request->path();
    if ((route == orvo::CallbackRoute::Ping) != (path == "/sigfox/ping")) {
      orvo::fuzz::broken("the ping route is its path", path);
    }
    if (route == orvo::CallbackRoute::Data || route == orvo::CallbackRoute::Event) {
      if (path != "/sigfox/data" && path != "/sigfox") {
        orvo::fuzz::broken("the data and event routes are their paths", path);
      }
      const auto authorization = orvo::http::findHeader(request->headers, "Authorization");
      if (!token.empty() && (!authorization || authorization->size() != 7 + token.size() ||
                             !orvo::equalFold(authorization->substr(0, 7), "Bearer ") ||
                             authorization->substr(7) != token)) {
        orvo::fuzz::broken("the data and event routes need the bearer token");
      }
    }
  }
  return 0;
}
