/*
 * Turns the command line into an Options value by looking each name up in one table, whose entries
 * point at the member to set. The usage text is built from the same table, so a new option needs
 * one entry and no parser change. Every early exit goes through one helper that joins the error to
 * that usage text.
 */
#include "service/options.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace orvo {
namespace {

// A text option sets `text`; a boolean one sets `flag`.
struct OptionDef {
  // Exactly one of the two member pointers must be set: a null `flag` makes the parser and the
  // usage text dereference `text` unchecked.
  std::string_view name;
  std::string_view help;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

const std::array<OptionDef, 6> kOptions{{
    {"check",
     "Print the effective configuration (file, environment and defaults, secrets withheld) "
     "and exit.",
     nullptr, &Options::check},
    {"config", "Set config file location", &Options::config},
    {"format", "Debug output format", &Options::format},
    {"level", "Level debugging enabled accross the board. [debug,info,warn,error]",
     &Options::level},
    {"proxy", "Proxy", &Options::proxy},
    {"version", "Show application version and bail out.", nullptr, &Options::version},
}};

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which the parser reports as an
// error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

OptionsResult fail(Options options, const std::string& error) {
  std::string text = error.empty() ? "" : error + "\n";
  return {std::move(options), text + optionUsage()};
}

}  // namespace

std::string optionUsage() {
  // A fresh Options supplies the defaults shown, so they follow the header's initialisers.
  const Options defaults;
  std::string out = "Usage of orvo-zade:\n";
  for (const auto& o : kOptions) {
    if (o.flag != nullptr) {
      out += fmt::format("  -{}\n    \t{}\n", o.name, o.help);
    } else {
      const std::string& def = defaults.*(o.text);
      out += fmt::format("  -{} string\n    \t{}", o.name, o.help);
      if (!def.empty()) out += fmt::format(" (default \"{}\")", def);
      out += '\n';
    }
  }
  return out;
}

OptionsResult parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be an option and ends parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(options, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-proxy=a=b" gives the value "a=b", and "-proxy=" an empty value
    // rather than a missing one.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") return fail(options, "");
    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      return fail(options, fmt::format("flag provided but not defined: -{}", name));
    }
    if (option->flag != nullptr) {
      // A boolean never takes the next argument: "-check false" sets check to true, and "false"
      // then ends parsing.
      if (!value) {
        options.*(option->flag) = true;
        continue;
      }
      const auto b = parseBool(*value);
      if (!b) {
        return fail(options,
                    fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
      options.*(option->flag) = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return fail(options, fmt::format("flag needs an argument: -{}", name));
      }
      // The next argument is taken whatever it looks like, so "-level -check" sets level to
      // "-check".
      value = args[++i];
    }
    options.*(option->text) = std::string(*value);
  }
  return {std::move(options), std::nullopt};
}

}  // namespace orvo
