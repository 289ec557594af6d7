/*
 * Pins how parseOptions reads the command line: one or two dashes, a value after an equals sign or
 * in the next argument, and the defaults for what is not given. The result carries the options and
 * an optional failure text, so failure has to be checked before the options are used. The failure
 * text is the error line followed by optionUsage().
 */
#include "service/options.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Options, DefaultsWhenNothingIsGiven) {
  const OptionsResult r = parseOptions({});
  ASSERT_FALSE(r.failure);
  EXPECT_FALSE(r.options.version);
  EXPECT_EQ(r.options.config, "/etc/orvo-iot/config.json");
  EXPECT_EQ(r.options.level, "INFO");
  EXPECT_EQ(r.options.format, "pretty");
  EXPECT_EQ(r.options.proxy, "");
}

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::string level;
  };
  // An empty value counts as given, so -config= yields an empty path and not the default. An
  // option that needs a value takes the next argument whatever it looks like: after -config,
  // -version is the path and the version flag stays false.
  const std::vector<Case> cases{
      {{"-config", "a.yaml"}, "a.yaml", false, "INFO"},
      {{"--config=b.json"}, "b.json", false, "INFO"},
      {{"-config="}, "", false, "INFO"},
      {{"-config", ""}, "", false, "INFO"},
      {{"-version"}, "/etc/orvo-iot/config.json", true, "INFO"},
      {{"--version=false"}, "/etc/orvo-iot/config.json", false, "INFO"},
      {{"-version=T", "-level", "DEBUG"}, "/etc/orvo-iot/config.json", true, "DEBUG"},
      // Parsing stops at the first argument that is not an option.
      {{"-level", "warn", "serve", "-config", "x", "-bogus"},
       "/etc/orvo-iot/config.json",
       false,
       "warn"},
      {{"--", "-version"}, "/etc/orvo-iot/config.json", false, "INFO"},
      {{"-", "-version"}, "/etc/orvo-iot/config.json", false, "INFO"},
      {{"-config", "-version"}, "-version", false, "INFO"},
  };
  for (const Case& c : cases) {
    const OptionsResult r = parseOptions(c.args);
    ASSERT_FALSE(r.failure) << c.args[0];
    EXPECT_EQ(r.options.config, c.config) << c.args[0];
    EXPECT_EQ(r.options.version, c.version) << c.args[0];
    EXPECT_EQ(r.options.level, c.level) << c.args[0];
  }
}

TEST(Options, FailuresCarryTheErrorAndTheOptionList) {
  // Asking for help is reported as a failure with no error line, so for those two rows the whole
  // text must equal the usage.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"---config=x"}, "bad flag syntax: ---config=x\n"},
      {{"-help"}, ""},
      {{"-h"}, ""},
  };
  for (const auto& [args, error] : cases) {
    const OptionsResult r = parseOptions(args);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(r.failure) << args[0];
    EXPECT_EQ(r.failure->substr(0, error.size()), error);
    EXPECT_EQ(r.failure->substr(error.size()), optionUsage());
  }
  const std::string usage = optionUsage();
  EXPECT_NE(usage.find("Set config file location (default \"/etc/orvo-iot/config.json\")"),
            std::string::npos);
  EXPECT_NE(usage.find("Show application version and bail out."), std::string::npos);
  EXPECT_NE(usage.find("Level debugging enabled accross the board. [debug,info,warn,error]"),
            std::string::npos);
}

}  // namespace
}  // namespace orvo
