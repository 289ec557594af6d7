#include "platform/platformAnswer.h"

#include <algorithm>

#include "platform/devicePage.h"
#include "platform/orvo.h"
#include "support/json.h"
#include "support/textEscape.h"
#include "support/url.h"

namespace orvo {
namespace {

using Verdict = PlatformAnswer::Verdict;

// Enough of a refusal's body to tell why, cut at a character boundary.
constexpr std::size_t kBodyStart = 200;

std::string startOf(std::string_view body) {
  if (body.size() <= kBodyStart) return std::string(body);
  std::size_t end = 0;
  while (end < kBodyStart) {
    const std::size_t length = std::max<std::size_t>(utf8SequenceLength(body, end), 1);
    if (end + length > kBodyStart) break;
    end += length;
  }
  return std::string(body.substr(0, end)) + "...";
}

// Statuses that say a request went to the wrong place, or in wrongly: about the one device when
// the platform itself says so in its envelope, about the service otherwise.
bool aboutTheDeviceOrTheService(int code) {
  switch (code) {
    case 401:
    case 403:
    case 404:
    case 405:
    case 410:
      return true;
    default:
      return code >= 300 && code < 400;
  }
}

// Only ever about the service: a proxy's login, a connection to the wrong host, the scheme.
bool aboutTheService(int code) { return code == 407 || code == 421 || code == 426; }

// The lookup's answer is the platform's envelope with a list, and the list is empty.
bool listsNoDevice(std::string_view body) {
  GenericResult envelope;
  if (parseGenericResult(body, envelope) || !envelope.Result) return false;
  PaginationListResult page;
  if (parsePaginationList(*envelope.Result, page) || !page.List) return false;
  return page.List->is_array() && page.List->empty();
}

}  // namespace

bool isPlatformEnvelope(std::string_view body) {
  const JsonParse parsed = parseJson(body);
  if (!parsed.value || !parsed.value->is_object()) return false;
  const JsonReader r(*parsed.value, "GenericResultStruct");
  return r.find("rc") != nullptr || r.find("rm") != nullptr || r.find("result") != nullptr ||
         r.find("src") != nullptr;
}

PlatformAnswer interruptedAnswer() {
  PlatformAnswer answer;
  answer.verdict = Verdict::Interrupted;
  answer.detail = "not sent: the service is stopping";
  return answer;
}

PlatformAnswer withheldAnswer() {
  PlatformAnswer answer;
  answer.verdict = Verdict::Withheld;
  answer.detail = "not sent: the platform breaker is open";
  return answer;
}

PlatformAnswer readPlatformAnswer(const http::Result& result, PlatformRequest request,
                                  std::chrono::system_clock::time_point now, const Log& lookupLog) {
  PlatformAnswer answer;
  answer.request = request;
  if (!result) {
    if (request == PlatformRequest::Lookup) {
      lookupLog.error("Could not request devices from Orvo. [{}]", result.error());
    }
    answer.verdict = Verdict::NotNow;
    answer.detail = result.error();
    return answer;
  }
  const http::Response& response = result.response();
  const int code = response.code;
  answer.status = code;
  answer.detail = response.status;
  answer.latency = response.peerTime;
  if (code >= 200 && code < 300) {
    answer.verdict = Verdict::Taken;
    if (request != PlatformRequest::Lookup) return answer;
    // A list that does not read is no word that the device does not exist: tried again.
    const auto page = readDevicePage(result, lookupLog);
    if (page && page->devices.empty() && page->ok()) {
      answer.verdict = Verdict::DeviceUnknown;
    } else if (!page || page->devices.empty()) {
      if (page) lookupLog.error("Could not parse Orvo body. [{}]", page->error);
      answer.verdict = Verdict::NotNow;
      answer.detail = "the answer to the lookup could not be read";
    }
    return answer;
  }
  // A failing status says "not now", whatever its body: an overloaded platform answering in its
  // own envelope with an empty list has said nothing of the device.
  if (code == 408 || code == 429 || code >= 500 || code < 200) {
    answer.verdict = Verdict::NotNow;
    if (const auto wait = http::findHeader(response.headers, "Retry-After")) {
      answer.retryAfter = http::parseRetryAfter(*wait, now);
    }
    return answer;
  }
  // The platform's own empty list says there is no such device on a 404 or 410 too; on a refused
  // login (401, 403) it says only that the service was not let in.
  if (request == PlatformRequest::Lookup && (code == 404 || code == 410) &&
      listsNoDevice(response.body)) {
    answer.verdict = Verdict::DeviceUnknown;
    return answer;
  }
  const bool envelope = isPlatformEnvelope(response.body);
  if (aboutTheDeviceOrTheService(code) || aboutTheService(code)) {
    if (const auto location = http::findHeader(response.headers, "Location")) {
      answer.detail += ", Location [" + maskUrlPassword(*location) + "]";
    }
    answer.verdict =
        !aboutTheService(code) && envelope ? Verdict::DeviceHeld : Verdict::Misdirected;
    return answer;
  }
  if (!response.body.empty()) {
    answer.bodyStart = startOf(response.body);
    answer.detail += ": " + answer.bodyStart;
  }
  // A lookup is refused for good only in the platform's own words; a gateway's or a firewall's
  // 400 about the path says nothing of the device, and must not set every file aside.
  answer.verdict =
      request == PlatformRequest::Lookup && !envelope ? Verdict::Misdirected : Verdict::Refused;
  return answer;
}

}  // namespace orvo
