// Raw request bytes through the server's request parser into the callback routes' routing and
// authorisation decision: the data and event routes are taken only with the right bearer
// token, the ping route only at its path, and nothing crashes.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "sigfox/callbackServer.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  const auto request = orvo::http::parseServerRequest(
      std::string_view(reinterpret_cast<const char*>(data), size), orvo::kMaxCallbackBody);
  if (!request) return 0;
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
