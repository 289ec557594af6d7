// The watch of a TLS pair on a fake clock: the expiry on /metrics, a warning a day from 14 days
// before it, and a changed file loaded at the next look.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/metrics.h"
#include "service/certificates.h"
#include "support/fakeClock.h"
#include "support/logCapture.h"
#include "support/tempDir.h"
#include "support/testCertificates.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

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
  const TestPair pair = ca.issue("server", 0x77, -1h, 20 * 24h);
  FakeClock clock(std::chrono::system_clock::now());
  auto credentials = tls::TlsCredentials::load(
      {.certificateFile = pair.certificateFile, .keyFile = pair.keyFile, .clientCaFile = {}},
      clock.wall());
  ASSERT_TRUE(credentials) << credentials.error();
  LogCapture log;
  CertificateWatch watch({"callback"}, *credentials, clock);
  const std::string series = "orvo_tls_certificate_expiry_timestamp_seconds{server=\"callback\"} ";
  EXPECT_NE(metrics::exposition().find(series + std::to_string((*credentials)->facts().notAfter)),
            std::string::npos);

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

  std::filesystem::copy_file(second.certificateFile, first.certificateFile,
                             std::filesystem::copy_options::overwrite_existing);
  watch.look();
  watch.look();
  EXPECT_EQ(log.messages("error").size(), 1u) << "the key is still the first's";
  EXPECT_EQ((*credentials)->facts().serial, "10");

  std::filesystem::copy_file(second.keyFile, first.keyFile,
                             std::filesystem::copy_options::overwrite_existing);
  watch.look();
  EXPECT_EQ((*credentials)->facts().serial, "20");
  EXPECT_EQ(log.messages("error").size(), 1u);
}

}  // namespace
}  // namespace orvo
