// The callback server and the metrics server over TLS, against the real binary: protocols,
// plain callers on the TLS port, a new pair on SIGHUP or a changed file while open connections
// keep theirs, a FIFO at the key's path, a key every user may read, an expired certificate,
// client certificates, the source allow-list, the metrics token, and a scan of the port with
// sslscan.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include "callbackFixture.h"
#include "hostileCallers.h"
#include "support/testCertificates.h"
#include "support/tlsCaller.h"

namespace orvo::e2e {
namespace {

// The value of one sample line of the exposition, or -1 when it is not there.
double sample(const std::string& text, const std::string& series) {
  for (const std::string& line : lines(text)) {
    // The space after the series keeps a longer name with the same beginning from matching, and
    // substr() skips it: for "x 2" and the series "x" the value is read from index 2.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// The exposition of the metrics server on 127.0.0.1:port, plain.
std::string exposition(std::uint16_t port) {
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}/metrics", port);
  return http::send(http::Client::PerRequest, r).response().body;
}

// What a caller from `source` gets for `bytes` until the service closes or a second passes.
std::string exchangeFrom(const std::string& source, std::uint16_t port, const std::string& bytes) {
  const int fd = connectFrom(source, port);
  // A failed connect gives the same empty string as a close without an answer; a test that must
  // tell them apart also reads the counter of refused connections.
  if (fd < 0) return "";
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
  // the test program. The result is ignored, as the reading below shows what came of it.
  std::string out;
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  // The second is counted anew for each piece received, so it limits silence and not the whole
  // exchange. An orderly close (0) and a reset (-1) both end the loop with what has arrived so
  // far.
  while (::poll(&p, 1, 1000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Gives each test its own certificate authority and a server pair at two fixed paths, which
// installPair() swaps while the service runs. The pair in place at first has serial 1001 and the
// one the tests change to has 1002, so peerSerial() tells which of them a handshake was given.
class TlsTest : public CallbackTest {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    // `ca` was built with this path before SetUp() ran; create_directories() accepts a directory
    // that is already there.
    fs::create_directories(dir / "pki");
    first = ca.issue("first", 0x1001);
    second = ca.issue("second", 0x1002);
    // The files the service reads, which the tests replace.
    installPair(first);
  }

  // Puts a pair at the paths the service reads. Each rename replaces its file in one step, so a
  // reader finds the old or the new file and never half of one. The two renames are still
  // separate: for a moment the new certificate stands beside the old key.
  void installPair(const TestPair& pair) const {
    // Renamed into place, as a deployment tool or a Kubernetes Secret does.
    fs::copy_file(pair.certificateFile, dir / "pki/next.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(pair.keyFile, dir / "pki/next-key.pem", fs::copy_options::overwrite_existing);
    fs::rename(dir / "pki/next.pem", serverCertificate());
    fs::rename(dir / "pki/next-key.pem", serverKey());
  }
  std::string serverCertificate() const { return (dir / "pki/server.pem").string(); }
  std::string serverKey() const { return (dir / "pki/server-key.pem").string(); }

  // Both keys are always given, as the service refuses one without the other. The text ends in a
  // newline, so further settings can be appended directly.
  std::string tlsKeys() const {
    return fmt::format("TLSCertificateFile: {}\nTLSKeyFile: {}\n", serverCertificate(),
                       serverKey());
  }

  // Options for a caller that trusts the authority behind the server's pair. The same value as
  // minimum and maximum pins the handshake to one protocol version; 0 is passed when the version
  // does not matter.
  TlsCallerOptions trusting(int version = 0) const {
    TlsCallerOptions o;
    o.caFile = ca.certificateFile();
    o.minVersion = version;
    o.maxVersion = version;
    return o;
  }

  // A data callback with a time of its own, so that no two are the same callback.
  std::string nextBody() {
    // The time goes up before it is used, so the first body has time 1 and the second time 2. The
    // tests that count cache files rely on this, because a repeated device, data and time would be
    // stored once. Doubled braces are literal ones for fmt.
    return fmt::format(R"({{"device":"1A2B3C","data":"0102","time":{}}})", ++time);
  }

  // Sends on the caller's existing connection, so a test can show that a connection opened before
  // a reload still works.
  TlsAnswer postData(TlsCaller& caller) {
    return caller.request("POST", "/sigfox/data", nextBody());
  }

  // Built from `dir`, a member of a base class and so ready by then. The pairs below stay empty
  // until SetUp() issues them.
  TestAuthority ca{dir / "pki", "orvo-test"};
  TestPair first, second;
  int time = 0;
};

TEST_F(TlsTest, CallbacksOverTls13And12AreAnsweredAndStored) {
  auto service = startService(tlsKeys() + "Roles: callbacks\n");
  for (const auto& [version, name] :
       {std::pair{TLS1_3_VERSION, "TLSv1.3"}, std::pair{TLS1_2_VERSION, "TLSv1.2"}}) {
    TlsCaller caller(port, trusting(version));
    ASSERT_TRUE(caller.handshaken()) << name << ": " << caller.error();
    EXPECT_EQ(caller.protocol(), name);
    // Serials are compared as hexadecimal text: the pair issued with 0x1001 reads "1001".
    EXPECT_EQ(caller.peerSerial(), "1001");
    const TlsAnswer answer = postData(caller);
    EXPECT_EQ(answer.status, 201) << name;
    EXPECT_EQ(answer.body, kStored);
  }
  // One file for each protocol version, as the two bodies have different times.
  EXPECT_EQ(cacheFiles().size(), 2u);
}

TEST_F(TlsTest, OldProtocolsAndPlainRequestsAreRefusedWithoutHarm) {
  auto service = startService(tlsKeys() + "Roles: callbacks\nMetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");

  // Each pass offers a single old version and fails in the handshake; these two failures are the 2
  // expected of the "handshake" counter below.
  for (const int old : {TLS1_1_VERSION, TLS1_VERSION}) {
    TlsCaller caller(port, trusting(old));
    EXPECT_FALSE(caller.handshaken()) << caller.protocol();
  }
  // Plain HTTP on the TLS port: a plain 400, then the connection closes.
  RawCaller plain(port);
  // The request is complete, with a body as long as its Content-Length says, so the lack of TLS is
  // the reason for the 400.
  ASSERT_TRUE(plain.send("POST /sigfox/data HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  const std::string answer = plain.receive(5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
  EXPECT_NE(answer.find("this port speaks HTTPS"), std::string::npos);
  EXPECT_TRUE(plain.closed());

  // Nothing stored, nothing broken.
  EXPECT_TRUE(cacheFiles().empty());
  TlsCaller caller(port, trusting());
  EXPECT_EQ(postData(caller).status, 201);
  EXPECT_TRUE(service->running());
  const std::string text = exposition(metricsPort);
  // Exact counts show that the plain request is booked under its own reason and not as a failed
  // handshake too.
  EXPECT_EQ(sample(text, R"(orvo_callback_connections_refused_total{reason="handshake"})"), 2);
  EXPECT_EQ(sample(text, R"(orvo_callback_connections_refused_total{reason="plaintext"})"), 1);
}

TEST_F(TlsTest, SighupGivesNewHandshakesTheNewPairWhileOpenConnectionsKeepTheirs) {
  auto service = startService(tlsKeys() + "Roles: callbacks\n");
  // This connection stays open through both reloads below, one that succeeds and one that fails.
  TlsCaller before(port, trusting());
  ASSERT_TRUE(before.handshaken()) << before.error();
  EXPECT_EQ(before.peerSerial(), "1001");
  EXPECT_EQ(postData(before).status, 201);

  installPair(second);
  service->signal(SIGHUP);
  // The signal is handled in the service's own time: a handshake made before this record could
  // still be given serial 1001.
  ASSERT_TRUE(
      service->waitForErr("Loaded the TLS pair of the callback server (signal SIGHUP): "
                          "serial [1002]",
                          5s))
      << service->err();
  TlsCaller after(port, trusting());
  EXPECT_EQ(after.peerSerial(), "1002");
  EXPECT_EQ(postData(after).status, 201);
  // The connection opened before keeps working on its own pair.
  EXPECT_EQ(postData(before).status, 201);

  // A key that is not the certificate's: the pair in use stays, with an error record.
  fs::copy_file(first.keyFile, serverKey(), fs::copy_options::overwrite_existing);
  // The certificate in place is the second pair's and the key now the first's, so they do not
  // belong together.
  service->signal(SIGHUP);
  ASSERT_TRUE(service->waitForErr("Could not load the new TLS pair of the callback server", 5s))
      << service->err();
  EXPECT_NE(service->err().find("it keeps the one it has, serial [1002]"), std::string::npos);
  TlsCaller kept(port, trusting());
  EXPECT_EQ(kept.peerSerial(), "1002");
  EXPECT_EQ(postData(kept).status, 201);
  EXPECT_TRUE(service->running());
  // Four callbacks were answered with 201: two on `before`, one on `after` and one on `kept`.
  EXPECT_EQ(cacheFiles().size(), 4u);
}

TEST_F(TlsTest, AChangedFileIsLoadedWithoutASignalAndAnExpiredPairIsNot) {
  // The two offsets count from now: valid from 48 hours ago until 24 hours ago.
  const TestPair expired =
      ca.issue("expired", 0x1003, -std::chrono::hours(48), -std::chrono::hours(24));
  // Shortens the service's minute to 100 ms, so that its regular look at the files falls well
  // within the waits below.
  auto service =
      startService(tlsKeys() + "Roles: callbacks\n", {{"ORVO_ZADE_TEST_MINUTE_MS", "100"}});
  installPair(expired);
  ASSERT_TRUE(service->waitForErr("(serial 1003) expired", 5s)) << service->err();
  // The expired files are still at the paths, yet a new handshake gets the pair that was loaded at
  // start.
  EXPECT_EQ(TlsCaller(port, trusting()).peerSerial(), "1001");

  installPair(second);
  // The record names changed files as its reason, which tells this load from one asked for by
  // SIGHUP.
  ASSERT_TRUE(service->waitForErr("(its files changed): serial [1002]", 5s)) << service->err();
  TlsCaller caller(port, trusting());
  EXPECT_EQ(caller.peerSerial(), "1002");
  EXPECT_EQ(postData(caller).status, 201);
}

TEST_F(TlsTest, AFifoAtTheKeyPathHoldsUpNeitherTheReloadNorTheStop) {
  // The minute's look finds the changed files too.
  auto service =
      startService(tlsKeys() + "Roles: callbacks\n", {{"ORVO_ZADE_TEST_MINUTE_MS", "100"}});
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and here nobody
  // does. A service that simply opened the path would hang in the reload, and perhaps in the stop
  // as well; the short waits below would show it.
  fs::remove(serverKey());
  ASSERT_EQ(::mkfifo(serverKey().c_str(), 0600), 0);
  service->signal(SIGHUP);
  EXPECT_TRUE(service->waitForErr(
      "Could not load the new TLS pair of the callback server (signal SIGHUP)", 3s))
      << service->err();
  EXPECT_NE(service->err().find("it is a FIFO, no file"), std::string::npos);
  {
    // The inner block ends this caller before the stop is timed, so no open connection of the test
    // can delay it.
    TlsCaller caller(port, trusting());
    EXPECT_EQ(caller.peerSerial(), "1001") << "the pair in use stays";
    EXPECT_EQ(postData(caller).status, 201);
  }
  service->signal(SIGTERM);
  const auto status = service->wait(6s);
  ASSERT_TRUE(status) << "still running 6 s after SIGTERM";
  EXPECT_TRUE(status->exited() && status->code == 0) << status->describe();
}

TEST_F(TlsTest, AKeyFileEveryUserMayReadIsWarnedAboutAtEachLoad) {
  const std::string warning = "can be read by every user of this machine (mode 0644)";
  // Without an option, permissions() replaces the whole mode: owner read and write plus group read
  // make 0640.
  fs::permissions(serverKey(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto service = startService(tlsKeys() + "Roles: callbacks\n");
  service->signal(SIGHUP);
  ASSERT_TRUE(service->waitForErr("Loaded the TLS pair of the callback server", 5s))
      << service->err();
  // Looked at only after the reload is reported, so both the load at start and the one on SIGHUP
  // had their chance to warn.
  EXPECT_EQ(service->err().find("can be read by every user"), std::string::npos)
      << "0640 is the advised mode";

  // Adds a single bit: 0640 and 0004 give the 0644 that the warning names.
  fs::permissions(serverKey(), fs::perms::others_read, fs::perm_options::add);
  service->signal(SIGHUP);
  ASSERT_TRUE(service->waitForErr(warning, 5s)) << service->err();
  EXPECT_NE(service->err().find("The TLS key file [" + serverKey() + "] of the callback server"),
            std::string::npos);
  service->signal(SIGTERM);
  ASSERT_TRUE(service->wait(10s));

  // And at start.
  auto again = startService(tlsKeys() + "Roles: callbacks\n");
  // A new process has an error stream of its own, so this warning cannot be left over from the
  // reload above.
  EXPECT_TRUE(again->waitForErr(warning, 5s)) << again->err();
}

TEST_F(TlsTest, AnExpiredCertificateIsWarnedAboutAtOnceAndNamedByHealth) {
  // Good for 6 s after its making: long enough to start with, not to run with.
  const TestPair brief = ca.issue("brief", 0x1004, -std::chrono::hours(1), 6s);
  // Taken after the certificate was made, so it is not earlier than the real end of validity. The
  // wait below is what remains of the 6 s plus a margin of 3 s: if starting took 1 s, that is 5 +
  // 3 = 8 s.
  const auto expiry = std::chrono::steady_clock::now() + 6s;
  installPair(brief);
  auto service = startService(tlsKeys() + "Roles: callbacks\nMetricsAddress: 127.0.0.1:0\n",
                              {{"ORVO_ZADE_TEST_MINUTE_MS", "200"}});
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  ASSERT_NE(metricsPort, 0) << service->err();
  // Warned at start, as it expires within 14 days.
  EXPECT_NE(service->err().find("serial [1004], expires ["), std::string::npos) << service->err();

  // The next look after the moment says it, not a day after the last warning.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      expiry - std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(service->waitForErr("serial [1004], expired [", wait)) << service->err();
  http::Request r;
  r.url = fmt::format("http://127.0.0.1:{}/health", metricsPort);
  const auto health = http::send(http::Client::PerRequest, r);
  ASSERT_TRUE(health) << health.error();
  // An expired certificate turns /health to 503, while /readyz below must stay at 200.
  EXPECT_EQ(health.response().code, 503);
  EXPECT_NE(health.response().body.find(
                "the TLS certificate of the callback server, serial [1004], expired ["),
            std::string::npos)
      << health.response().body;
  r.url = fmt::format("http://127.0.0.1:{}/readyz", metricsPort);
  EXPECT_EQ(http::send(http::Client::PerRequest, r).response().code, 200)
      << "a restart mends no certificate";
}

TEST_F(TlsTest, ACallerMustShowACertificateOfTheClientCaWhenOneIsSet) {
  // Two authorities besides the one that issued the server's pair. The stranger's pair is
  // well-made and differs in its issuer, so a refusal must come from checking the chain and not
  // from a missing certificate.
  const TestAuthority clients(dir / "pki", "clients");
  const TestAuthority other(dir / "pki", "other");
  const TestPair known = clients.issue("balancer", 0x2001);
  const TestPair stranger = other.issue("stranger", 0x3001);
  auto service = startService(
      tlsKeys() + "Roles: callbacks\nTLSClientCAFile: " + clients.certificateFile() + "\n");

  struct Case {
    const char* name;
    const TestPair* pair;
    // The status 0 stands for no answer at all, which is what a refused caller gets.
    int status;
  };
  for (const Case& c : {Case{"another CA's", &stranger, 0}, Case{"none", nullptr, 0},
                        Case{"the client CA's", &known, 201}}) {
    TlsCallerOptions o = trusting();
    if (c.pair != nullptr) {
      o.certificateFile = c.pair->certificateFile;
      o.keyFile = c.pair->keyFile;
    }
    TlsCaller caller(port, o);
    // With TLS 1.3 the server judges the certificate after the client's side of the handshake
    // ended: the refusal shows on the first request.
    EXPECT_EQ(postData(caller).status, c.status) << c.name << ": " << caller.error();
  }
  // Only the caller with a certificate of the client CA had its callback stored.
  EXPECT_EQ(cacheFiles().size(), 1u);
  EXPECT_TRUE(service->running());
}

TEST_F(TlsTest, ACallerOutsideTheAllowListIsClosedUnansweredAndCounted) {
  auto service = startService(
      "Roles: callbacks\nCallbackAllowFrom: [127.0.0.1/32, '2001:db8::/32']\n"
      "MetricsAddress: 127.0.0.1:0\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  const std::string body = nextBody();
  // "Connection: close" makes the service close after its answer, so exchangeFrom() returns then
  // instead of waiting out its second of silence.
  const std::string request = fmt::format(
      "POST /sigfox/data HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);

  // Both sources send the very same bytes, so the address alone decides. The outsider goes first,
  // while an empty cache still proves that nothing of it was stored.
  EXPECT_EQ(exchangeFrom("127.0.0.2", port, request), "");
  EXPECT_TRUE(cacheFiles().empty());
  const std::string inside = exchangeFrom("127.0.0.1", port, request);
  EXPECT_EQ(answerCodes(inside), std::vector<int>{201}) << inside;
  EXPECT_EQ(cacheFiles().size(), 1u);

  const std::string text = exposition(metricsPort);
  EXPECT_EQ(sample(text, R"(orvo_callback_connections_refused_total{reason="source"})"), 1);
}

TEST_F(TlsTest, BehindATrustedProxyEachRequestIsJudgedByItsForwardedCaller) {
  // The proxy's own address is not in the allow-list. It may connect, but a request without a
  // forwarded address is refused with 403.
  auto service = startService(
      "Roles: callbacks\nCallbackAllowFrom: 192.0.2.0/24\nTrustedProxies: 127.0.0.1\n");
  struct Case {
    const char* forwardedFor;  // nullptr: no header
    int status;
  };
  // The third case holds an allowed address followed by one outside the list and is refused: the
  // last entry counts, the one the nearest proxy adds, while a caller can write anything before
  // it.
  for (const Case& c : {Case{"192.0.2.9", 201}, Case{"198.51.100.7", 403},
                        Case{"192.0.2.9, 198.51.100.7", 403}, Case{nullptr, 403}}) {
    http::Headers headers;
    if (c.forwardedFor != nullptr) headers.push_back({"X-Forwarded-For", c.forwardedFor});
    const auto r = data(nextBody(), headers);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.response().code, c.status) << (c.forwardedFor ? c.forwardedFor : "none");
  }
  EXPECT_EQ(cacheFiles().size(), 1u);
  // Any other peer is no proxy: closed at accept.
  EXPECT_EQ(exchangeFrom("127.0.0.2", port, "GET /sigfox/ping HTTP/1.1\r\nHost: x\r\n\r\n"), "");
}

TEST_F(TlsTest, TheMetricsServerSpeaksTlsWithTheCallbackPairAndWantsItsToken) {
  auto service =
      startService(tlsKeys() +
                   "Roles: callbacks\nMetricsAddress: 127.0.0.1:0\nMetricsTLS: callback\n"
                   "MetricsToken: scrape-token-7\n");
  const std::uint16_t metricsPort = listeningPort(*service, "Serving /metrics and /health on [");
  TlsCaller caller(metricsPort, trusting());
  ASSERT_TRUE(caller.handshaken()) << caller.error();
  // "MetricsTLS: callback" makes the metrics server use the callback server's pair, hence the same
  // serial.
  EXPECT_EQ(caller.peerSerial(), "1001");
  struct Case {
    const char* path;
    const char* authorization;
    int status;
  };
  // The right token under the Basic scheme is refused, while "bearer" in lower case is accepted,
  // as scheme names ignore case. The probes /livez and /readyz answer without a token.
  for (const Case& c :
       {Case{"/metrics", nullptr, 401}, Case{"/metrics", "Bearer wrong", 401},
        Case{"/metrics", "Basic scrape-token-7", 401}, Case{"/livez", nullptr, 200},
        Case{"/readyz", nullptr, 200}, Case{"/metrics", "bearer scrape-token-7", 200}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization != nullptr) headers.emplace_back("Authorization", c.authorization);
    const TlsAnswer answer = caller.request("GET", c.path, "", headers);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << (c.authorization ? c.authorization : "");
    // Only the last case gets past this line; the other answers hold no exposition to read.
    if (answer.status != 200 || std::string_view(c.path) != "/metrics") continue;
    // The certificate's end of validity, 30 days from its making.
    const double expiry =
        sample(answer.body, R"(orvo_tls_certificate_expiry_timestamp_seconds{server="callback"})");
    const double now = static_cast<double>(std::time(nullptr));
    // 30 days are 30 * 86400 = 2,592,000 seconds; the 120 on either side allow for the time since
    // the pair was made.
    EXPECT_NEAR(expiry, now + 30 * 86400, 120);
    EXPECT_EQ(
        sample(answer.body, R"(orvo_tls_certificate_expiry_timestamp_seconds{server="metrics"})"),
        expiry);
  }
  // The token must not appear in the log, even after requests that were refused.
  EXPECT_EQ(service->err().find("scrape-token-7"), std::string::npos);
}

TEST_F(TlsTest, TlsSettingsThatCannotWorkEndStartWithStatusTwo) {
  struct Case {
    std::string config;
    std::string error;
  };
  const std::string pair = tlsKeys();
  // Each entry is wrong as a setting, before any file matters: half a pair, a client CA without a
  // server pair, an unknown value, a prefix longer than the 32 bits of an IPv4 address, and a host
  // name where an address belongs.
  for (const Case& c : std::vector<Case>{
           {"TLSCertificateFile: /a.pem\n", "TLSCertificateFile and TLSKeyFile go together"},
           {"MetricsTLSKeyFile: /a.pem\n", "MetricsTLSCertificateFile and MetricsTLSKeyFile go"},
           {"TLSClientCAFile: /ca.pem\n", "TLSClientCAFile needs TLSCertificateFile"},
           {"MetricsTLS: yes\n" + pair, "MetricsTLS is `callback` or empty, not [yes]"},
           {"MetricsTLS: callback\n", "MetricsTLS: callback needs TLSCertificateFile"},
           {"CallbackAllowFrom: 10.0.0.0/33\n", "CallbackAllowFrom: [10.0.0.0/33] has no valid"},
           {"TrustedProxies: lb.example\n", "TrustedProxies: [lb.example] is no IPv4"},
       }) {
    // With -check the service judges the configuration and ends, so paths such as /a.pem need not
    // exist.
    const auto r = run({"-check", "-config", write("bad.yaml", configText(c.config))});
    EXPECT_EQ(r.status.code, 2) << c.config;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.config << r.err;
  }
  // A pair that does not load at start: the files are looked at only when the service starts.
  fs::copy_file(second.keyFile, serverKey(), fs::copy_options::overwrite_existing);
  // The settings are valid here, so this run goes without -check: the mismatch comes out when the
  // pair is loaded.
  const auto mismatched = run({"-config", write("mismatched.yaml", configText(pair))});
  EXPECT_EQ(mismatched.status.code, 2);
  EXPECT_NE(mismatched.err.find("is not the certificate's"), std::string::npos) << mismatched.err;

  const auto checked =
      run({"-check", "-config", write("good.yaml", configText(pair + "MetricsToken: tok-9\n"))});
  // A valid configuration is printed as JSON on standard output, with the token replaced; the last
  // check looks for it in the whole output, not just in its own field.
  ASSERT_EQ(checked.status.code, 0) << checked.err;
  EXPECT_EQ((*parseJson(checked.out).value)["MetricsToken"], "<withheld>");
  EXPECT_EQ(checked.out.find("tok-9"), std::string::npos);
}

TEST_F(TlsTest, TheKubernetesExampleServesCallbacksAndMetricsOverTls) {
  // Checks the example from the source tree itself, so that it cannot drift from what the service
  // accepts. The secrets come from the environment, and the files under /etc/orvo/tls need not
  // exist for -check.
  const auto r =
      run({"-check", "-config", std::string(ORVO_SOURCE_DIR) + "/deploy/kubernetes/config.yaml"},
          {{"EtcdPassword", "p"}, {"OrvoPassword", "p"}, {"MetricsToken", "from-the-secret"}});
  ASSERT_EQ(r.status.code, 0) << r.err;
  const Json effective = *parseJson(r.out).value;
  EXPECT_EQ(effective["TLSCertificateFile"], "/etc/orvo/tls/tls.crt");
  EXPECT_EQ(effective["TLSKeyFile"], "/etc/orvo/tls/tls.key");
  EXPECT_EQ(effective["MetricsTLS"], "callback");
  EXPECT_EQ(effective["MetricsToken"], "<withheld>");
}

// sslscan (a Debian package, installed by scripts/install-deps) lists what the port accepts.
TEST_F(TlsTest, SslscanFindsNoProtocolBelowTls12AndNoWeakCipher) {
  // The shell's "command -v" ends with 0 only if the program is found; without it the test is
  // skipped, not failed.
  if (std::system("command -v sslscan >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sslscan is not installed: scripts/install-deps installs it";
  }
  auto service = startService(tlsKeys() + "Roles: callbacks\n");
  ProcessOptions o;
  // Colour codes would stand before the words that starts_with() looks for below, so they are
  // turned off.
  o.argv = {"sslscan", "--no-colour", "--no-heartbleed", fmt::format("127.0.0.1:{}", port)};
  const ProcessResult r = runProcess(o, 60s);
  ASSERT_EQ(r.status.code, 0) << r.err;
  // Counts the cipher lines judged in the loop. Without the check that it is above 0, a scan that
  // listed no cipher would pass with nothing examined.
  int accepted = 0;
  for (const std::string& line : lines(r.out)) {
    for (const char* old : {"SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"}) {
      if (line.starts_with(old)) {
        EXPECT_NE(line.find("disabled"), std::string::npos) << line;
      }
    }
    // Only the lines of accepted ciphers go on from here; each must name TLS 1.2 or 1.3 and an
    // authenticated cipher, GCM or ChaCha20.
    if (!line.starts_with("Accepted") && !line.starts_with("Preferred")) continue;
    ++accepted;
    EXPECT_TRUE(line.find("TLSv1.2") != std::string::npos ||
                line.find("TLSv1.3") != std::string::npos)
        << line;
    EXPECT_TRUE(line.find("GCM") != std::string::npos || line.find("CHACHA20") != std::string::npos)
        << line;
  }
  EXPECT_GT(accepted, 0) << r.out;
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace orvo::e2e
