// The configuration file (YAML, JSON) through the loader, and lookup-table text through the
// conversion's reader. The first byte picks which; nothing may crash, and the table comes out
// sorted by voltage.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/configLoader.h"
#include "decoding/conversion.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto loaded = orvo::loadConfigurationText(
        text, [](const std::string&) -> std::optional<std::string> { return {}; });
    if (loaded) {
      orvo::Configuration configuration = *loaded;
      orvo::fillDefaults(configuration);
      (void)orvo::checkConfiguration(configuration);
      (void)orvo::effectiveConfiguration(configuration);
    }
  } else {
    const auto table = orvo::parseLookupTable(text);
    if (!std::is_sorted(table.begin(), table.end(),
                        [](const auto& a, const auto& b) { return a.voltage < b.voltage; })) {
      orvo::fuzz::broken("the lookup table is sorted by voltage");
    }
  }
  return 0;
}
