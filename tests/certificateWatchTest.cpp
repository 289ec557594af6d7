// The watch of a TLS pair on a fake clock: the expiry on /metrics, a warning a day from 14 days
// before it and at once when it passes, and a changed file loaded at the next look; the keeper
// that runs the looks and reloads off the signal's thread, within a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/metrics.h"
#include "service/certificates.h"
#include "support/eventually.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/tempDir.h"
#include "support/testCertificates.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Looks for "expire", which "expired" contains too, so warnings before and after the moment are
// counted together.
std::size_t warnings(const LogCapture& log) {
  std::size_t n = 0;
  for (const std::string& m : log.messages("warn")) {
    if (m.find("expire") != std::string::npos) ++n;
  }
  return n;
}

TEST(CertificateWatchTest, WarnsOnceADayFromFourteenDaysBeforeExpiry) {
  TempDir dir;
  const TestAuthority ca(dir.path(), "ca");
  // Valid from an hour ago until 20 days from now. The fake clock starts at the real time, so the
  // steps below can be reckoned against these dates.
  const TestPair pair = ca.issue("server", 0x77, -1h, 20 * 24h);
  FakeClock clock(std::chrono::system_clock::now());
  auto credentials = tls::TlsCredentials::load(
      {.certificateFile = pair.certificateFile, .keyFile = pair.keyFile, .clientCaFile = {}},
      clock.wall());
  ASSERT_TRUE(credentials) << credentials.error();
  LogCapture log;
  CertificateWatch watch({"callback"}, *credentials, clock);
  // The space at the end separates the series from its value, so the search below matches the
  // number as well as the name.
  const std::string series = "orvo_tls_certificate_expiry_timestamp_seconds{server=\"callback\"} ";
  EXPECT_NE(metrics::exposition().find(series + std::to_string((*credentials)->facts().notAfter)),
            std::string::npos);

  // Each advance adds to those before. The warnings come at 145 hours, just past the 144 that
  // leave 14 days, then at 169 and 193, each a full day after the last; 168 is still quiet. The
  // final step leaps to 505, beyond the expiry at 480, and gives one warning, not one for each day
  // skipped.
  struct Step {
    std::chrono::hours advance;
    std::size_t warned;  // so far
  };
  // 20 days of validity: quiet for 6, then one warning a day.
  for (const Step& s : {Step{0h, 0}, Step{5 * 24h, 0}, Step{23h, 0}, Step{2h, 1}, Step{12h, 1},
                        Step{11h, 1}, Step{1h, 2}, Step{24h, 3}, Step{13 * 24h, 4}}) {
    clock.advance(s.advance);
    watch.look();
    EXPECT_EQ(warnings(log), s.warned) << "after " << clock.elapsed().count();
  }
  EXPECT_TRUE(log.contains("expired")) << "the last look is past the expiry";
}

TEST(CertificateWatchTest, ThatItExpiredIsToldAtTheFirstLookAfterTheMomentAndNamedAsAProblem) {
  TempDir dir;
  const TestAuthority ca(dir.path(), "ca");
  const TestPair pair = ca.issue("server", 0x78, -1h, 2h);
  FakeClock clock(std::chrono::system_clock::now());
  auto credentials = tls::TlsCredentials::load(
      {.certificateFile = pair.certificateFile, .keyFile = pair.keyFile, .clientCaFile = {}},
      clock.wall());
  ASSERT_TRUE(credentials) << credentials.error();
  LogCapture log;
  CertificateWatch watch({"callback"}, *credentials, clock);
  // Creating the watch already looks once, without a call to look(), so the counts below start
  // from one.
  EXPECT_EQ(warnings(log), 1u) << "it expires within 14 days";

  // The looks fall at 60, 119, 121, 181 and 1561 minutes, with the expiry at 120. The one at 121
  // warns although the first warning is only two hours old. The next comes at 1561, a day after
  // that, and not at 181.
  struct Step {
    std::chrono::minutes advance;
    std::size_t warned;  // so far
    bool expired;
  };
  // The moment it expires is news at once, whatever was said an hour before; then once a day.
  for (const Step& s : {Step{60min, 1, false}, Step{59min, 1, false}, Step{2min, 2, true},
                        Step{60min, 2, true}, Step{23 * 60min, 3, true}}) {
    clock.advance(s.advance);
    watch.look();
    EXPECT_EQ(warnings(log), s.warned) << "after " << clock.elapsed().count();
    // Stays empty up to the expiry, even while warnings are being logged: a certificate about to
    // expire is not yet a problem.
    const auto problem = watch.expiryProblem(clock.wall());
    EXPECT_EQ(problem.has_value(), s.expired);
    if (problem) {
      EXPECT_TRUE(problem->starts_with(
          "the TLS certificate of the callback server, serial [78], expired ["))
          << *problem;
    }
  }
  EXPECT_NE(log.messages("warn").back().find("serial [78], expired ["), std::string::npos);
}

