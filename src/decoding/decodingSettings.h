// Everything a payload's decoding depends on besides the payload: built once at start-up from
// the configuration and the loaded dBm conversion, then handed to every decode.
#pragma once

#include <string>
#include <vector>

#include "core/configuration.h"
#include "decoding/conversion.h"

namespace orvo {

struct DecodingSettings {
  // Inputs of the alert frames of frame types 0 and 3, in configuration order.
  std::vector<DigitalInput> digitalInputs;
  // Inputs of Brenlo and pressure frames; none means the five built-in ones.
  std::vector<DigitalInput> brenloInputs;
  // The label of the Brenlo PT1000 temperature, taken as it is.
  std::string pt1000Label = "PT1000";
  DbmConversion conversion;
};

// The configuration's DigitalInputs, BrenloInputs and PT1000Label ("PT1000" when empty), with
// the conversion loaded from its LookupMethod and LookupTableFile.
DecodingSettings buildDecodingSettings(const Configuration& config, DbmConversion conversion);

}  // namespace orvo
