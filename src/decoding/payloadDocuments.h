// A payload to the documents the service would post for it, as the operator tools print them:
// the decoding settings of a configuration, the lookup table loaded only for a frame that
// converts to dBm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/configuration.h"

namespace orvo {

struct PayloadDocuments {
  enum class Problem { None, LookupTable, Unserialisable };
  // Each frame serialised, in order, up to the first that cannot be.
  std::vector<std::string> documents;
  Problem problem = Problem::None;
  // "Could not load lookup table file [...]: ...", or "frame 2 of 3 (Trend Frame) cannot be
  // serialised: ..." (the service stops at that frame too).
  std::string error;
};

PayloadDocuments decodePayloadDocuments(const std::vector<std::uint8_t>& payload,
                                        const Configuration& config);

}  // namespace orvo