// A keeper whose chores are stand-ins: one that hangs as a read on a dead network file system
// does, one that counts.
TEST(CertificateKeeperTest, AChoreThatHangsIsGivenUpAndHoldsUpNeitherTheNextAskNorTheStop) {
  LogCapture log;
  // The reload waits on this until the test lets it go, which makes the hang last exactly as long
  // as the test wants.
  std::promise<void> release;
  // Shared so that the reload can hold its own copy, which it still needs once the keeper is gone.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reloads{0};
  std::atomic<bool> ended{false};
  {
    // A period of an hour keeps the looks out of the way, and the limit of 50 ms is what the
    // hanging reload runs into.
    CertificateKeeper keeper({.look = [] {},
                              .reload =
                                  [&reloads, &ended, released](const std::string&) {
                                    ++reloads;
                                    released.wait();
                                    ended = true;
                                  }},
                             1h, 50ms);
    const auto asked = std::chrono::steady_clock::now();
    keeper.askReload("signal SIGHUP");
    // The bound lies below the 50 ms limit, so a call that waited for the reload to be given up
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20ms) << "the signal's thread waits not";
    ASSERT_TRUE(
        eventually([&] { return log.contains("Could not read the TLS files within 50 ms"); }, 2s));
    keeper.askReload("signal SIGHUP");
    // Giving up frees the keeper but does not end the read, so the second ask is answered with a
    // message in place of a new read.
    ASSERT_TRUE(eventually([&] { return log.contains("still being read"); }, 2s));
    EXPECT_EQ(reloads, 1) << "no second read while the first hangs";
    const auto stopping = std::chrono::steady_clock::now();
    // Must return although the reload is still blocked: release is set only after this block, so a
    // stop that joined the read would never end.
    keeper.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  }
  // The hung read returns after the keeper is gone.
  release.set_value();
  // Also keeps the test's locals alive until the reload has made its last write, as it refers to
  // `reloads` and `ended` on this stack.
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 2s));
}

TEST(CertificateKeeperTest, LooksEveryPeriodAndReloadsWhenAsked) {
  std::atomic<int> looks{0};
  // The reload runs on another thread than the test, so both sides take this lock to touch
  // `reasons`.
  std::mutex mutex;
  std::vector<std::string> reasons;
  // Declared after all that its chores refer to, so it is destroyed before them.
  CertificateKeeper keeper({.look = [&looks] { ++looks; },
                            .reload =
                                [&](const std::string& why) {
                                  std::lock_guard lock(mutex);
                                  reasons.push_back(why);
                                }},
                           20ms, 1s);
  EXPECT_TRUE(eventually([&] { return looks >= 3; }, 2s));
  keeper.askReload("signal SIGHUP");
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return reasons == std::vector<std::string>{"signal SIGHUP"};
      },
      2s));
  keeper.stop();
  const int after = looks;
  // Three periods long: a keeper still running would have looked again by then.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(looks, after) << "no look after the stop";
}

TEST(CertificateWatchTest, AChangedFileIsLoadedAtTheNextLookAndABrokenOneOnlyOnce) {
  TempDir dir;
  const TestAuthority ca(dir.path(), "ca");
  const TestPair first = ca.issue("first", 0x10);
  const TestPair second = ca.issue("second", 0x20);
  FakeClock clock(std::chrono::system_clock::now());
  auto credentials = tls::TlsCredentials::load(
      {.certificateFile = first.certificateFile, .keyFile = first.keyFile, .clientCaFile = {}},
      clock.wall());
  ASSERT_TRUE(credentials) << credentials.error();
  LogCapture log;
  CertificateWatch watch({"metrics"}, *credentials, clock);

  // Replaces only the certificate, under the same path, which leaves a pair whose halves do not
  // match. The first look fails and logs it; the second finds the same files and stays silent. The
  // credentials go on serving serial 10 meanwhile.
  std::filesystem::copy_file(second.certificateFile, first.certificateFile,
                             std::filesystem::copy_options::overwrite_existing);
  watch.look();
  watch.look();
  EXPECT_EQ(log.messages("error").size(), 1u) << "the key is still the first's";
  EXPECT_EQ((*credentials)->facts().serial, "10");

  std::filesystem::copy_file(second.keyFile, first.keyFile,
                             std::filesystem::copy_options::overwrite_existing);
  // The new key is a further change, so the pair is tried again and now matches. The serial is
  // read through the credentials the test already held, so the watch renews them in place.
  watch.look();
  EXPECT_EQ((*credentials)->facts().serial, "20");
  EXPECT_EQ(log.messages("error").size(), 1u);
}

}  // namespace
}  // namespace orvo
