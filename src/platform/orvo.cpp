#include "platform/orvo.h"

#include <algorithm>

#include "support/textEscape.h"
#include "support/url.h"

namespace orvo {

std::optional<std::string> parseGenericResult(std::string_view body, GenericResult& out) {
  JsonParse parsed = parseJson(body);
  if (!parsed.value) return parsed.error;
  JsonReader r(*parsed.value, "GenericResultStruct");
  // Moved out of the parse, which nothing reads after, rather than copied as raw() would.
  if (const Json* result = r.find("result"); result != nullptr && !result->is_null()) {
    out.Result = std::move(*const_cast<Json*>(result));
  }
  r.integer("rc", out.Rc);
  r.text("rm", out.Rm);
  r.text("src", out.Src);
  if (!r.ok()) return r.error();
  return std::nullopt;
}

std::optional<std::string> parsePaginationList(const Json& result, PaginationListResult& out) {
  // Read where it is: a parse result made of it would copy the whole page first.
  JsonReader r(result, "PaginationListResult");
  r.raw("list", out.List);
  r.integer("count", out.Count);
  r.integer("limit", out.Limit);
  r.integer("offset", out.Offset);
  if (!r.ok()) return r.error();
  return std::nullopt;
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
