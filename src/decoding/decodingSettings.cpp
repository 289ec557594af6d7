/*
 * Fills the decoding settings from the configuration, takes the conversion over by move, and
 * leaves the default label in place when none is configured.
 */
#include "decoding/decodingSettings.h"

#include <utility>

namespace orvo {

DecodingSettings buildDecodingSettings(const Configuration& config, DbmConversion conversion) {
  DecodingSettings settings;
  settings.digitalInputs = config.DigitalInputs;
  settings.brenloInputs = config.BrenloInputs;
  if (!config.PT1000Label.empty()) settings.pt1000Label = config.PT1000Label;
  settings.conversion = std::move(conversion);
  return settings;
}

}  // namespace orvo
