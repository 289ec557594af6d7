// A data route body to the stored record, the cache file and the record the replay reads back:
// what is read back is what was stored, so a file the service wrote is always replayable.
#include <cstdint>
#include <string>

#include "cache/callbackCache.h"
#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  orvo::SigfoxMessage stored;
  (void)orvo::readCallbackBody(body, stored);
  const std::string file = orvo::writeCacheFile(stored);
  orvo::SigfoxMessage replayed;
  if (const auto read = orvo::readCacheFile(file, replayed); !read) {
    orvo::fuzz::broken("a stored record reads back", file + "\n" + read.error());
  }
  if (replayed.Device.ID != stored.Device.ID || replayed.Data != stored.Data ||
      replayed.Time != stored.Time || replayed.Snr != stored.Snr) {
    orvo::fuzz::broken("the record read back is the one stored", file);
  }
  return 0;
}
