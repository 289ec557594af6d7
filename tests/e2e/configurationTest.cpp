// The key table as the service applies it: what a configuration file makes of each key (the
// exit status of -check and the effective value), and the table of keys in
// docs/configuration.md.
#include <fstream>
#include <sstream>

#include "core/configurationKeys.h"
#include "serviceFixture.h"

namespace orvo::e2e {
namespace {

struct KeyCase {
  std::string text;  // the file's line
  int status;
  std::string key;  // the effective value of this key after -check
  Json value;       // when status is 0
};

TEST_F(ServiceTest, EveryKeyFromFileTextToEffectiveValue) {
  const std::vector<KeyCase> cases{
      // Explicit zeros of the first release's whole numbers mean "unset".
      {"PollFreqMinute: 0", 0, "PollFreqMinute", 1},
      {"PollFreqMinute: 10000000", 0, "PollFreqMinute", 10000000},
      {"PollFreqMinute: -1", 2, "", {}},
      {"PollFreqMinute: 10000001", 2, "", {}},
      {"ReplayConcurrency: 0", 0, "ReplayConcurrency", 256},
      {"ReplayConcurrency: 1024", 0, "ReplayConcurrency", 1024},
      {"ReplayConcurrency: 1025", 2, "", {}},
      {"ReplayConcurrency: -2", 2, "", {}},
      // Newer: 0 is refused.
      {"PollConcurrency: 0", 2, "", {}},
      {"PollConcurrency: 64", 0, "PollConcurrency", 64},
      {"PollConcurrency: 65", 2, "", {}},
      {"ElectionTTL: 0", 0, "ElectionTTL", 15},
      {"ElectionTTL: 1", 2, "", {}},
      {"ElectionTTL: 3600", 0, "ElectionTTL", 3600},
      {"ElectionTTL: 3601", 2, "", {}},
      {"MaxConnections: 0", 0, "MaxConnections", 0},
      {"MaxConnections: -1", 2, "", {}},
      {"MaxConnections: 100000", 0, "MaxConnections", 100000},
      // Newer: 0 means no share, not "unset".
      {"MaxConnectionsPerSource: 0", 0, "MaxConnectionsPerSource", 0},
      {"MaxConnectionsPerSource: 8", 0, "MaxConnectionsPerSource", 8},
      {"MaxConnectionsPerSource: -1", 2, "", {}},
      // The request limits are newer: 0 is no "unset" there.
      {"RequestConnectSeconds: 0", 2, "", {}},
      {"RequestConnectSeconds: 300", 0, "RequestConnectSeconds", 300},
      {"RequestConnectSeconds: 301", 2, "", {}},
      {"RequestStallSeconds: 0", 2, "", {}},
      {"RequestStallSeconds: 1", 0, "RequestStallSeconds", 1},
      {"RequestStallSeconds: 3601", 2, "", {}},
      {"RequestLimitSeconds: 0", 2, "", {}},
      {"RequestLimitSeconds: 3600", 0, "RequestLimitSeconds", 3600},
      {"RequestLimitSeconds: -1", 2, "", {}},
      {"SigfoxDataRoute: \"\"", 0, "SigfoxDataRoute", "/sigfox/data"},
      {"ElectionName: ''", 0, "ElectionName", "orvo-zade"},
      {"Roles: [callbacks]", 0, "Roles", "callbacks"},
      {"Roles: nonsense", 2, "", {}},
      {"EtcdEndpoints: ftp://x", 2, "", {}},
      {"LookupTableFile: /x.csv", 0, "LookupTableFile", "/x.csv"},
      {"PT1000Label: Probe", 0, "PT1000Label", "Probe"},
      {"OrvoPassword: hunter22", 0, "OrvoPassword", "<withheld>"},
      {"CallbackToken: t0ken-t0ken", 0, "CallbackToken", "<withheld>"},
      {"OrvoURL: https://u:hunter22@orvo.example/api", 0, "OrvoURL",
       "https://u:xxxxx@orvo.example/api"},
      {"ComsolTokenURL: https://c:hunter22@token.example", 0, "ComsolTokenURL",
       "https://c:xxxxx@token.example"},
      {"EtcdEndpoints: [http://a:hunter22@etcd1:2379, http://etcd2:2379]", 0, "EtcdEndpoints",
       "http://a:xxxxx@etcd1:2379,http://etcd2:2379"},
      {"PollFreqMinute: 1.5", 2, "", {}},
  };
  for (const KeyCase& c : cases) {
    const std::string path = write("c.yaml", c.text + "\n");
    const auto r = run({"-check", "-config", path});
    ASSERT_EQ(r.status.code, c.status) << c.text << "\n" << r.err;
    EXPECT_EQ(r.out.find("hunter22"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("hunter22"), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.text;
      continue;
    }
    const JsonParse effective = parseJson(r.out);
    ASSERT_TRUE(effective.value) << r.out;
    EXPECT_EQ((*effective.value)[c.key], c.value) << c.text;
  }
}

TEST_F(ServiceTest, EveryKeyHasItsDefaultWithoutAFile) {
  const auto r = run({"-check", "-config", ""});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const Json effective = *parseJson(r.out).value;
  ASSERT_EQ(effective.size(), configurationKeys().size());
  for (const ConfigurationKey& key : configurationKeys()) {
    ASSERT_TRUE(effective.contains(std::string(key.name))) << key.name;
    const Json& value = effective[std::string(key.name)];
    if (key.type == KeyType::Integer) {
      const std::string shown = key.defaultValue.empty() ? "0" : std::string(key.defaultValue);
      EXPECT_EQ(std::to_string(value.get<std::int64_t>()), shown) << key.name;
    } else if (key.type != KeyType::Inputs) {
      EXPECT_EQ(value.get<std::string>(), key.defaultValue) << key.name;
    }
  }
}

TEST(ConfigurationDocTest, TheKeyTableIsTheServicesOwn) {
  std::ifstream file(std::string(ORVO_SOURCE_DIR) + "/docs/configuration.md");
  std::stringstream doc;
  doc << file.rdbuf();
  EXPECT_NE(doc.str().find(configurationKeyTable()), std::string::npos)
      << "docs/configuration.md's key table differs from the service's; it should read:\n"
      << configurationKeyTable();
}

}  // namespace
}  // namespace orvo::e2e
