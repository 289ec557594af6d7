// A data route body to the stored record, the cache file and the record the replay reads back:
// what is read back is what was stored, so a file the service wrote is always replayable.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "sigfox/callbackCache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvo::fuzz::quietLogs();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  orvo::SigfoxDataMessage stored;
  (void)orvo::readSigfoxDataMessage(body, stored);
  // As the data route does: seconds to milliseconds, wrapping.
  stored.Time = static_cast<std::int64_t>(static_cast<std::uint64_t>(stored.Time) * 1000u);
  const std::string file = orvo::serializeSigfoxDataMessage(stored);
  orvo::SigfoxDataMessage replayed;
  if (auto error = orvo::readSigfoxDataMessageFile(file, replayed)) {
    orvo::fuzz::broken("a stored record reads back", file + "\n" + *error);
  }
  if (replayed.Device != stored.Device || replayed.Data != stored.Data ||
      replayed.Time != stored.Time || replayed.SNR != stored.SNR) {
    orvo::fuzz::broken("the record read back is the one stored", file);
  }
  return 0;
}
