// The status page for people, against the real binary: /status and /status.json show a callback,
// a file the platform refused and the warnings of the moment, with every outside text escaped;
// /metrics counts the refused file; with MetricsToken the pages want it, judged at the header.
#include <algorithm>
#include <iostream>
#include <map>
#include <regex>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

http::Result get(std::uint16_t port, const std::string& path) {
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  return http::send(http::Client::PerRequest, r);
}

std::string record(const std::string& device, std::int64_t time) {
  return fmt::format(R"({{"device":"{}","data":"0201","time":{},"snr":""}})", device, time);
}

// Why the page is not well-formed enough to read: every element closed in order (the void ones
// and "/>" aside), quoted attributes, no markup in text. Empty when it is.
std::string malformation(const std::string& page) {
  static const std::set<std::string> kVoid = {"meta", "br", "hr", "img", "link", "input"};
  static const std::regex kTag(
      R"(^<(/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s+[a-zA-Z:-]+="[^"<>]*")*)\s*(/?)>)");
  std::vector<std::string> open;
  std::size_t at = page.find("<html");
  if (!page.starts_with("<!DOCTYPE html>") || at == std::string::npos) return "no doctype";
  while ((at = page.find('<', at)) != std::string::npos) {
    std::smatch m;
    const std::string rest = page.substr(at, 600);
    if (!std::regex_search(rest, m, kTag)) return "a stray '<' at: " + rest.substr(0, 60);
    const std::string name = m[2];
    if (m[1] == "/") {
      if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
      open.pop_back();
    } else if (m[4] != "/" && !kVoid.count(name)) {
      open.push_back(name);
    }
    at += static_cast<std::size_t>(m.length(0));
  }
  if (!open.empty()) return "<" + open.back() + "> left open";
  if (page.find('>') != std::string::npos && std::regex_search(page, std::regex(">[^<]*>"))) {
    return "a stray '>'";
  }
  return "";
}

// The number in the element of that id, or -1.
long long numberWithId(const std::string& page, const std::string& id) {
  const std::regex r("id=\"" + id + "\">([0-9]+)<");
  std::smatch m;
  return std::regex_search(page, m, r) ? std::stoll(m[1]) : -1;
}

class StatusPageTest : public CallbackTest {};

TEST_F(StatusPageTest, ShowsCallbacksARefusedFileAndTheLatestWarningsEscaped) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  // 1A2B3C's documents are refused, 2B3C4D's taken, and the hostile device is unknown.
  platform.handle("GET", kLookupPath, [](const RecordedRequest& r) {
    for (const char* known : {"1A2B3C", "2B3C4D"}) {
      if (r.query.starts_with(std::string("euid=") + known)) {
        return Answer::json(
            200, fmt::format(
                     R"({{"result":{{"list":[{{"DeviceId":9,"euid":"{}"}}],"count":1}},"rc":0}})",
                     known));
      }
    }
    return Answer::json(200, R"({"result":{"list":[],"count":0},"rc":0})");
  });
  platform.handle("POST", kUpdatePath, [](const RecordedRequest& r) {
    if (r.body.find("1A2B3C") != std::string::npos) {
      return Answer::json(422, R"({"rc":17,"rm":"field 'temperature' out of range"})");
    }
    return Answer::json(200, "{}");
  });
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();

  ASSERT_EQ(data(record("1A2B3C", 1)).response().code, 201);
  ASSERT_EQ(data(record("2B3C4D", 2)).response().code, 201);
  ASSERT_EQ(data(record(hostile, 3)).response().code, 201);
  ASSERT_TRUE(
      eventually([&] { return cacheFiles("rejected").size() == 1 && cacheFiles().empty(); }, 10s))
      << service->err();
  ASSERT_TRUE(service->waitForErr("that does NOT exist on this Orvo.", 5s)) << service->err();

  // The metric an alert watches.
  const std::string metrics = get(metricsPort, "/metrics").response().body;
  EXPECT_NE(metrics.find("\norvo_cache_files_rejected 1\n"), std::string::npos) << metrics;

  // The same figures as JSON; the replay counts its files once its scan is over.
  const auto sum = [](const Json& counts) {
    long long n = 0;
    for (const Json& c : counts) n += c.get<long long>();
    return n;
  };
  Json s;
  ASSERT_TRUE(eventually(
      [&] {
        const auto json = get(metricsPort, "/status.json");
        if (!json || json.response().code != 200) return false;
        const JsonParse parsed = parseJson(json.response().body);
        if (!parsed.value) return false;
        s = *parsed.value;
        return sum(s["deliveriesPerMinute"]) == 1;
      },
      5s))
      << s.dump();
  EXPECT_EQ(s["roles"], "callbacks,polling,provisioning");
  EXPECT_TRUE(s["election"].is_null());
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["cache"]["rejected"], 1);
  EXPECT_EQ(s["cache"]["waiting"], 0);
  ASSERT_EQ(s["callbacksPerMinute"].size(), 60u);
  EXPECT_EQ(sum(s["callbacksPerMinute"]), 3);
  bool refused = false;
  for (const Json& a : s["platform"]["latestAnswers"]) {
    refused = refused || a["status"] == "422 Unprocessable Entity";
  }
  EXPECT_TRUE(refused) << s.dump();
  bool rejectedError = false;
  bool hostileWarning = false;
  for (const Json& p : s["recentProblems"]) {
    const std::string m = p["message"];
    rejectedError =
        rejectedError || (p["level"] == "error" && m.starts_with("Cached Sigfox file ["));
    hostileWarning =
        hostileWarning || (p["level"] == "warn" && m.find(hostile) != std::string::npos);
  }
  EXPECT_TRUE(rejectedError) << s.dump();
  EXPECT_TRUE(hostileWarning) << s.dump();

  // The page for people: well-formed, refreshing, no script, the numbers, the hostile text as
  // text.
  const auto html = get(metricsPort, "/status");
  ASSERT_EQ(html.response().code, 200);
  const std::string page = html.response().body;
  EXPECT_EQ(malformation(page), "") << page;
  EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="10">)"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find(hostile), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(numberWithId(page, "cache-rejected"), 1);
  EXPECT_EQ(numberWithId(page, "cache-waiting"), 0);
  EXPECT_EQ(numberWithId(page, "callbacks-hour"), 3);
  EXPECT_EQ(numberWithId(page, "deliveries-hour"), 1);
  EXPECT_NE(page.find("422 Unprocessable Entity"), std::string::npos);
  EXPECT_NE(page.find("<svg"), std::string::npos);
}

