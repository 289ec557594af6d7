// What every request to the Orvo platform shares: the request builder with its header sets,
// the authorization value and the answer envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/deviceRegister.h"
#include "support/http.h"
#include "support/json.h"

namespace orvo {

struct GenericResult {
  std::optional<Json> Result;  // "result", undecoded; absent or null = no payload
  std::int64_t Rc = 0;         // "rc"
  std::string Rm;              // "rm"
  std::string Src;             // "src"
};

struct PaginationListResult {
  std::optional<Json> List;  // "list", the page's device records
  std::int64_t Count = 0;    // "count"
  std::int64_t Limit = 0;    // "limit"
  std::int64_t Offset = 0;   // "offset"
};

// The answer to the registration and deletion work lists.
struct WorkListResult {
  std::optional<std::vector<DeviceRecord>> Result;  // "result"; absent or null = none
  std::int64_t Rc = 0;
  std::string Rm;
  std::string Src;
};

// Each returns the error text of a body that is not the envelope (not JSON, or a value of
// the wrong type); the fields that did read are filled in either way.
std::optional<std::string> parseGenericResult(std::string_view body, GenericResult& out);
std::optional<std::string> parsePaginationList(const Json& result, PaginationListResult& out);
std::optional<std::string> parseWorkListResult(std::string_view body, WorkListResult& out);

// The three shapes of platform request, each with its own header set besides Authorization:
// Read, a GET of a list or lookup ("Accept: application/json", "Cache-Control: no-cache");
// Upload, the POST of a frame document, which the platform takes without a content type
// (the same headers as Read); Notice, the POST of a JSON notice ("Content-Type:
// application/json", "Cache-Control: no-cache").
enum class OrvoRequestKind { Read, Upload, Notice };

}  // namespace orvo
