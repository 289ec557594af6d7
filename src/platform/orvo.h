// What every request to the Orvo platform shares: the authorization value and the answer
// envelopes.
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

struct GenericResultStruct {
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
struct ResultStruct {
  std::optional<std::vector<DeviceRegisterStruct>> Result;  // "result"; absent or null = none
  std::int64_t Rc = 0;
  std::string Rm;
  std::string Src;
};

// Each returns the error text of a body that is not the envelope (not JSON, or a value of
// the wrong type); the fields that did read are filled in either way.
std::optional<std::string> parseGenericResult(std::string_view body, GenericResultStruct& out);
std::optional<std::string> parsePaginationList(const Json& result, PaginationListResult& out);
std::optional<std::string> UnmarshalResultStruct(std::string_view body, ResultStruct& out);

// "Basic " and the Base64 form of OrvoUsername:OrvoPassword, computed afresh each time.
std::string generateOrvoHeader();

// A GET of OrvoURL followed by path (appended as it stands) with the authorization, accept
// and cache-control headers that every platform list request carries.
http::Request orvoGetRequest(std::string_view path);

}  // namespace orvo
