// The one table of configuration keys: each row holds a key's name, its type, its default, the
// range it must lie in, whether it is secret and what it means. Loading, defaults, the checks,
// -check and the key table of docs/configuration.md all come from it.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/configuration.h"

namespace orvo {

enum class KeyType {
  Text,
  List,     // text that the file may also give as a list; kept comma-separated
  Inputs,   // a list of digital inputs
  Integer,  // a whole number
};

struct ConfigurationKey {
  using TextField = std::string Configuration::*;
  using InputsField = std::vector<DigitalInput> Configuration::*;
  using IntegerField = std::int64_t Configuration::*;

  std::string_view name;
  KeyType type = KeyType::Text;
  std::variant<TextField, InputsField, IntegerField> field;
  // Applied where the value is empty, or zero for a whole number: in the keys of the first
  // release an explicit 0 or "" means "unset", and installed files rely on it. A whole number
  // with zeroIsUnset false starts at its default in the record instead, and 0 is a value.
  std::string_view defaultValue;
  bool zeroIsUnset = true;
  // Whole numbers only: the allowed range, both ends included, and what the number counts, for
  // the error text.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::string_view unit;
  bool secret = false;   // never shown: -check prints "<withheld>"
  bool address = false;  // one or more URLs whose passwords -check masks
  std::string_view meaning;
};

// Every key in the record's declaration order.
std::span<const ConfigurationKey> configurationKeys();

// The key a document's name refers to: an exact match wins over one without regard to letter
// case; nullptr for an unknown name.
const ConfigurationKey* findConfigurationKey(std::string_view name);

// The key table of docs/configuration.md in Markdown, one row per key.
std::string configurationKeyTable();

}  // namespace orvo
