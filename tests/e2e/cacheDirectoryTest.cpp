// The cache directory as something others can write into, with the real binary: entries that
// are not the writer's files, a link planted where /health probes, a backlog far larger than
// memory should hold, and a second instance pointed at the same directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "callbackFixture.h"

namespace orvo::e2e {
namespace {

std::string record(const std::string& device, std::int64_t time, const std::string& data = "0201") {
  return fmt::format(R"({{"device":"{}","data":"{}","time":{},"snr":""}})", device, data, time);
}

// Every device the platform is asked about is known to it.
Answer knownAny(const RecordedRequest& r) {
  const std::string euid = r.query.substr(5, r.query.find('&') - 5);
  return Answer::json(200, R"({"result":{"list":[{"DeviceId":1,"euid":")" + euid + R"("}]}})");
}

http::Result get(std::uint16_t port, const std::string& path) {
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  return http::send(http::Client::PerRequest, r);
}

// A field of /proc/<pid>/status in kB, or -1.
long statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The records of a stream whose message names the text.
int recordsNaming(const std::string& err, const std::string& text) {
  int n = 0;
  for (const std::string& m : messages(err)) n += m.find(text) != std::string::npos;
  return n;
}

class CacheDirectoryTest : public CallbackTest {
 protected:
  fs::path cache(const std::string& name) const { return fs::path(cachePath()) / name; }
};

TEST_F(CacheDirectoryTest, EntriesThatAreNotCallbackFilesAreSetAsideOnceAndTheReplayGoesOn) {
  platform.handle("GET", kLookupPath, knownAny);
  const std::string outside = record("OUTSIDE", 1);
  write("elsewhere.json", outside);
  write("cache/100.json", record("FIRST", 1));
  ASSERT_EQ(::mkfifo(cache("200-fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir / "elsewhere.json", cache("300-link.json"));
  fs::create_symlink(dir / "nothing.json", cache("400-dangling.json"));
  // Larger than any record a callback body can make, though it would read as one.
  const std::string big = record("BIG", 1, "0201" + std::string(1 << 20, '0'));
  write("cache/500-big.json", big);
  fs::create_directory(cache("600-folder.json"));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = cache("700-socket.json").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);  // the socket file stays
  write("cache/800.json", record("LAST", 1));
  const std::vector<std::string> odd = {"200-fifo.json", "300-link.json",   "400-dangling.json",
                                        "500-big.json",  "600-folder.json", "700-socket.json"};

  auto service = startService();
  // Each callback wakes the replay: two scans at least, and no entry is taken up twice.
  for (const char* device : {"MORE1", "MORE2"}) {
    ASSERT_EQ(data(record(device, 1)).response().code, 201);
    ASSERT_TRUE(eventually([&] { return uploadedDevices().count(device) == 1; }, 10s))
        << service->err();
  }
  EXPECT_EQ(uploadedDevices(), (std::set<std::string>{"FIRST", "LAST", "MORE1", "MORE2"}));
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), 4u);

  const auto stopped = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  const auto status = service->wait(10s);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(status->code, 0) << status->describe();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 6s);

