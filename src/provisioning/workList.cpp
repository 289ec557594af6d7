#include "provisioning/workList.h"

#include "platform/orvo.h"
#include "support/http.h"
#include "support/json.h"
#include "support/withhold.h"

namespace orvo {

std::optional<std::vector<DeviceRegisterStruct>> fetchWorkList(std::string_view path,
                                                               std::string_view kind,
                                                               const Log& log) {
  const http::Result result =
      http::send(http::Client::Shared, orvoRequest(OrvoRequestKind::Read, path));
  if (!result) {
    log.error("Could not retrieve pending {} requests from Orvo. [{}]", kind, result.error());
    return std::nullopt;
  }
  const std::string& body = result.response().body;
  if (debugEnabled())
    log.debug("{}", jsonPrettyPrint(withholdJsonMembers(body, {"appkey", "pac"})));
  ResultStruct list;
  if (UnmarshalResultStruct(body, list) || !list.Result) return std::nullopt;
  return std::move(*list.Result);
}

}  // namespace orvo
