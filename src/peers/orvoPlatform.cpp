/*
 * Builds the platform's requests and sends them by one of two routes. Plain calls go straight
 * through a transport and block the caller. Calls that take a done callback go through deliver(),
 * which waits for a slot in the limit, sends on the engine, reads the answer, leaves the limit and
 * only then calls done. The uploadFrame that returns an answer joins the two: with a delivery it
 * posts the callback form to the engine and blocks on a future, without one it sends directly.
 */
#include "peers/orvoPlatform.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "core/heartbeat.h"
#include "platform/devicePage.h"
#include "support/base64.h"
#include "support/url.h"

namespace orvo {
namespace {

const Log iotLog("orvo-iot");
const Log lookupLog("sigfox-orvo");

// "map[Content-Type:[application/json] Date:[...]]": names sorted, values grouped.
std::string formatHeaders(const http::Headers& headers) {
  // Names are brought to one spelling before the sort, so that "content-type" and "Content-Type"
  // end up in the same group.
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& h : headers) sorted.emplace_back(http::canonicalHeaderName(h.name), h.value);
  // The sort has to be stable: the values of one name then stay in the order they arrived.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Equal names are neighbours after the sort, so a group opens where the name differs from the
    // one before and closes where it differs from the next. X: 1, X: 2, Y: 3 becomes map[X:[1 2]
    // Y:[3]]; no headers give map[].
    const bool first = i == 0 || sorted[i - 1].first != sorted[i].first;
    const bool last = i + 1 == sorted.size() || sorted[i + 1].first != sorted[i].first;
    if (first) out += fmt::format("{}{}:[", i == 0 ? "" : " ", sorted[i].first);
    out += fmt::format("{}{}", first ? "" : " ", sorted[i].second);
    if (last) out += ']';
  }
  return out + ']';
}

}  // namespace

// The constructor calls this to fill authorization_, so it may use only members declared before
// that one, as login_ is.
std::string OrvoPlatform::authorization() const {
  return "Basic " + base64Encode(login_.username + ":" + login_.password);
}

http::Request OrvoPlatform::request(OrvoRequestKind kind, std::string_view path,
                                    std::string body) const {
  http::Request request;
  request.method = kind == OrvoRequestKind::Read ? "GET" : "POST";
  request.url = login_.url + std::string(path);
  request.body = std::move(body);
  // Only a Notice declares its body as JSON; an Upload is a POST too, but like a Read it gets
  // Accept and no Content-Type here.
  request.headers = {{"Authorization", authorization_},
                     kind == OrvoRequestKind::Notice
                         ? http::Header{"Content-Type", "application/json"}
                         : http::Header{"Accept", "application/json"},
                     {"Cache-Control", "no-cache"}};
  return request;
}

http::Result OrvoPlatform::read(std::string_view path, std::string_view endpoint) {
  return reads_.send(request(OrvoRequestKind::Read, path), endpoint);
}

http::Request OrvoPlatform::lookupRequest(std::string_view euid) const {
  http::Request lookup = request(
      OrvoRequestKind::Read,
      fmt::format("/orvoservice/iot/device?euid={}&offset=0&limit=1", escapeQueryValue(euid)));
  lookup.followRedirects = false;
  return lookup;
}

http::Result OrvoPlatform::lookUpDevice(std::string_view euid) {
  return reads_.send(lookupRequest(euid), "device-lookup");
}

void OrvoPlatform::lookUpDevice(std::string_view euid, AnswerDone done) {
  deliver(lookupRequest(euid), PlatformRequest::Lookup, "device-lookup", std::move(done));
}

http::Result OrvoPlatform::post(OrvoRequestKind kind, std::string_view path,
                                std::string_view endpoint, std::string body) {
  return writes_.send(request(kind, path, std::move(body)), endpoint);
}

