#include "platform/devicePage.h"

#include "platform/orvo.h"
#include "support/http.h"

namespace orvo {

std::optional<DeviceListRead> fetchDevicePage(std::string_view path, const Log& log) {
  const http::Result result =
      http::send(http::Client::Shared, orvoRequest(OrvoRequestKind::Read, path));
  if (!result) {
    log.error("Could not request devices from Orvo. [{}]", result.error());
    return std::nullopt;
  }
  GenericResultStruct envelope;
  if (auto error = parseGenericResult(result.response().body, envelope)) {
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
  if (!page.List) {
    log.error("Orvo pagination frame has no device list");
    return std::nullopt;
  }
  return readDeviceList(*page.List);
}

}  // namespace orvo
