/*
 * Runs the service binary in a scratch directory with various command lines, configuration files
 * and environment variables, and checks how it starts or refuses to. A process expected to end by
 * itself goes through run(), which hands back its exit status and both streams. One expected to
 * keep serving goes through start(), and the test waits for a record on its error stream before it
 * reads that stream. config() gives a minimal working configuration, to which a test appends the
 * keys it is about.
 */
#include <csignal>
#include <regex>

#include "serviceFixture.h"

namespace orvo::e2e {
namespace {

// A configuration that starts without any peer: computed conversion, callbacks on any port.
std::string config(const std::string& cache, const std::string& extra = "") {
  // `extra` is appended as raw YAML after the cache path, so it must consist of whole lines, each
  // with its own newline.
  return "IOTPort: 127.0.0.1:0\nSigfoxRoute: /sigfox\nLookupMethod: algorithm\n"
         "CallbackCachePath: " +
         cache + "\n" + extra;
}

TEST_F(ServiceTest, VersionNeedsNoConfiguration) {
  // The configuration path names a file that is never written: status 0 and an empty error stream
  // show that the version is answered without reading it.
  const auto r = run({"-version", "-config", (dir / "missing.yaml").string()});
  EXPECT_TRUE(r.status.exited() && r.status.code == 0) << r.status.describe();
  EXPECT_EQ(r.out, "Version: 1.1.4\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ServiceTest, BadOptionsEndWithTheOptionList) {
  // An unknown flag, a flag without its value, a switch with a value that is no boolean, and the
  // request for help. Spelling out the type of the first element fixes the type of the braced
  // list; the others convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-bogus"}, {"-config"}, {"-version=maybe"}, {"-help"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status.code, 2) << args[0];
    EXPECT_NE(r.err.find("Usage of orvo-zade:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Show application version and bail out."), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(run({"-bogus"}).err.find("flag provided but not defined: -bogus"), std::string::npos);
}

TEST_F(ServiceTest, UnreadableConfigurationEndsWithStatusTwo) {
  struct Case {
    std::string content;  // empty: the file is missing
    std::string fatal;
  };
  // Each case fails one step later: opening the file, converting the YAML (the bracket is never
  // closed), and reading a word where a number belongs.
  for (const Case& c : {Case{"", "No such file or directory"},
                        Case{"key: [unclosed\n", "error converting YAML to JSON: "},
                        Case{"PollFreqMinute: five\n", "error unmarshaling JSON: "}}) {
    const std::string path = (dir / "config.yaml").string();
    // The cases share one path, so the file of the case before must go; removing a file that is
    // not there is no error.
    fs::remove(path);
    if (!c.content.empty()) write("config.yaml", c.content);
    // JSON output is needed here because messages() skips lines that do not begin with a brace.
    const auto r = run({"-config", path, "-format", "json"});
    EXPECT_EQ(r.status.code, 2) << c.fatal;
    const auto m = messages(r.err);
    ASSERT_FALSE(m.empty()) << r.err;
    EXPECT_EQ(m[0], "Could not read config from [" + path + "]");
    EXPECT_NE(r.err.find(c.fatal), std::string::npos) << r.err;
  }
}

TEST_F(ServiceTest, MissingCacheDirectoryEndsWithStatusTwo) {
  // SetUp() creates only "cache", so this sibling directory does not exist.
  const std::string missing = (dir / "no-such-dir").string();
  const auto r = run({"-config", write("c.yaml", config(missing))});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.err.find("Cache directory does not exist @ " + missing + "\n"), std::string::npos);
}

TEST_F(ServiceTest, NegativePollingPeriodIsRefusedAndEnvironmentOverridesTheFile) {
  const std::string path = write("c.yaml", config(cachePath(), "PollFreqMinute: -3\n"));
  const auto refused = run({"-config", path});
  EXPECT_EQ(refused.status.code, 2);
  EXPECT_NE(refused.err.find("PollFreqMinute must be"), std::string::npos) << refused.err;

  // "five" does not parse, so the file's -3 stays and is refused.
  EXPECT_EQ(run({"-config", path}, {{"PollFreqMinute", "five"}}).status.code, 2);

  // 5 from the environment overrides -3: the service starts.
  auto service =
      start({"-config", path, "-level", "debug", "-format", "json"}, {{"PollFreqMinute", "5"}});
  // This record comes once the configuration was accepted; running() then shows that the process
  // did not end right after it.
  EXPECT_TRUE(service->waitForErr("Digital input configuration:", 10s)) << service->err();
  EXPECT_TRUE(service->running());
}

TEST_F(ServiceTest, YamlAndJsonConfigurationsBehaveAlike) {
  // The keys differ in case on purpose, "digitalinputs" here and "DigitalInputs" in the JSON. The
  // first input leaves Invert out, which must be listed as <nil> and not as false.
  const std::string yaml =
      write("c.yaml", config(cachePath(),
                             "digitalinputs:\n"
                             "  - ID: 1\n    Label: Door\n"
                             "  - ID: 2\n    Label: Window\n    Invert: true\n"));
  const std::string json = write(
      "c.json", R"({"IOTPort":"127.0.0.1:0","SigfoxRoute":"/sigfox","LookupMethod":"algorithm",
        "CallbackCachePath":")" +
                    cachePath() + R"(","DigitalInputs":[
        {"ID":1,"Label":"Door"},{"ID":2,"Label":"Window","Invert":true}]})");
  std::vector<std::vector<std::string>> listings;
  for (const std::string& path : {yaml, json}) {
    auto service = start({"-config", path, "-format", "json"});
    // Waits for the last of the three records compared below, so that the earlier two are on the
    // stream as well.
    ASSERT_TRUE(service->waitForErr("DigitalInput2=", 10s)) << service->err();
    listings.push_back(messages(service->err()));
  }
  const std::vector<std::string> expected{
      "Digital input configuration:", "DigitalInput1=Door [Invert <nil>]",
      "DigitalInput2=Window [Invert true]"};
  for (const auto& m : listings) {
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 3), expected);
  }
}

