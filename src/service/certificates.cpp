#include "service/certificates.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logger.h"
#include "core/metrics.h"

namespace orvo {
namespace {

const Log tlsLog("tls");

Expected<void> checkPair(std::string_view certificateKey, const std::string& certificate,
                         std::string_view keyKey, const std::string& key) {
  if (certificate.empty() != key.empty()) {
    return Unexpected(
        fmt::format("{} and {} go together: set both or neither", certificateKey, keyKey));
  }
  return {};
}

std::string wallText(std::int64_t unixSeconds) {
  return formatTickTime(Clock::Wall{std::chrono::seconds(unixSeconds)});
}

}  // namespace

Expected<void> checkTransportSettings(const Configuration& c) {
  if (auto r = checkPair("TLSCertificateFile", c.TLSCertificateFile, "TLSKeyFile", c.TLSKeyFile);
      !r) {
    return r;
  }
  if (!c.TLSClientCAFile.empty() && c.TLSCertificateFile.empty()) {
    return Unexpected("TLSClientCAFile needs TLSCertificateFile and TLSKeyFile");
  }
  if (auto r = checkPair("MetricsTLSCertificateFile", c.MetricsTLSCertificateFile,
                         "MetricsTLSKeyFile", c.MetricsTLSKeyFile);
      !r) {
    return r;
  }
  if (!c.MetricsTLS.empty() && c.MetricsTLS != "callback") {
    return Unexpected(fmt::format("MetricsTLS is `callback` or empty, not [{}]", c.MetricsTLS));
  }
  if (c.MetricsTLS == "callback") {
    if (!c.MetricsTLSCertificateFile.empty()) {
      return Unexpected(
          "MetricsTLS: callback borrows the callback pair: leave "
          "MetricsTLSCertificateFile and MetricsTLSKeyFile unset");
    }
    if (c.TLSCertificateFile.empty()) {
      return Unexpected("MetricsTLS: callback needs TLSCertificateFile and TLSKeyFile");
    }
  }
  for (const auto& [name, text] : {std::pair{"CallbackAllowFrom", &c.CallbackAllowFrom},
                                   std::pair{"TrustedProxies", &c.TrustedProxies}}) {
    if (auto list = AddressList::parse(*text); !list) {
      return Unexpected(fmt::format("{}: {}", name, list.error()));
    }
  }
  return {};
}

Expected<TransportSecurity> loadTransportSecurity(const Configuration& c, Clock& clock) {
  if (auto checked = checkTransportSettings(c); !checked) return Unexpected(checked.error());
  TransportSecurity out;
  if (!c.TLSCertificateFile.empty()) {
    auto loaded = tls::TlsCredentials::load({.certificateFile = c.TLSCertificateFile,
                                             .keyFile = c.TLSKeyFile,
                                             .clientCaFile = c.TLSClientCAFile},
                                            clock.wall());
    if (!loaded) return Unexpected("the callback server's TLS pair: " + loaded.error());
    out.callback = std::move(*loaded);
  }
  if (!c.MetricsTLSCertificateFile.empty()) {
    auto loaded = tls::TlsCredentials::load({.certificateFile = c.MetricsTLSCertificateFile,
                                             .keyFile = c.MetricsTLSKeyFile,
                                             .clientCaFile = {}},
                                            clock.wall());
    if (!loaded) return Unexpected("the metrics server's TLS pair: " + loaded.error());
    out.metrics = std::move(*loaded);
  } else if (c.MetricsTLS == "callback") {
    out.metrics = out.callback;
  }
  out.callbackSources =
      SourcePolicy(*AddressList::parse(c.CallbackAllowFrom), *AddressList::parse(c.TrustedProxies));
  return out;
}

CertificateWatch::CertificateWatch(std::vector<std::string> servers,
                                   std::shared_ptr<tls::TlsCredentials> credentials, Clock& clock)
    : servers_(std::move(servers)), credentials_(std::move(credentials)), clock_(clock) {
  std::lock_guard lock(mutex_);
  noteExpiry();
}

std::string CertificateWatch::serversText() const {
  return fmt::format("{}", fmt::join(servers_, " and "));
}

void CertificateWatch::reload(std::string_view why) {
  std::lock_guard lock(mutex_);
  reloadLocked(why);
}

void CertificateWatch::reloadLocked(std::string_view why) {
  const tls::CertificateFacts old = credentials_->facts();
  auto loaded = credentials_->reload(clock_.wall());
  if (!loaded) {
    tlsLog.error(
        "Could not load the new TLS pair of the {} server ({}); it keeps the one it has, serial "
        "[{}]. [{}]",
        serversText(), why, old.serial, loaded.error());
  } else {
    tlsLog.info(
        "Loaded the TLS pair of the {} server ({}): serial [{}], subject [{}], expires "
        "[{}]; new connections take it",
        serversText(), why, loaded->serial, loaded->subject, wallText(loaded->notAfter));
    if (loaded->serial != old.serial || loaded->notAfter != old.notAfter) warned_.reset();
  }
  noteExpiry();
}

void CertificateWatch::look() {
  std::lock_guard lock(mutex_);
  if (credentials_->filesChanged()) return reloadLocked("its files changed");
  noteExpiry();
}

void CertificateWatch::noteExpiry() {
  const tls::CertificateFacts facts = credentials_->facts();
  for (const std::string& server : servers_) metrics::tlsCertificateExpiry(server, facts.notAfter);
  const Clock::Wall now = clock_.wall();
  const Clock::Wall expiry{std::chrono::seconds(facts.notAfter)};
  if (now < expiry - kExpiryWarningLead) return;
  if (warned_ && now - *warned_ < std::chrono::hours(24)) return;
  warned_ = now;
  if (now >= expiry) {
    tlsLog.warn(
        "The TLS certificate of the {} server, serial [{}], expired [{}]: callers refuse "
        "it; replace its files",
        serversText(), facts.serial, wallText(facts.notAfter));
    return;
  }
  const auto left = std::chrono::duration_cast<std::chrono::hours>(expiry - now);
  tlsLog.warn(
      "The TLS certificate of the {} server, serial [{}], expires [{}], in {} day(s) "
      "and {} hour(s): replace its files",
      serversText(), facts.serial, wallText(facts.notAfter), left.count() / 24, left.count() % 24);
}

std::vector<std::unique_ptr<CertificateWatch>> watchCertificates(const TransportSecurity& t,
                                                                 Clock& clock) {
  std::vector<std::unique_ptr<CertificateWatch>> out;
  if (t.callback) {
    std::vector<std::string> servers{"callback"};
    if (t.metrics == t.callback) servers.emplace_back("metrics");
    out.push_back(std::make_unique<CertificateWatch>(servers, t.callback, clock));
  }
  if (t.metrics && t.metrics != t.callback) {
    out.push_back(
        std::make_unique<CertificateWatch>(std::vector<std::string>{"metrics"}, t.metrics, clock));
  }
  return out;
}

}  // namespace orvo