TEST_F(StatusPageTest, WithAMetricsTokenThePagesWantItJudgedAtTheHeader) {
  auto service = startService("MetricsAddress: 127.0.0.1:0\nMetricsToken: page-token-42\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();
  struct Case {
    const char* path;
    const char* authorization;  // nullptr: none
    int status;
  };
  for (const Case& c :
       {Case{"/status", nullptr, 401}, Case{"/status.json", nullptr, 401},
        Case{"/status", "Bearer page-token-4", 401}, Case{"/metrics", nullptr, 401},
        Case{"/livez", nullptr, 200}, Case{"/readyz", nullptr, 200}, Case{"/health", nullptr, 200},
        Case{"/elsewhere", "Bearer page-token-42", 404},
        Case{"/status", "Bearer page-token-42", 200},
        Case{"/status.json", "Bearer page-token-42", 200}}) {
    http::Request r;
    r.url = fmt::format("http://127.0.0.1:{}{}", metricsPort, c.path);
    if (c.authorization != nullptr) r.headers.push_back({"Authorization", c.authorization});
    const auto answer = http::send(http::Client::PerRequest, r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.response().code, c.status)
        << c.path << " " << (c.authorization ? c.authorization : "");
    if (c.status == 401) {
      EXPECT_EQ(answer.response().body.find("1A2B3C"), std::string::npos);
    }
  }
  // Before any body: a caller without the token that announces one is answered at once.
  RawCaller caller(metricsPort);
  ASSERT_TRUE(caller.send("POST /status.json HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  EXPECT_EQ(answerCodes(caller.receive(2s)), std::vector<int>{401});
  EXPECT_EQ(service->err().find("page-token-42"), std::string::npos);
}

// With 300,000 files waiting, the cache's figures are kept as the files come and go: no request
// of /status, /status.json or /metrics counts the directory.
TEST_F(StatusPageTest, ThePagesAnswerInATenthOfASecondWithThreeHundredThousandFilesWaiting) {
  // 500 devices' callbacks, each file under 600 names: a disk that discards every freed block
  // would take minutes to remove 300,000 files of their own.
  constexpr int kFiles = 300'000;
  const fs::path cache = cachePath();
  auto name = [&](int i) {
    return cache / fmt::format("{}.json", 1'000'000'000'000'000'000LL + i);
  };
  for (int i = 0; i < kFiles; ++i) {
    if (i < 500) {
      std::ofstream(name(i)) << record(fmt::format("D{}", i), 1700000000);
    } else {
      fs::create_hard_link(name(i % 500), name(i));
    }
  }
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();
  auto waiting = [&] {
    const auto json = get(metricsPort, "/status.json");
    const JsonParse parsed = parseJson(json.ok() ? json.response().body : "");
    if (!parsed.value || !(*parsed.value)["cache"]["counted"].get<bool>()) return -1LL;
    return (*parsed.value)["cache"]["waiting"].get<long long>();
  };
  // Counted once at start.
  ASSERT_TRUE(eventually([&] { return waiting() == kFiles; }, 60s)) << waiting();
  // A callback stored is in the figures without a count.
  ASSERT_EQ(data(record("NEW", 1700000001)).response().code, 201);
  EXPECT_TRUE(eventually([&] { return waiting() == kFiles + 1; }, 5s)) << waiting();

  std::map<std::string, std::vector<std::chrono::milliseconds>> took;
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end) {
    for (const char* page : {"/status", "/status.json", "/metrics"}) {
      const auto started = std::chrono::steady_clock::now();
      const auto answer = get(metricsPort, page);
      took[page].push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started));
      ASSERT_TRUE(answer.ok()) << page;
      EXPECT_EQ(answer.response().code, 200) << page;
      if (std::string_view(page) == "/metrics") {
        EXPECT_NE(answer.response().body.find("\norvo_cache_files_waiting 300001\n"),
                  std::string::npos);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  // Within a tenth of a second; a loaded machine may stretch a rare one, never to a second.
  for (auto& [page, times] : took) {
    std::sort(times.begin(), times.end());
    const auto median = times[times.size() / 2];
    const auto ninetieth = times[times.size() * 9 / 10];
    std::cout << page << ": median " << median.count() << " ms, 90th " << ninetieth.count()
              << " ms, slowest " << times.back().count() << " ms of " << times.size() << "\n";
    EXPECT_LT(ninetieth, 100ms) << page;
    EXPECT_LT(times.back(), 1s) << page;
  }
}

}  // namespace
}  // namespace orvo::e2e
