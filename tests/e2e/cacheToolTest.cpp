// orvo-zade-cache beside the real service: a file the platform refuses is shown with its
// reason and decoded, put back once the platform takes it again and delivered; the tool never
// replaces a waiting file, asks before it removes anything, says what went wrong by its exit
// status, and never lets text from the cache reach a terminal with its control characters raw.
#include <atomic>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

std::string cacheTool() {
  return (fs::path(ORVO_ZADE_BINARY).parent_path() / "orvo-zade-cache").string();
}

std::string record(const std::string& device, const std::string& data, std::int64_t time) {
  return fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":"7.5"}})", device, data, time);
}

class CacheToolTest : public CallbackTest {
 protected:
  // The tool on this test's cache directory, with standard input closed; or, through a shell,
  // with `input` on it.
  ProcessResult tool(std::vector<std::string> args, const std::string& input = "") const {
    ProcessOptions o;
    if (input.empty()) {
      o.argv = {cacheTool()};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
    } else {
      std::string command = "printf '" + input + "' | '" + cacheTool() + "'";
      for (const std::string& a : args) command += " '" + a + "'";
      o.argv = {"/bin/sh", "-c", command};
    }
    o.environment = {{"TZ", "UTC"}};
    return runProcess(o, 20s);
  }
  ProcessResult onCache(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"-dir", cachePath()});
    return tool(std::move(args), input);
  }
  static Json parsed(const ProcessResult& r) {
    auto value = parseJson(r.out);
    EXPECT_TRUE(value.value) << r.out << r.err;
    return value.value ? *value.value : Json();
  }
  // Every entry of rejected/, hidden ones (the records of the reasons) included.
  std::set<std::string> rejectedEntries() const {
    std::set<std::string> out;
    const fs::path folder = fs::path(cachePath()) / "rejected";
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  }
};

TEST_F(CacheToolTest, ARefusedFileIsShownWithItsReasonThenRequeuedAndDelivered) {
  std::atomic<bool> refuse{true};
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    const std::string euid = r.query.substr(5, r.query.find('&') - 5);
    return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + R"("}]}})");
  });
  platform.handle("POST", kUpdatePath, [&refuse](const RecordedRequest& r) {
    if (refuse && r.body.find(R"("serial":"BAD1")") != std::string::npos) {
      return Answer::json(422, R"({"rc":17,"rm":"field out of range"})");
    }
    return Answer::json(200, "{}");
  });
  auto service = startService();
  // A trend frame, as the decode tool knows it.
  ASSERT_EQ(data(record("BAD1", "2381005A162D", 1700000000)).response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles("rejected").size() == 1; }, 10s))
      << service->err();
  const std::string name = *cacheFiles("rejected").begin();
  EXPECT_TRUE(eventually([&] { return rejectedEntries().count("." + name + ".reason"); }, 5s));

  const std::string config = (dir / "config.yaml").string();
  const auto status = tool({"-config", config, "status", "--json"});
  ASSERT_EQ(status.status.code, 0) << status.err;
  const Json s = parsed(status);
  EXPECT_EQ(s["directory"], cachePath());
  EXPECT_EQ(s["waitingFiles"], 0);
  EXPECT_EQ(s["rejectedFiles"], 1);
  EXPECT_EQ(s["serviceRunning"], true);
  EXPECT_EQ(s["servicePid"], service->pid());
  const auto statusTable = tool({"-config", config, "status"});
  EXPECT_NE(statusTable.out.find(fmt::format("running, pid {} holds .lock", service->pid())),
            std::string::npos)
      << statusTable.out;

  // Nothing waits; the rejected file with its reason, as a table and as JSON.
  EXPECT_EQ(onCache({"list"}).status.code, 1);
  const auto table = onCache({"list", "--rejected"});
  ASSERT_EQ(table.status.code, 0) << table.err;
  const auto rows = lines(table.out);
  ASSERT_EQ(rows.size(), 2u) << table.out;
  EXPECT_TRUE(rows[0].starts_with("NAME ")) << rows[0];
  EXPECT_EQ(rows[0].find("DEVICE"), rows[1].find("BAD1")) << table.out;  // aligned
  EXPECT_NE(rows[1].find("2023-11-14T22:13:20Z"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("upload answered 422 Unprocessable Entity"), std::string::npos);
  const Json listed = parsed(onCache({"list", "--rejected", "--device", "BAD1", "--json"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], name);
  EXPECT_EQ(listed[0]["device"], "BAD1");
  EXPECT_EQ(listed[0]["payload"], "2381005A162D");
  EXPECT_EQ(listed[0]["rejection"]["status"], 422);
  EXPECT_EQ(listed[0]["rejection"]["answer"], R"({"rc":17,"rm":"field out of range"})");

  // The record and the frames, printed as the decode tool prints them.
  const auto shown = onCache({"show", name});
  ASSERT_EQ(shown.status.code, 0) << shown.err;
  const auto shownLines = lines(shown.out);
  EXPECT_NE(std::find(shownLines.begin(), shownLines.end(),
                      R"({"update":{"battery_level":90,"temperature":[{"id":1,"measurement":22}],)"
                      R"("humidity":[{"id":1,"measurement":45}]},"meta_info":{"serial":"",)"
                      R"("message_type":"Trend Frame","revision":1}})"),
            shownLines.end())
      << shown.out;
  EXPECT_NE(shown.out.find("status    422"), std::string::npos) << shown.out;
  const Json shownJson = parsed(onCache({"show", name, "--json"}));
  EXPECT_EQ(shownJson["frames"].size(), 2u);

  // The platform takes it again: requeued, the record of its reason gone, delivered.
  refuse = false;
  const auto requeued = onCache({"requeue", "--device", "BAD1"});
  ASSERT_EQ(requeued.status.code, 0) << requeued.err;
  EXPECT_NE(requeued.out.find("requeued " + name), std::string::npos);
  EXPECT_TRUE(rejectedEntries().empty());
  // A fresh callback goes at once; the requeued file at the road's next read of the directory,
  // 30 s at most.
  platform.clearRequests();
  ASSERT_EQ(data(record("GOOD1", "0201", 1700000001)).response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 45s)) << service->err();
  EXPECT_EQ(uploadedDevices(), (std::set<std::string>{"BAD1", "GOOD1"}));
  EXPECT_TRUE(rejectedEntries().empty());
  EXPECT_EQ(onCache({"requeue", "--all"}).status.code, 1);  // nothing left
}

