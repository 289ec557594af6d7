/*
 * Unwraps a device page layer by layer: the answer, its complete body, the generic result, the
 * pagination frame, the list. The first layer that fails writes its own error record and ends the
 * read.
 */
#include "platform/devicePage.h"

#include "platform/orvo.h"

namespace orvo {

std::optional<DeviceListRead> readDevicePage(const http::Result& answer, const Log& log) {
  if (!answer) {
    log.error("Could not request devices from Orvo. [{}]", answer.error());
    return std::nullopt;
  }
  const http::Response& response = answer.response();
  if (!response.bodyError.empty()) {
    log.error("Could not read response from Orvo. [{}]", response.bodyError);
    return std::nullopt;
  }
  GenericResult envelope;
  if (auto error = parseGenericResult(response.body, envelope)) {
    log.error("Could not parse Orvo generic result frame. [{}]", *error);
    return std::nullopt;
  }
  if (!envelope.Result) {
    log.error("Orvo result empty, something went wrong");
    return std::nullopt;
  }
  PaginationListResult page;
  if (auto error = parsePaginationList(*envelope.Result, page)) {
    log.error("Could not parse Orvo pagination frame. [{}]", *error);
    return std::nullopt;
  }
  // An empty array passes this check and comes back as a read without devices, which is how a
  // caller tells an empty page from an unreadable one.
  if (!page.List) {
    log.error("Orvo pagination frame has no device list");
    return std::nullopt;
  }
  return readDeviceList(*page.List);
}

}  // namespace orvo
