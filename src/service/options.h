// Command-line options: one or two dashes, values after "=" or as the next argument,
// parsing stops at the first argument that is not an option.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo {

struct Options {
  bool version = false;
  bool check = false;
  std::string config = "/etc/orvo-iot/config.json";
  std::string level = "INFO";
  std::string format = "pretty";
  std::string proxy;
};

struct OptionsResult {
  Options options;
  // Set when the process must end with status 2: the parser's error (empty for a help
  // request) followed by the option list.
  std::optional<std::string> failure;
};

OptionsResult parseOptions(const std::vector<std::string>& args);

// The option list with help texts and defaults, as printed on a bad option.
std::string optionUsage();

}  // namespace orvo
