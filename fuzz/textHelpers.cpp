// The text helpers that meet outside input: JSON string escaping (the string reads back as it
// was), the pretty-printer (its output holds the same value), secret withholding (no member
// named like a secret keeps its value) and password masking in addresses (the password is
// gone). The first byte picks the helper.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "provisioning/diagnostics.h"
#include "support/json.h"
#include "support/text.h"
#include "support/textEscape.h"
#include "support/url.h"
#include "support/withhold.h"

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = orvo::utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every member named pac, at any depth, holds the withheld mark.
void checkWithheld(const orvo::Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (orvo::equalFold(key, "pac") && member != orvo::kWithheld) {
        orvo::fuzz::broken("a member named like a secret is withheld", value.dump());
      }
      checkWithheld(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) checkWithheld(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      for (const orvo::Escape style : {orvo::Escape::JsonPlain, orvo::Escape::JsonHtmlSafe}) {
        std::string quoted;
        orvo::appendQuoted(quoted, text, style);
        const orvo::JsonParse parsed = orvo::parseJson(quoted);
        if (!parsed.value || !parsed.value->is_string()) {
          orvo::fuzz::broken("an escaped string is a JSON string", quoted);
        }
        if (validUtf8(text) && parsed.value->get<std::string>() != text) {
          orvo::fuzz::broken("an escaped string reads back as it was", quoted);
        }
      }
      break;
    case 1: {
      const std::string pretty = orvo::jsonPrettyPrint(text);
      const orvo::JsonParse before = orvo::parseJson(text);
      if (!before.value) {
        // Text that is not JSON (deep nesting included) comes back unchanged.
        if (orvo::Json::accept(text.begin(), text.end())) break;
        if (pretty != text) orvo::fuzz::broken("text that is not JSON comes back unchanged");
        break;
      }
      const orvo::JsonParse after = orvo::parseJson(pretty);
      if (!after.value || *after.value != *before.value) {
        orvo::fuzz::broken("the pretty form holds the same value", pretty);
      }
      break;
    }
    case 2: {
      const std::string shown = orvo::withholdJsonMembers(text, {"pac"});
      if (const orvo::JsonParse parsed = orvo::parseJson(shown); parsed.value) {
        checkWithheld(*parsed.value);
      }
      (void)orvo::withholdSecrets(text);
      break;
    }
    default: {
      // "http://user:PASSWORD@host/path" with the password taken from the input.
      std::string password(text);
      std::erase(password, '@');
      if (password.empty()) break;
      const std::string url = "http://user:" + password + "@orvo.example/path";
      const std::string masked = orvo::maskUrlPassword(url);
      if (masked != "http://user:xxxxx@orvo.example/path") {
        orvo::fuzz::broken("the password of an address is masked", masked);
      }
      break;
    }
  }
  return 0;
}
