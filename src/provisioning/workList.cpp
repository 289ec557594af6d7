#include "provisioning/workList.h"

#include "platform/orvo.h"
#include "provisioning/diagnostics.h"
#include "provisioning/register.h"
#include "service/configuration.h"
#include "support/json.h"

namespace orvo {

std::optional<std::vector<DeviceRegisterStruct>> fetchWorkList(std::string_view path,
                                                               std::string_view kind,
                                                               const Log& log) {
  const http::Result result = http::send(http::Client::Shared, orvoGetRequest(path));
  if (!result) {
    log.error("Could not retrieve pending {} requests from Orvo. [{}]", kind, result.error());
    return std::nullopt;
  }
  const std::string& body = result.response().body;
  if (debugEnabled()) {
    log.debug("{}",
              jsonPrettyPrint(withholdSecrets(withholdJsonMembers(body, {"appkey", "pac"}), {})));
  }
  ResultStruct list;
  if (UnmarshalResultStruct(body, list) || !list.Result) return std::nullopt;
  return std::move(*list.Result);
}

http::Request noticeRequest(std::string_view path, std::int64_t deviceId) {
  http::Request request;
  request.method = "POST";
  request.url = ConfigFile.OrvoURL + std::string(path);
  request.headers = {{"Authorization", generateOrvoHeader()},
                     {"Content-Type", "application/json"},
                     {"Cache-Control", "no-cache"}};
  request.body = ResponseStruct{deviceId}.Marshal();
  return request;
}

}  // namespace orvo