TEST_F(ServiceTest, LevelAndFormatGiveTheDescribedLines) {
  const std::string path =
      write("c.yaml", config(cachePath(), "DigitalInputs:\n  - ID: 1\n    Label: Door\n"));
  struct Case {
    std::vector<std::string> args;
    std::regex firstLine;
  };
  // The same record in three shapes: JSON with the app field, JSON without it for "console", and a
  // coloured line with a 12-hour clock for "text". The upper-case INFO and JSON show that case
  // does not matter.
  const std::vector<Case> cases{
      {{"-level", "INFO", "-format", "JSON"},
       std::regex(
           R"(\{"level":"info","app":"orvo-zade","time":\d+,"message":"Digital input configuration:"\})")},
      {{"-level", "debug", "-format", "console"},
       std::regex(R"(\{"level":"info","time":\d+,"message":"Digital input configuration:"\})")},
      {{"-level", "trace", "-format", "text"},
       std::regex("\x1b\\[90m\\d{1,2}:\\d\\d[AP]M\x1b\\[0m \x1b\\[32mINF\x1b\\[0m Digital input "
                  "configuration: \x1b\\[36mapp=\x1b\\[0morvo-zade")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-config", path});
    auto service = start(args);
    ASSERT_TRUE(service->waitForErr("DigitalInput1=Door", 10s)) << service->err();
    const auto l = lines(service->err());
    ASSERT_FALSE(l.empty());
    std::string first;
    // Other records may stand around this one, so it is found by its text. Without a match `first`
    // stays empty, which fits none of the patterns.
    for (const auto& line : l)
      if (line.find("Digital input configuration:") != std::string::npos) first = line;
    EXPECT_TRUE(std::regex_match(first, c.firstLine)) << first;
  }
  // With -level warn nothing is listed.
  auto quiet = start({"-config", path, "-level", "warn", "-format", "json"});
  // Absence can only be shown by waiting, so this check takes up to two seconds when it passes.
  EXPECT_FALSE(quiet->waitForErr("Digital input", 2s));
}

TEST_F(ServiceTest, UnparsableProxyIsLoggedInJsonWithATextTimeAndTheServiceStarts) {
  const std::string path = write("c.yaml", config(cachePath(), "DigitalInputs:\n  - ID: 1\n"));
  // The bracket in the host is never closed, which makes the URL unparsable; the password is there
  // to show that the record prints xxxxx in its place.
  auto service = start({"-config", path, "-format", "pretty", "-proxy", "http://u:hunter2@[oops"});
  ASSERT_TRUE(service->waitForErr("DigitalInput1=", 10s)) << service->err();
  const auto l = lines(service->err());
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex(
                R"re(\{"level":"error","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
                R"re("message":"Could not parse proxy URL \[http://u:xxxxx@\[oops\]\. .+"\})re")))
      << l[0];
  EXPECT_EQ(service->err().find("hunter2"), std::string::npos);
  // After the proxy error the chosen format applies: the line opens with the colour code of its
  // time.
  EXPECT_EQ(l[1].rfind("\x1b[90m", 0), 0u) << l[1];
}

}  // namespace
}  // namespace orvo::e2e
