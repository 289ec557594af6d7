// The transport side of the servers from the configuration: the TLS pairs of the callback and
// metrics servers, checked and loaded at start and watched while the service runs (loaded
// again on SIGHUP or a changed file, off the signal's thread and within a time limit; their
// expiry on /metrics and /health, a warning each day from 14 days before it; a key file every
// user may read), and who may call the callback server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/configuration.h"
#include "support/addressList.h"
#include "support/clock.h"
#include "support/tls.h"

namespace orvo {

// From this long before its expiry a certificate earns a warning record each day.
inline constexpr std::chrono::hours kExpiryWarningLead{14 * 24};

// The keys alone, for -check too: each pair both or neither, MetricsTLS known and with a pair
// to use, the address lists readable.
Expected<void> checkTransportSettings(const Configuration& c);

struct TransportSecurity {
  std::shared_ptr<tls::TlsCredentials> callback;  // null: plain HTTP
  std::shared_ptr<tls::TlsCredentials> metrics;   // null: plain; may be the callback's
  SourcePolicy callbackSources;
};

// Loads the pairs the configuration names; the reason when one does not load.
Expected<TransportSecurity> loadTransportSecurity(const Configuration& c, Clock& clock);

// One loaded pair as its servers ("callback", "metrics") hand it out. Its looks and reloads
// read files and may hang on a dead file system: they run on the CertificateKeeper's file
// thread, one at a time, and hold no lock while they read.
class CertificateWatch {
 public:
  CertificateWatch(std::vector<std::string> servers,
                   std::shared_ptr<tls::TlsCredentials> credentials, Clock& clock);

  // Loads the files again: new handshakes take the new pair; one that does not load leaves
  // the old one in place with an error record.
  void reload(std::string_view why);
  // The regular look: a reload when a file changed, the expiry metric, and the warning when
  // the certificate expires within kExpiryWarningLead and none was given for a day, or at once
  // when it has expired since the last one.
  void look();
  // "the TLS certificate of the callback server, serial [...], expired [...]..." once the
  // certificate handed out has expired at `now`; from any thread.
  std::optional<std::string> expiryProblem(Clock::Wall now) const;

 private:
  void noteExpiry();
  void noteKeyExposure() const;
  std::string serversText() const;

  std::vector<std::string> servers_;
  std::shared_ptr<tls::TlsCredentials> credentials_;
  Clock& clock_;
  std::optional<Clock::Wall> warned_;
  bool warnedExpired_ = false;
};

// Keeps the pairs current without ever making the signal's thread or a stop wait on a file: a
// look every `period` and a reload when asked (SIGHUP), each on a file thread of its own. One
// that has not ended within `limit` (a hung network file system) is given up with an error
// record, and no other starts while it hangs.
struct CertificateChores {
  std::function<void()> look;
  std::function<void(const std::string& why)> reload;
};
class CertificateKeeper {
 public:
  CertificateKeeper(CertificateChores chores, std::chrono::milliseconds period,
                    std::chrono::milliseconds limit);
  ~CertificateKeeper();
  CertificateKeeper(const CertificateKeeper&) = delete;
  CertificateKeeper& operator=(const CertificateKeeper&) = delete;

  // From any thread, the signal's included: returns at once.
  void askReload(std::string why);
  // Ends the keeper at once; a chore that hangs is left to its file thread.
  void stop();

 private:
  struct State;
  void run();
  void runChore(std::function<void()> chore, std::string_view what);

  std::shared_ptr<State> state_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds limit_;
  std::thread thread_;
};

// The watches of the loaded pairs, one per distinct pair.
std::vector<std::unique_ptr<CertificateWatch>> watchCertificates(const TransportSecurity& t,
                                                                 Clock& clock);

}  // namespace orvo
