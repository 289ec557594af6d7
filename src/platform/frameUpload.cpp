#include "platform/frameUpload.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "decoding/resultFrameStructure.h"
#include "platform/orvo.h"
#include "service/configuration.h"
#include "service/logger.h"
#include "support/hex.h"
#include "support/http.h"

namespace orvo {
namespace {

// A 32-bit float from decimal text; 0 for empty text, text that is not a number, and values
// a document could not carry (NaN, infinities, out of range).
float snrValue(std::string_view text) {
  if (!text.empty() && text[0] == '+') {  // "+7.5" is a number too, "+-7.5" is not
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return 0;
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// "map[Content-Type:[application/json] Date:[...]]": names sorted, values grouped.
std::string formatHeaders(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& h : headers) sorted.emplace_back(http::canonicalHeaderName(h.name), h.value);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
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

bool processSigfoxData(const SigfoxMessageStruct& message) {
  const Log sigfoxLog("sigfox");
  sigfoxLog.debug("Process Sigfox Message [{}]", message.Data);
  std::vector<std::uint8_t> payload;
  if (auto error = decodeHex(message.Data, payload)) {
    sigfoxLog.error("Could not process Sigfox frame. [{}]", *error);
    return true;
  }
  bool everyFrameAnswered = true;
  for (ResultFrameStruct frame : ProcessData(payload)) {
    MetaInfoStruct& meta = frame.MetaInfo;
    meta.Serial = message.Device.ID;
    meta.DeviceType = "Sigfox";
    meta.SequenceNo = message.SeqNumber;
    meta.Received = std::to_string(message.Time);
    meta.Snr = snrValue(message.Snr);
    const SerialisedFrame document = serialiseResultFrame(frame);
    if (!document.text) {
      sigfoxLog.error("Error marshalling to JSON. [{}]", document.error);
      break;
    }
    sigfoxLog.debug("Sigfox data frame. [{}]", *document.text);
    everyFrameAnswered = sendOrvoFrame(*document.text) && everyFrameAnswered;
  }
  return everyFrameAnswered;
}

bool sendOrvoFrame(const std::string& document) {
  http::Request request;
  request.method = "POST";
  request.url = ConfigFile.OrvoURL + "/orvoservice/iot/update";
  request.headers = {{"Authorization", generateOrvoHeader()},
                     {"accept", "application/json"},
                     {"cache-control", "no-cache"}};
  request.body = document;
  const http::Result result = http::send(http::Client::PerRequest, request);
  if (!result) {
    Log().error("Could not send update to Orvo. {}\n", result.error());
    return false;
  }
  const http::Response& response = result.response();
  if (debugEnabled()) {
    if (response.status == "200 OK") Log().debug("Successfully sent message to orvo server...");
    const Log iotLog("orvo-iot");
    iotLog.debug("Response status: [{}]", response.status);
    iotLog.debug("Response header: [{}]", formatHeaders(response.headers));
    iotLog.debug("Response body: [{}]", response.body);
  }
  return true;
}

}  // namespace orvo
