#include "platform/orvo.h"

#include <algorithm>

#include "support/textEscape.h"
#include "support/url.h"

namespace orvo {

namespace {

// Enough of a refusal's body to tell why, cut at a character boundary.
constexpr std::size_t kBodyStart = 200;

std::string bodyStart(std::string_view body) {
  if (body.size() <= kBodyStart) return std::string(body);
  std::size_t end = 0;
  while (end < kBodyStart) {
    const std::size_t length = std::max<std::size_t>(utf8SequenceLength(body, end), 1);
    if (end + length > kBodyStart) break;
    end += length;
  }
  return std::string(body.substr(0, end)) + "...";
}

bool misdirected(int code) {
  switch (code) {
    case 401:  // the login
    case 403:
    case 404:  // the address
    case 405:
    case 407:  // the login to a proxy
    case 410:
    case 421:
    case 426:  // the scheme
      return true;
    default:
      return code >= 300 && code < 400;
  }
}

}  // namespace

PlatformVerdict judgePlatformAnswer(const http::Result& answer) {
  using Kind = PlatformVerdict::Kind;
  if (!answer) return {Kind::NotNow, answer.error(), {}};
  const http::Response& response = answer.response();
  const int code = response.code;
  if (code >= 200 && code < 300) return {Kind::Taken, response.status, {}};
  if (code == 408 || code == 429 || code >= 500 || code < 200) {
    return {Kind::NotNow, response.status,
            http::findHeader(response.headers, "Retry-After").value_or("")};
  }
  if (misdirected(code)) {
    std::string detail = response.status;
    if (const auto location = http::findHeader(response.headers, "Location")) {
      detail += ", Location [" + maskUrlPassword(*location) + "]";
    }
    return {Kind::Misdirected, std::move(detail), {}};
  }
  std::string detail = response.status;
  if (!response.body.empty()) detail += ": " + bodyStart(response.body);
  return {Kind::Refused, std::move(detail), {}};
}

std::optional<std::string> parseGenericResult(std::string_view body, GenericResult& out) {
  return bindJson(parseJson(body), "GenericResultStruct", out, [](JsonReader& r, GenericResult& g) {
    r.raw("result", g.Result);
    r.integer("rc", g.Rc);
    r.text("rm", g.Rm);
    r.text("src", g.Src);
  });
}

std::optional<std::string> parsePaginationList(const Json& result, PaginationListResult& out) {
  return bindJson(JsonParse{result, {}}, "PaginationListResult", out,
                  [](JsonReader& r, PaginationListResult& p) {
                    r.raw("list", p.List);
                    r.integer("count", p.Count);
                    r.integer("limit", p.Limit);
                    r.integer("offset", p.Offset);
                  });
}

std::optional<std::string> parseWorkListResult(std::string_view body, WorkListResult& out) {
  JsonParse parsed = parseJson(body);
  if (!parsed.value) return parsed.error;
  JsonReader r(*parsed.value, "ResultStruct");
  if (const Json* result = r.find("result"); result != nullptr && !result->is_null()) {
    std::vector<DeviceRecord> devices;
    r.list("result", devices, bindDeviceRegister);
    out.Result = std::move(devices);
  }
  r.integer("rc", out.Rc);
  r.text("rm", out.Rm);
  r.text("src", out.Src);
  if (!r.ok()) return r.error();
  return std::nullopt;
}

}  // namespace orvo