TEST_F(CacheToolTest, RequeueNeverReplacesAWaitingFileAndPurgeAsksFirst) {
  write("cache/100.json", record("D1", "0201", 1));
  write("cache/rejected/100.json", record("D1", "0202", 2));
  write("cache/rejected/.100.json.reason", R"({"time":"2026-01-01T00:00:00Z","reason":"r"})");
  write("cache/rejected/101.json", record("D2", "0201", 3));

  const auto refused = onCache({"requeue", "100.json"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("already waits in the cache"), std::string::npos) << refused.err;
  EXPECT_EQ(content("100.json"), record("D1", "0201", 1));
  EXPECT_EQ(content("rejected/100.json"), record("D1", "0202", 2));
  // --all moves what it can and says what it could not.
  const Json all = parsed(onCache({"requeue", "--all", "--json"}));
  EXPECT_EQ(all["requeued"], Json::parse(R"(["101.json"])"));
  ASSERT_EQ(all["refused"].size(), 1u);
  EXPECT_EQ(all["refused"][0]["name"], "100.json");
  EXPECT_EQ(content("101.json"), record("D2", "0201", 3));
  EXPECT_EQ(rejectedEntries(), (std::set<std::string>{"100.json", ".100.json.reason"}));

  // Rejected on 2026-01-01 by its record: older than a day. Declined, then done.
  for (const char* input : {"", "n\\n"}) {
    const auto asked = onCache({"purge", "--rejected", "--older-than", "1d"}, input);
    EXPECT_EQ(asked.status.code, 1) << input;
    EXPECT_NE(asked.err.find("Remove 1 file from"), std::string::npos) << asked.err;
    EXPECT_EQ(rejectedEntries().size(), 2u) << input;
  }
  const auto purged = onCache({"purge", "--rejected", "--older-than", "1d", "--yes", "--json"});
  EXPECT_EQ(purged.status.code, 0) << purged.err;
  EXPECT_EQ(parsed(purged)["removed"], Json::parse(R"(["100.json"])"));
  EXPECT_TRUE(rejectedEntries().empty());

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"requeue", "../100.json"}, 2},
      {{"show", "/etc/passwd"}, 2},
      {{"requeue"}, 2},
      {{"requeue", "101.json", "--all"}, 2},
      {{"purge", "--older-than", "1d", "--yes"}, 2},
      {{"purge", "--rejected", "--older-than", "soon", "--yes"}, 2},
      {{"list", "--limit", "x"}, 2},
      {{"frobnicate"}, 2},
      {{"show", "999.json"}, 1},
      {{"list", "--device", "nobody"}, 1},
      {{"list", "--limit", "1"}, 0},
  };
  for (const Case& c : cases) {
    const auto r = onCache(c.args);
    EXPECT_EQ(r.status.code, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << r.err;
  }
  EXPECT_EQ(tool({"-dir", cachePath() + "/none", "status"}).status.code, 2);
  EXPECT_EQ(tool({"-config", (dir / "none.yaml").string(), "status"}).status.code, 2);
  // No service holds the directory.
  EXPECT_EQ(parsed(onCache({"status", "--json"}))["serviceRunning"], false);
}