http::Request OrvoPlatform::uploadRequest(const std::string& document) const {
  http::Request upload = request(OrvoRequestKind::Upload, "/orvoservice/iot/update", document);
  upload.followRedirects = false;
  return upload;
}

void OrvoPlatform::noteUploadAnswer(const http::Result& result) const {
  if (!result) {
    Log().error("Could not send update to Orvo. {}\n", result.error());
    return;
  }
  const http::Response& response = result.response();
  if (debugEnabled()) {
    if (response.status == "200 OK") Log().debug("Successfully sent message to orvo server...");
    iotLog.debug("Response status: [{}]", response.status);
    iotLog.debug("Response header: [{}]", formatHeaders(response.headers));
    iotLog.debug("Response body: [{}]", secrets_.apply(response.body));
  }
  if (!response.bodyError.empty()) {
    Log().warn("Could not read response from Orvo. [{}]", response.bodyError);
  }
}

PlatformAnswer OrvoPlatform::readAnswer(const http::Result& result, PlatformRequest kind) const {
  return readPlatformAnswer(result, kind, clock_.wall(), lookupLog);
}

PlatformAnswer OrvoPlatform::uploadFrame(const std::string& document) {
  if (!delivery_) {
    const http::Result result = writes_.send(uploadRequest(document), "update");
    noteUploadAnswer(result);
    return readAnswer(result, PlatformRequest::Upload);
  }
  // The wait may include the limit's queue.
  const WaitingOnRequest waiting(uploadLimits().total + std::chrono::minutes(5));
  std::promise<PlatformAnswer> answered;
  std::future<PlatformAnswer> future = answered.get_future();
  // document and answered are captured by reference, which holds because get() below keeps this
  // stack frame alive until the promise is set. On the engine's own thread get() would block the
  // very thread that has to set it.
  delivery_->engine.post([this, &document, &answered] {
    uploadFrame(document, [&answered](PlatformAnswer a) { answered.set_value(std::move(a)); });
  });
  return future.get();
}

http::Limits OrvoPlatform::uploadLimits() const {
  return delivery_ ? delivery_->writes.limits() : writes_.limits();
}

void OrvoPlatform::uploadFrame(const std::string& document, AnswerDone done) {
  deliver(uploadRequest(document), PlatformRequest::Upload, "update", std::move(done));
}

// Callable only with a delivery. endpoint stays a view while the request waits for its slot, so
// its text must outlive this call; the callers here pass literals.
void OrvoPlatform::deliver(http::Request request, PlatformRequest kind, std::string_view endpoint,
                           AnswerDone done) {
  PlatformDelivery& d = *delivery_;
  d.limit.enter(
      [this, &d, request = std::move(request), kind, endpoint, done]() mutable {
        // Taken when the slot is granted, not when the request was queued, so the wait for a slot
        // is not counted as part of the request.
        const Clock::Steady startedAt = d.engine.clock().steady();
        const std::size_t before = d.limit.inFlight() - 1;  // this one already counts
        AsyncTransport& transport = kind == PlatformRequest::Lookup ? d.reads : d.writes;
        transport.send(std::move(request), endpoint,
                       [this, &d, kind, startedAt, before, done](http::Result result) {
                         if (kind == PlatformRequest::Upload) noteUploadAnswer(result);
                         PlatformAnswer answer = readAnswer(result, kind);
                         // The request leaves the limit before done runs, so a done that asks for
                         // the next request finds this one no longer in flight.
                         d.limit.leave(answer, startedAt, before);
                         done(std::move(answer));
                       });
      },
      // Never on the caller's stack: it may be in the middle of a step of its own.
      [&d, done] { d.engine.post([done] { done(interruptedAnswer()); }); });
}

std::optional<DeviceListRead> OrvoPlatform::fetchDevicePage(std::string_view path,
                                                            std::string_view endpoint,
                                                            const Log& log) {
  return readDevicePage(read(path, endpoint), log);
}

}  // namespace orvo
