// The transport side of the servers from the configuration: the TLS pairs of the callback and
// metrics servers, checked and loaded at start and watched while the service runs (loaded
// again on SIGHUP or a changed file, their expiry on /metrics, a warning each day from 14 days
// before it), and who may call the callback server.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/configuration.h"
#include "support/addressList.h"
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

// One loaded pair as its servers ("callback", "metrics") hand it out.
class CertificateWatch {
 public:
  CertificateWatch(std::vector<std::string> servers,
                   std::shared_ptr<tls::TlsCredentials> credentials, Clock& clock);

  // Loads the files again: new handshakes take the new pair; one that does not load leaves
  // the old one in place with an error record.
  void reload(std::string_view why);
  // The regular look: a reload when a file changed, the expiry metric, and the warning when
  // the certificate expires within kExpiryWarningLead and none was given for a day.
  void look();

 private:
  void reloadLocked(std::string_view why);
  void noteExpiry();
  std::string serversText() const;

  std::vector<std::string> servers_;
  std::shared_ptr<tls::TlsCredentials> credentials_;
  Clock& clock_;
  std::mutex mutex_;  // the signal's thread and the regular look
  std::optional<Clock::Wall> warned_;
};

// The watches of the loaded pairs, one per distinct pair.
std::vector<std::unique_ptr<CertificateWatch>> watchCertificates(const TransportSecurity& t,
                                                                 Clock& clock);

}  // namespace orvo
