/*
 * Loads configurations from files in a temporary directory and from an environment held in a map,
 * so that the results do not depend on the variables of the process. A test fills env, writes a
 * file and calls load, then checks either the record or the error text. Together the tests fix the
 * precedence: a usable environment value wins over the file, an unusable one leaves the file's
 * value, and defaults are checked after a separate call to fillDefaults. The key table is tested
 * at the end, without any file.
 */
#include "core/configLoader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/tempDir.h"

namespace orvo {
namespace {

// The fixture is built anew for each test, so env starts empty. Within one test it keeps its
// entries between loads, so a test that loads several times must replace or clear them itself.
class ConfigLoaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    return dir.write(name, content);
  }
  // The error text, or nothing with `c` replaced by what was read.
  std::optional<std::string> load(const std::string& path, Configuration& c) {
    Expected<Configuration> loaded =
        loadConfiguration(path, [this](const std::string& name) -> std::optional<std::string> {
          // An unset variable gives nullopt, while one set to empty text gives an empty string;
          // the loader has to handle both.
          const auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    // A failure returns before the assignment below, so the caller's record keeps what it held.
    if (!loaded) return loaded.error();
    c = std::move(*loaded);
    return std::nullopt;
  }
  TempDir dir;
  std::map<std::string, std::string> env;
};

// Key spelling varies on purpose (orvourl, IOTPort, id beside ID), the port is an unquoted number,
// and the unknown key holds a list that must be passed over without an error.
const char* kYaml = R"(orvourl: https://orvo.example
OrvoUsername: user
PollFreqMinute: 3
IOTPort: 8080
DigitalInputs:
  - ID: 1
    Label: Door
  - id: 2
    label: Window
    invert: true
unknownKey: [1, 2]
)";

const char* kJson = R"({
	"OrvoURL": "https://orvo.example",
	"orvousername": "user",
	"PollFreqMinute": 3,
	"IOTPort": "8080",
	"DigitalInputs": [{"ID": 1, "Label": "Door"}, {"ID": 2, "Label": "Window", "Invert": true}]
})";

TEST_F(ConfigLoaderTest, YamlAndJsonGiveTheSameRecord) {
  Configuration fromYaml, fromJson;
  ASSERT_FALSE(load(write("c.yaml", kYaml), fromYaml));
  // The JSON text is stored under a .conf name, so the test also shows that no .json ending is
  // needed.
  ASSERT_FALSE(load(write("c.conf", kJson), fromJson));
  for (const Configuration* c : {&fromYaml, &fromJson}) {
    EXPECT_EQ(c->OrvoURL, "https://orvo.example");
    EXPECT_EQ(c->OrvoUsername, "user");
    EXPECT_EQ(c->PollFreqMinute, 3);
    EXPECT_EQ(c->IOTPort, "8080");
    ASSERT_EQ(c->DigitalInputs.size(), 2u);
    EXPECT_EQ(c->DigitalInputs[0].ID, 1);
    EXPECT_EQ(c->DigitalInputs[0].Label, "Door");
    EXPECT_FALSE(c->DigitalInputs[0].Invert);
    EXPECT_EQ(c->DigitalInputs[1].Invert, std::optional<bool>(true));
  }
}

TEST_F(ConfigLoaderTest, EnvironmentOverridesByExactName) {
  const std::string path = write("c.yaml", "PollFreqMinute: 3\nOrvoURL: file\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::int64_t poll;
    std::string url;
  };
  // Text must be a number as a whole: "5x" leaves the file's 3 and is not cut to 5. Bad or empty
  // values cause no error, and names differing only in case are not matched, unlike keys in the
  // file.
  for (const Case& c : std::vector<Case>{
           {{{"PollFreqMinute", "5"}}, 5, "file"},
           {{{"PollFreqMinute", "five"}}, 3, "file"},
           {{{"PollFreqMinute", "5x"}}, 3, "file"},
           {{{"PollFreqMinute", ""}, {"OrvoURL", ""}}, 3, "file"},
           {{{"pollfreqminute", "9"}, {"ORVOURL", "x"}}, 3, "file"},
           {{{"OrvoURL", "https://env"}}, 3, "https://env"},
       }) {
    env = c.env;
    Configuration config;
    ASSERT_FALSE(load(path, config));
    EXPECT_EQ(config.PollFreqMinute, c.poll);
    EXPECT_EQ(config.OrvoURL, c.url);
  }
  // The last row left OrvoURL in the map, which would otherwise override this file too.
  env.clear();
  Configuration none;
  ASSERT_FALSE(load(write("empty.yaml", "OrvoURL: x\n"), none));
  fillDefaults(none);
  EXPECT_EQ(none.PollFreqMinute, 1);
}

