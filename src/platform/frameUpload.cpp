/*
 * Posts a frame document to the platform and logs what came back. Failure to get an answer is an
 * error record, a broken body only a warning, and the result is returned unchanged in every case,
 * so judging the status is left to the caller.
 */
#include "platform/frameUpload.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/logger.h"
#include "core/metrics.h"
#include "platform/orvo.h"
#include "support/http.h"

namespace orvo {
namespace {

const Log iotLog("orvo-iot");

// "map[Content-Type:[application/json] Date:[...]]": names sorted, values grouped.
std::string formatHeaders(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& h : headers) sorted.emplace_back(http::canonicalHeaderName(h.name), h.value);
  // The sort must be stable: it compares names only, and values of a repeated header keep their
  // order of arrival.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Equal names are now neighbours, so a group opens and closes where the name changes: B: 1, A:
  // 2, B: 3 gives map[A:[2] B:[1 3]], and no headers give map[].
  std::string out = "map[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const bool first = i == 0 || sorted[i - 1].first != sorted[i].first;
    const bool last = i + 1 == sorted.size() || sorted[i + 1].first != sorted[i].first;
    if (first) out += fmt::format("{}{}:[", i == 0 ? "" : " ", sorted[i].first);
    out += fmt::format("{}{}", first ? "" : " ", sorted[i].second);
    if (last) out += ']';
  }
  return out + ']';
}

}  // namespace

http::Result sendOrvoFrame(const std::string& document) {
  const http::Request request =
      orvoRequest(OrvoRequestKind::Upload, "/orvoservice/iot/update", document);
  http::Result result = metrics::sendMeasured("orvo", "update", http::Client::PerRequest, request);
  if (!result) {
    Log().error("Could not send update to Orvo. {}\n", result.error());
    return result;
  }
  const http::Response& response = result.response();
  // The check spares sorting and joining the headers when debug records are off.
  if (debugEnabled()) {
    if (response.status == "200 OK") Log().debug("Successfully sent message to orvo server...");
    iotLog.debug("Response status: [{}]", response.status);
    iotLog.debug("Response header: [{}]", formatHeaders(response.headers));
    iotLog.debug("Response body: [{}]", response.body);
  }
  if (!response.bodyError.empty()) {
    Log().warn("Could not read response from Orvo. [{}]", response.bodyError);
  }
  return result;
}

}  // namespace orvo