// Why the text could not go to a terminal as it is: a control character other than the line's
// end, DEL, or a C1 control (U+0080 to U+009F; U+009B is CSI) as it stands. Empty when it can.
std::string rawControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      return fmt::format("byte {:#04x} at {}: ...{}", c, i, text.substr(i > 20 ? i - 20 : 0, 40));
    }
  }
  return "";
}

TEST_F(CacheToolTest, TextFromTheCacheReachesNoTerminalWithItsControlCharactersRaw) {
  // A device that sets the terminal's title and rings, a payload that clears the screen, an SNR
  // with a C1 CSI, a file name with an escape sequence, and a platform's answer with a link.
  write("cache/1700000000000000001.json",
        R"({"device":"\u001b]0;owned\u0007","data":"\u001b[2J0102","time":1700000000,)"
        R"("snr":"\u009b31m"})");
  write("cache/17\x1b[8m.json", record("D1", "0201", 1));
  write("cache/rejected/1700000000000000002.json", record("D2\x7f", "0201", 2));
  write("cache/rejected/.1700000000000000002.json.reason",
        R"({"time":"2026-01-01T00:00:00Z","reason":"refused: \u001b[31mred\u001b[0m",)"
        R"("status":422,"answer":"\u001b]8;;http://evil.example\u0007click\u001b]8;;\u0007"})");

  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--rejected"},
      {"list", "--json"},
      {"list", "--rejected", "--json"},
      {"show", "1700000000000000001.json"},
      {"show", "1700000000000000002.json"},
      {"show", "1700000000000000001.json", "--json"},
      {"show", "1700000000000000002.json", "--json"},
      {"requeue", "--all"},
  };
  for (const auto& args : commands) {
    const auto r = onCache(args);
    const std::string command = fmt::format("{}", fmt::join(args, " "));
    EXPECT_LE(r.status.code, 1) << command << r.err;
    EXPECT_EQ(rawControl(r.out), "") << command;
    EXPECT_EQ(rawControl(r.err), "") << command;
    if (args == std::vector<std::string>{"list"}) {
      // Shown, escaped, not dropped.
      EXPECT_NE(r.out.find(R"(\x1b]0;owned\x07)"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(R"(17\x1b[8m.json)"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(R"(\x1b[2J0102)"), std::string::npos) << r.out;
    }
    if (args == std::vector<std::string>{"show", "1700000000000000001.json"}) {
      EXPECT_NE(r.out.find(R"(\xc2\x9b31m)"), std::string::npos) << r.out;
    }
    if (args == std::vector<std::string>{"list", "--rejected", "--json"}) {
      // Scripts read the same text back.
      const Json listed = parsed(r);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0]["device"], "D2\x7f");
      EXPECT_EQ(listed[0]["rejection"]["reason"], "refused: \x1b[31mred\x1b[0m");
    }
  }
}

}  // namespace
}  // namespace orvo::e2e
