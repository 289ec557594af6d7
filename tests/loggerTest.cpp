/*
 * Pins log output byte for byte, as JSON and as coloured console lines, together with the level
 * threshold and the list of recent problems. A Log carries the module and extra fields; its level
 * methods format the message and write one line, which LogCapture collects, stamped from the
 * service clock. Level and format set by logging::setup are shared by all loggers, so the fixture
 * resets them before each test and a test that needs them calls setup before it logs.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakeClock.h"
#include "support/logCapture.h"

namespace orvo {
namespace {

Clock::Wall at(std::time_t seconds) { return std::chrono::system_clock::from_time_t(seconds); }

// Captures finished lines and fixes the time at 2023-11-14 22:13:20 UTC.
class LoggerTest : public ::testing::Test {
 protected:
  // Each test sets the logger up itself, from the state before set-up.
  void SetUp() override { logging::reset(); }
  std::vector<std::string> lines() const { return log.lines(); }

  LogCapture log;
  FakeClock clock{at(1700000000)};
  // Declared after the clock it refers to, so it is destroyed first and the service clock never
  // points at a dead object.
  ScopedServiceClock useClock{clock};
};

TEST_F(LoggerTest, JsonRecordsKeepKeyOrderAndCarryAppUnlessDebug) {
  logging::setup("info", "json");
  Log("sigfox").info("Orvo has [{}] devices(s) registered.", 3);
  Log("sigfox").with("deviceID", "1A2B").error("Could NOT disengage [{}]", "x\"y");
  Log().warn("");
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[0],
            "{\"level\":\"info\",\"app\":\"orvo-zade\",\"module\":\"sigfox\",\"time\":1700000000,"
            "\"message\":\"Orvo has [3] devices(s) registered.\"}\n");
  // Added fields stand between module and time, in the order JSON records keep, and the quote
  // inside the argument is escaped.
  EXPECT_EQ(
      lines()[1],
      "{\"level\":\"error\",\"app\":\"orvo-zade\",\"module\":\"sigfox\",\"deviceID\":\"1A2B\","
      "\"time\":1700000000,\"message\":\"Could NOT disengage [x\\\"y]\"}\n");
  // An empty message leaves out the message member, and a Log without a name leaves out module.
  EXPECT_EQ(lines()[2], "{\"level\":\"warn\",\"app\":\"orvo-zade\",\"time\":1700000000}\n");

  log.clear();
  // With the threshold at debug the record below carries no app member.
  logging::setup("debug", "json");
  Log().debug("Polling @ {}", "now\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            "{\"level\":\"debug\",\"time\":1700000000,\"message\":\"Polling @ now\\n\"}\n");
}

TEST_F(LoggerTest, ConsoleLinesAreColouredWithSortedQuotedFields) {
  logging::setup("info", "pretty");
  Log("sigfox").info("Hello [{}]", 1);
  Log("sigfox").with("deviceID", "a b").error("Failed");
  Log().warn("W");
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[0],
            "\x1b[90m10:13PM\x1b[0m \x1b[32mINF\x1b[0m Hello [1] \x1b[36mapp=\x1b[0morvo-zade "
            "\x1b[36mmodule=\x1b[0msigfox\n");
  // Fields are sorted by name here, so deviceID comes between app and module. The value with a
  // space is quoted, the plain ones are not. Bold and red are each closed by a reset of their own,
  // hence two in a row.
  EXPECT_EQ(lines()[1],
            "\x1b[90m10:13PM\x1b[0m \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m Failed "
            "\x1b[36mapp=\x1b[0morvo-zade \x1b[36mdeviceID=\x1b[0m\"a b\" "
            "\x1b[36mmodule=\x1b[0msigfox\n");
  EXPECT_EQ(lines()[2],
            "\x1b[90m10:13PM\x1b[0m \x1b[31mWRN\x1b[0m W \x1b[36mapp=\x1b[0morvo-zade\n");

  log.clear();
  logging::setup("debug", "text");
  Log("x").with("deviceID", "q\"\\\t\x01é").debug("D");
  ASSERT_EQ(lines().size(), 1u);
  // In a quoted value the quote, backslash, tab and control byte are escaped, while the é passes
  // through unchanged.
  EXPECT_EQ(
      lines()[0],
      "\x1b[90m10:13PM\x1b[0m \x1b[33mDBG\x1b[0m D \x1b[36mdeviceID=\x1b[0m\"q\\\"\\\\\\t\\x01é\" "
      "\x1b[36mmodule=\x1b[0mx\n");
}

TEST_F(LoggerTest, ConsoleLinesEscapeControlCharactersSoNoInputForgesALine) {
  logging::setup("info", "pretty");
  // A device identifier from a callback with a line feed and a colour change in it.
  Log("sigfox")
      .with("deviceID", "x\ny")
      .info("Process [{}] \"q\" \\", "1A\n12:00AM INF forged\x1b[31m");
  const std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), 1u);
  const std::string& line = written[0];
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);  // its own end only
  // In the message only control characters are escaped; its quotes and backslash stay as written,
  // because the message is not quoted. The field below is quoted as well as escaped.
  EXPECT_NE(line.find("Process [1A\\n12:00AM INF forged\\x1b[31m] \"q\" \\"), std::string::npos)
      << line;
  EXPECT_NE(line.find("deviceID=\x1b[0m\"x\\ny\""), std::string::npos) << line;
}

TEST_F(LoggerTest, TwelveHourClockHasNoLeadingZero) {
  logging::setup("info", "pretty");
  // The hours 0 and 12 both show as 12, told apart by AM and PM, and 16 becomes 4.
  for (const auto& [seconds, expected] :
       std::vector<std::pair<std::time_t, std::string>>{{0, "12:00AM"},
                                                        {9 * 3600 + 5 * 60, "9:05AM"},
                                                        {12 * 3600, "12:00PM"},
                                                        {16 * 3600 + 9 * 60, "4:09PM"}}) {
    log.clear();
    // Takes the place of the fixture's clock for this pass, so each line is stamped with its own
    // time.
    FakeClock fixed(at(seconds));
    ScopedServiceClock useFixed(fixed);
    Log().info("m");
    ASSERT_EQ(lines().size(), 1u);
    // The colour sequence before the time is 5 characters long, so the comparison covers just that
    // and the time.
    EXPECT_EQ(lines()[0].substr(0, 5 + expected.size()), "\x1b[90m" + expected) << seconds;
  }
}

TEST_F(LoggerTest, LevelAndFormatTexts) {
  struct Case {
    const char* level;
    Level lowest;
  };
  // Names must match in full: trace, fatal, infoo and the empty text all fall back to info.
  for (const Case& c :
       {Case{"debug", Level::Debug}, Case{"info", Level::Info}, Case{"warn", Level::Warn},
        Case{"error", Level::Error}, Case{"trace", Level::Info}, Case{"fatal", Level::Info},
        Case{"infoo", Level::Info}, Case{"", Level::Info}}) {
    logging::setup(c.level, "json");
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      EXPECT_EQ(logging::enabled(l), l >= c.lowest) << c.level;
    }
  }
  // The format called console writes JSON; pretty, text and the empty name write console lines.
  for (const auto& [format, json] : std::vector<std::pair<std::string, bool>>{
           {"json", true}, {"console", true}, {"pretty", false}, {"text", false}, {"", false}}) {
    log.clear();
    logging::setup("info", format);
    Log().info("m");
    ASSERT_EQ(lines().size(), 1u);
    // A JSON record opens with a brace, a console line with the escape character of its colour.
    EXPECT_EQ(lines()[0][0] == '{', json) << format;
  }
}

TEST_F(LoggerTest, BeforeSetUpEveryLevelIsJsonWithTextTime) {
  // The time is written as text in this state, so the zone is fixed to get the Z form; tzset makes
  // the change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  Log().debug("Could not parse proxy URL [{}]. {}", "a", "b");
  ASSERT_EQ(lines().size(), 1u);
  // Before set-up the time is a text; after it, JSON records carry the number of seconds.
  EXPECT_EQ(lines()[0],
            "{\"level\":\"debug\",\"time\":\"2023-11-14T22:13:20Z\",\"message\":\"Could not parse "
            "proxy URL [a]. b\"}\n");
}

// Counts how often it is formatted. The count sits behind a pointer so that copies share it and a
// const reference can still raise it.
struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace orvo

// A specialization of fmt's template cannot be declared inside orvo, which is why the namespaces
// are closed above and reopened below.
template <>
struct fmt::formatter<orvo::Expensive> : fmt::formatter<int> {
  auto format(const orvo::Expensive& e, fmt::format_context& ctx) const {
    ++*e.formatted;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace orvo {
namespace {

TEST_F(LoggerTest, RecordsBelowTheThresholdAreNeverFormatted) {
  int formatted = 0;
  logging::setup("warn", "json");
  // The argument is built either way; what must not happen below the threshold is the call to its
  // formatter.
  Log("m").info("{}", Expensive{&formatted});
  Log("m").debug("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines().empty());
  Log("m").warn("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST_F(LoggerTest, TheLastTenWarningsAndErrorsAreKeptForTheStatusPage) {
  logging::setup("info", "json");
  // Twelve warnings and one error make 13 problems. Ten are kept, so warnings 0 to 2 drop out and
  // warning 3 is the oldest left.
  for (int i = 0; i < 12; ++i) Log("sigfox").warn("warning {}", i);
  Log("election").error("an error");
  // Were this kept, it would be the last entry in place of the error.
  Log().info("not kept");
  const auto kept = logging::recentProblems();
  ASSERT_EQ(kept.size(), logging::kRecentProblems);
  EXPECT_EQ(kept.front().message, "warning 3");
  EXPECT_EQ(kept.front().module, "sigfox");
  EXPECT_EQ(kept.back().message, "an error");
  EXPECT_EQ(kept.back().module, "election");
  EXPECT_EQ(kept.back().level, Level::Error);
  EXPECT_EQ(kept.back().time, 1700000000);
}

TEST(FormatBytes, BracketedDecimals) {
  // Bytes are written as numbers, not as characters.
  EXPECT_EQ(formatBytes(std::vector<std::uint8_t>{3, 1, 255}), "[3 1 255]");
  EXPECT_EQ(formatBytes(std::vector<std::uint8_t>{}), "[]");
}

}  // namespace
}  // namespace orvo
