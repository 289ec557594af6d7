// A data route body to the stored record, the cache file and the record the replay reads back:
// what is read back is what was stored, so a file the service wrote is always replayable; and a
// body that holds no record, stored as it came, never reads back as one (its time in seconds
// would pass for milliseconds).
#include <cstdint>
#include <string>

#include "cache/callbackCache.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const orvo::CallbackBody read = orvo::readCallbackBody(body);
  orvo::SigfoxMessage replayed;
  if (!read.message) {
    if (orvo::readCacheFile(body, replayed)) {
      orvo::fuzz::broken("a body that holds no record reads as none at replay", std::string(body));
    }
    return 0;
  }
  const orvo::SigfoxMessage& stored = *read.message;
  const std::string file = orvo::writeCacheFile(stored);
  if (const auto back = orvo::readCacheFile(file, replayed); !back) {
    orvo::fuzz::broken("a stored record reads back", file + "\n" + back.error());
  }
  if (replayed.Device.ID != stored.Device.ID || replayed.Data != stored.Data ||
      replayed.Time != stored.Time || replayed.Snr != stored.Snr) {
    orvo::fuzz::broken("the record read back is the one stored", file);
  }
  return 0;
}