  const std::string err = service->err();
  for (const std::string& name : odd) {
    EXPECT_EQ(recordsNaming(err, name), 1) << name << "\n" << err;
    // Set aside in rejected/, as it was: a link is still a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache(name)))) << name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(cache("rejected") / name))) << name;
  }
  EXPECT_TRUE(fs::is_symlink(cache("rejected/300-link.json")));
  EXPECT_TRUE(fs::is_fifo(cache("rejected/200-fifo.json")));
  EXPECT_EQ(dir.read("elsewhere.json"), outside);
  EXPECT_EQ(fs::file_size(cache("rejected/500-big.json")), big.size());
}

TEST_F(CacheDirectoryTest, WhatTheServiceCreatesFollowsNoLinkAndIsNotForEveryone) {
  const mode_t umask = ::umask(0);
  auto service = startService("MetricsAddress: 127.0.0.1:0\n");
  ::umask(umask);
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();

  // A callback waiting elsewhere, linked from where the probe of /health used to be made.
  const std::string waiting = record("1A2B3C", 5);
  write("waiting.json", waiting);
  fs::create_symlink(dir / "waiting.json", cache(fmt::format(".write-probe-{}", service->pid())));
  const auto health = get(metricsPort, "/health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health.response().code, 200) << health.response().body;
  EXPECT_EQ(dir.read("waiting.json"), waiting);

  // Even under a umask of 0 the files are the service's and its group's alone.
  ASSERT_EQ(data(record("1A2B3C", 6)).response().code, 201);
  const auto stored = cacheFiles();
  ASSERT_EQ(stored.size(), 1u);
  constexpr auto kFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  EXPECT_EQ(fs::status(cache(*stored.begin())).permissions() & fs::perms::all, kFileMode);
  EXPECT_EQ(fs::status(cache(".lock")).permissions() & fs::perms::all, kFileMode);
}

TEST_F(CacheDirectoryTest, ABacklogOfLargeCallbacksIsReplayedInBoundedMemory) {
  // 3,000 callbacks of 60 KB (180 MB) wait from an earlier run, for 100 devices. A long payload
  // is stored as it came; only its first bytes are decoded.
  constexpr int kFiles = 3000;
  constexpr long kBoundKilobytes = 100 * 1024;
  const std::string payload = "0201" + std::string(60 * 1024 - 100, '0');
  for (int n = 0; n < kFiles; ++n) {
    write(fmt::format("cache/10000000000{:08}.json", n),
          record(fmt::format("D{}", n % 100), n, payload));
  }
  platform.handle("GET", kLookupPath, knownAny);
  auto service = startService("ReplayConcurrency: 8\n");
  // A callback wakes the replay at once.
  ASSERT_EQ(data(record("D0", kFiles)).response().code, 201);
  ASSERT_TRUE(eventually([&] { return cacheFiles().empty(); }, 120s)) << cacheFiles().size();
  EXPECT_EQ(platform.requestsTo(kUpdatePath).size(), static_cast<std::size_t>(kFiles) + 1);
  const long peak = statusKilobytes(service->pid(), "VmHWM");
  const long now = statusKilobytes(service->pid(), "VmRSS");
  RecordProperty("VmHWM_kB", std::to_string(peak));
  RecordProperty("VmRSS_kB", std::to_string(now));
  std::printf("resident memory: peak %ld kB, after the backlog %ld kB\n", peak, now);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kBoundKilobytes);
}

TEST_F(CacheDirectoryTest, OneInstancePerCacheDirectory) {
  auto first = startService();
  const std::string config = write("config.yaml", configText());
  // The first one's lock file names it.
  ASSERT_TRUE(eventually([&] { return fs::exists(cache(".lock")); }, 5s));
  EXPECT_EQ(content(".lock"), fmt::format("{}\n", first->pid()));
  // A write of the first one in progress, which a second one must not take for a leftover.
  write("cache/123.tmp", "{");

  Process second(options({"-config", config, "-format", "json"}));
  const auto status = second.wait(10s);
  ASSERT_TRUE(status) << "the second instance runs: " << second.err();
  EXPECT_EQ(status->code, 2) << status->describe();
  EXPECT_EQ(recordsNaming(second.err(), fmt::format("[{}]", first->pid())), 1) << second.err();
  EXPECT_EQ(second.err().find("Listening for Sigfox callbacks"), std::string::npos);
  EXPECT_TRUE(fs::exists(cache("123.tmp")));
  // The lock is no callback.
  EXPECT_EQ(recordsNaming(first->err(), ".lock"), 0) << first->err();

  // The lock goes with its process, however it ends; the lock file stays for the next one.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(5s));
  auto third = startService();
  ASSERT_TRUE(third->running()) << third->err();
  EXPECT_FALSE(fs::exists(cache("123.tmp")));
  EXPECT_EQ(content(".lock"), fmt::format("{}\n", third->pid()));
}

}  // namespace
}  // namespace orvo::e2e
