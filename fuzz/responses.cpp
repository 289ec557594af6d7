// The answers of the platform, the Sigfox API and Comsol through the readers that take them:
// device pages and generic results, work lists, Sigfox message pages and error bodies, Comsol
// token answers. The first byte picks the reader; nothing may crash.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "peers/sigfoxApi.h"
#include "platform/devicePage.h"
#include "platform/deviceRegister.h"
#include "platform/orvo.h"
#include "provisioning/comsol.h"
#include "provisioning/diagnostics.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      orvo::http::Response response;
      response.code = 200;
      response.body = std::string(body);
      const auto page = orvo::readDevicePage(orvo::http::Result::success(response), orvo::Log());
      if (page) {
        for (const auto& device : page->devices) (void)orvo::formatDevice(device);
      }
      break;
    }
    case 1: {
      orvo::WorkListResult list;
      (void)orvo::parseWorkListResult(body, list);
      (void)orvo::jsonPrettyPrint(orvo::withholdSecrets(body));
      break;
    }
    case 2: {
      orvo::SigfoxMessagePage page;
      const orvo::JsonParse parsed = orvo::parseFirstJson(body);
      if (parsed.value) (void)orvo::parseSigfoxMessages(*parsed.value, page);
      break;
    }
    case 3:
      orvo::logSigfoxErrorBody(orvo::Log("sigfox"), body,
                               orvo::AfterUnparsableErrorBody::LogEmptyMessage,
                               orvo::SecretMask({"s3cret-value"}));
      break;
    default: {
      orvo::ComsolTokenAnswer token;
      (void)orvo::parseComsolTokenAnswer(body, token);
      break;
    }
  }
  return 0;
}
