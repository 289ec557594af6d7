#include "platform/orvo.h"

#include "service/configuration.h"
#include "support/base64.h"

namespace orvo {

std::string generateOrvoHeader() {
  return "Basic " + base64Encode(ConfigFile.OrvoUsername + ":" + ConfigFile.OrvoPassword);
}

http::Request orvoGetRequest(std::string_view path) {
  http::Request request;
  request.method = "GET";
  request.url = ConfigFile.OrvoURL + std::string(path);
  request.headers = {{"Authorization", generateOrvoHeader()},
                     {"accept", "application/json"},
                     {"cache-control", "no-cache"}};
  return request;
}

std::optional<std::string> parseGenericResult(std::string_view body, GenericResultStruct& out) {
  JsonParse parsed = parseJson(body);
  if (!parsed.value) return parsed.error;
  JsonReader r(*parsed.value, "GenericResultStruct");
  r.raw("result", out.Result);
  r.integer("rc", out.Rc);
  r.text("rm", out.Rm);
  r.text("src", out.Src);
  if (!r.ok()) return r.error();
  return std::nullopt;
}

std::optional<std::string> parsePaginationList(const Json& result, PaginationListResult& out) {
  JsonReader r(result, "PaginationListResult");
  r.raw("list", out.List);
  r.integer("count", out.Count);
  r.integer("limit", out.Limit);
  r.integer("offset", out.Offset);
  if (!r.ok()) return r.error();
  return std::nullopt;
}

std::optional<std::string> UnmarshalResultStruct(std::string_view body, ResultStruct& out) {
  JsonParse parsed = parseJson(body);
  if (!parsed.value) return parsed.error;
  JsonReader r(*parsed.value, "ResultStruct");
  if (const Json* result = r.find("result"); result != nullptr && !result->is_null()) {
    std::vector<DeviceRegisterStruct> devices;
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