TEST_F(ConfigLoaderTest, InputListsFromTheEnvironmentReplaceTheFileList) {
  const std::string path = write("c.yaml", kYaml);
  Configuration c;
  // Keys inside the environment's JSON match by exact case, so the second "label" does not
  // overwrite "Env". Invert is not taken from here either, although the entry sets it to true.
  env["DigitalInputs"] = R"([{"ID":7,"Label":"Env","Invert":true,"label":"ignored"}])";
  env["BrenloInputs"] = R"([{"id":1,"label":"lower case keys are not read"}])";
  ASSERT_FALSE(load(path, c));
  ASSERT_EQ(c.DigitalInputs.size(), 1u);
  EXPECT_EQ(c.DigitalInputs[0].ID, 7);
  EXPECT_EQ(c.DigitalInputs[0].Label, "Env");
  EXPECT_FALSE(c.DigitalInputs[0].Invert);
  ASSERT_EQ(c.BrenloInputs.size(), 1u);
  // The entry itself is kept, but none of its keys matched, so its ID stays 0.
  EXPECT_EQ(c.BrenloInputs[0].ID, 0);

  // One bad element rejects the whole list, and the two entries of the file remain. The rows cover
  // broken JSON, an object in place of a list, an ID given as text and an element that is no
  // object.
  for (const char* garbage : {"[", "{\"ID\":1}", "[{\"ID\":\"1\"}]", "[1]", "nonsense"}) {
    Configuration kept;
    env = {{"DigitalInputs", garbage}};
    ASSERT_FALSE(load(path, kept));
    EXPECT_EQ(kept.DigitalInputs.size(), 2u) << garbage;
  }
}

TEST_F(ConfigLoaderTest, EmptyPathReadsNoFile) {
  env["OrvoURL"] = "https://env";
  Configuration c;
  ASSERT_FALSE(load("", c));
  EXPECT_EQ(c.OrvoURL, "https://env");
}

TEST_F(ConfigLoaderTest, FailuresNameTheirCause) {
  struct Case {
    std::string content;
    std::string prefix;
  };
  // The prefix tells the stage that failed: text that does not parse, even broken JSON, fails in
  // the YAML conversion, while well-formed text of the wrong type fails afterwards. A quoted "5"
  // is refused here, though the same text is accepted from the environment.
  for (const Case& c : std::vector<Case>{
           {"PollFreqMinute: five\n", "error unmarshaling JSON: "},
           {"PollFreqMinute: \"5\"\n", "error unmarshaling JSON: "},
           {"PollFreqMinute: 1.5\n", "error unmarshaling JSON: "},
           {"OrvoURL: {a: 1}\n", "error unmarshaling JSON: "},
           {"DigitalInputs: yes\n", "error unmarshaling JSON: "},
           {"DigitalInputs:\n  - ID: x\n", "error unmarshaling JSON: "},
           {"DigitalInputs:\n  - Invert: maybe\n", "error unmarshaling JSON: "},
           {"- just\n- a list\n", "error unmarshaling JSON: "},
           {"key: [unclosed\n", "error converting YAML to JSON: "},
           {"{\"a\": \"x}", "error converting YAML to JSON: "},
           {"a: b\n c: d\n  - e", "error converting YAML to JSON: "},
       }) {
    Configuration config;
    const auto error = load(write("bad.yaml", c.content), config);
    ASSERT_TRUE(error) << c.content;
    EXPECT_EQ(error->substr(0, c.prefix.size()), c.prefix) << *error;
  }
  Configuration config;
  const auto missing = load((dir / "missing.yaml").string(), config);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos);
  // On Linux a directory can be opened for reading and fails only at the read, so that error has
  // to be reported as well.
  const auto directory = load(dir.str(), config);
  ASSERT_TRUE(directory);
  EXPECT_NE(directory->find("Is a directory"), std::string::npos);
}

TEST_F(ConfigLoaderTest, ScalarsAreTextForTextFieldsAndEmptyValuesChangeNothing) {
  Configuration c;
  ASSERT_FALSE(
      load(write("c.yaml", "IOTPort: 8080\nSigfoxRoute: true\nOrvoURL:\nDeviceName: ~\n"), c));
  EXPECT_EQ(c.IOTPort, "8080");
  EXPECT_EQ(c.SigfoxRoute, "true");
  EXPECT_EQ(c.OrvoURL, "");
  Configuration empty;
  EXPECT_FALSE(load(write("empty.yaml", ""), empty));
}

TEST_F(ConfigLoaderTest, ListKeysTakeAListInTheFileAndCommaTextFromTheEnvironment) {
  Configuration fromFile;
  ASSERT_FALSE(
      load(write("l.yaml", "Roles: [callbacks, polling]\nEtcdEndpoints: http://a:1\n"), fromFile));
  // List elements are joined by a comma without a space, the form the environment uses; a single
  // scalar is taken as it stands.
  EXPECT_EQ(fromFile.Roles, "callbacks,polling");
  EXPECT_EQ(fromFile.EtcdEndpoints, "http://a:1");
  Configuration wrong;
  EXPECT_TRUE(load(write("w.yaml", "Roles: [[callbacks]]\n"), wrong));
  env["Roles"] = "provisioning";
  Configuration fromEnvironment;
  ASSERT_FALSE(load(write("e.yaml", "Roles: [callbacks]\n"), fromEnvironment));
  EXPECT_EQ(fromEnvironment.Roles, "provisioning");
}

TEST(ConfigurationKeys, EveryFieldInDeclarationOrder) {
  const auto keys = configurationKeys();
  // Adding or removing a field changes this count, and a new first or last field changes the names
  // below.
  ASSERT_EQ(keys.size(), 66u);
  EXPECT_EQ(keys.front().name, "DeviceName");
  EXPECT_EQ(keys.back().name, "RequestLimitSeconds");
  EXPECT_EQ(findConfigurationKey("pollfreqminute"), findConfigurationKey("PollFreqMinute"));
  EXPECT_EQ(findConfigurationKey("NoSuchKey"), nullptr);
}

}  // namespace
}  // namespace orvo
