/*
 * Checks the TLS settings, loads the pairs they name and keeps those pairs current while the
 * service runs. Checking comes before loading, since the loader relies on what the checks have
 * established. A watch then reloads one pair and reports its expiry and key file mode, while the
 * keeper decides when the watches run. The keeper's own thread waits on a condition variable and
 * starts each chore on a detached thread; the two share a reference-counted state, so a hung read
 * can outlast the keeper without touching freed memory.
 */
#include "service/certificates.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>

#include "core/logger.h"
#include "core/metrics.h"
#include "core/ticker.h"

namespace orvo {
namespace {

const Log tlsLog("tls");

Expected<void> checkPair(std::string_view certificateKey, const std::string& certificate,
                         std::string_view keyKey, const std::string& key) {
  // Compares emptiness, not content: "a.pem" with "" fails, while two names or two empty strings
  // pass.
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
  // Testing the certificate is enough here and below, because the pair check above has shown that
  // the key is set whenever the certificate is.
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
  // Parsed just to find errors; the result is dropped and loadTransportSecurity parses the same
  // text again.
  for (const auto& [name, text] : {std::pair{"CallbackAllowFrom", &c.CallbackAllowFrom},
                                   std::pair{"TrustedProxies", &c.TrustedProxies}}) {
    if (auto list = AddressList::parse(*text); !list) {
      return Unexpected(fmt::format("{}: {}", name, list.error()));
    }
  }
  return {};
}

Expected<TransportSecurity> loadTransportSecurity(const Configuration& c, Clock& clock) {
  // Must come first: the dereferences of the parsed address lists further down have no test of
  // their own and rely on this check.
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
    // The same object, not a second load: one reload serves both servers, and watchCertificates
    // recognizes the sharing by comparing the pointers. The settings check guarantees that the
    // callback pair was loaded above.
    out.metrics = out.callback;
  }
  out.callbackSources =
      SourcePolicy(*AddressList::parse(c.CallbackAllowFrom), *AddressList::parse(c.TrustedProxies));
  return out;
}

CertificateWatch::CertificateWatch(std::vector<std::string> servers,
                                   std::shared_ptr<tls::TlsCredentials> credentials, Clock& clock)
    : servers_(std::move(servers)), credentials_(std::move(credentials)), clock_(clock) {
  // Both run at construction, so an exposed key or a certificate near its end is reported at
  // start, not a period later.
  noteKeyExposure();
  noteExpiry();
}

std::string CertificateWatch::serversText() const {
  return fmt::format("{}", fmt::join(servers_, " and "));
}

void CertificateWatch::reload(std::string_view why) {
  // Taken before the reload, which may replace the facts; the comparison and the error record
  // below need the old ones.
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
    // A different certificate starts its warnings afresh. Reading the same one again keeps the
    // marks, so repeated reloads do not repeat the daily warning.
    if (loaded->serial != old.serial || loaded->notAfter != old.notAfter) {
      warned_.reset();
      warnedExpired_ = false;
    }
    noteKeyExposure();
  }
  // Runs after a failed reload too, since the pair that stays in use may be the one about to
  // expire.
  noteExpiry();
}

void CertificateWatch::look() {
  // reload() ends with noteExpiry() itself, so returning here avoids doing that twice.
  if (credentials_->filesChanged()) return reload("its files changed");
  noteExpiry();
}

std::optional<std::string> CertificateWatch::expiryProblem(Clock::Wall now) const {
  const tls::CertificateFacts facts = credentials_->facts();
  // The moment of notAfter itself already counts as expired, as in noteExpiry(). This method
  // leaves the warning marks alone, because they are changed without a lock and callers may be on
  // another thread.
  if (now < Clock::Wall{std::chrono::seconds(facts.notAfter)}) return std::nullopt;
  return fmt::format(
      "the TLS certificate of the {} server, serial [{}], expired [{}]: callers refuse it",
      serversText(), facts.serial, wallText(facts.notAfter));
}

// A key every user of the machine may read is as good as published.
void CertificateWatch::noteKeyExposure() const {
  const tls::CertificateFacts facts = credentials_->facts();
  // Tests the read bit for others: 0644 & 0004 is 4 and warns, 0640 & 0004 is 0 and does not.
  if ((facts.keyFileMode & 0004) == 0) return;
  tlsLog.warn(
      "The TLS key file [{}] of the {} server can be read by every user of this machine (mode "
      "{:04o}): make it 0600, or 0640 for the service's group",
      credentials_->files().keyFile, serversText(), facts.keyFileMode);
}

void CertificateWatch::noteExpiry() {
  const tls::CertificateFacts facts = credentials_->facts();
  // Set before the early returns below, so the metric is current even when no warning is due.
  for (const std::string& server : servers_) metrics::tlsCertificateExpiry(server, facts.notAfter);
  const Clock::Wall now = clock_.wall();
  const Clock::Wall expiry{std::chrono::seconds(facts.notAfter)};
  if (now < expiry - kExpiryWarningLead) return;
  // That it has expired is news at the first look after the moment; the rest once a day.
  const bool expired = now >= expiry;
  // Warned at 10:00 with expiry at 15:00, the first look after 15:00 warns again although 24 hours
  // have not passed. From then on warnedExpired_ is set and the daily spacing applies.
  const bool news = expired && !warnedExpired_;
  if (!news && warned_ && now - *warned_ < std::chrono::hours(24)) return;
  warned_ = now;
  if (expired) {
    warnedExpired_ = true;
    tlsLog.warn(
        "The TLS certificate of the {} server, serial [{}], expired [{}]: callers refuse "
        "it; replace its files",
        serversText(), facts.serial, wallText(facts.notAfter));
    return;
  }
  // Rounded down to whole hours: 61 h 59 min left becomes 61, reported as 2 day(s) and 13 hour(s).
  const auto left = std::chrono::duration_cast<std::chrono::hours>(expiry - now);
  tlsLog.warn(
      "The TLS certificate of the {} server, serial [{}], expires [{}], in {} day(s) "
      "and {} hour(s): replace its files",
      serversText(), facts.serial, wallText(facts.notAfter), left.count() / 24, left.count() % 24);
}

// What the keeper and its file threads share: a file thread that hangs outlives the keeper.
struct CertificateKeeper::State {
  CertificateChores chores;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  // Holds one ask: a second that arrives before the keeper takes the first replaces it, and one
  // reload answers both.
  std::optional<std::string> reloadAsked;
  // True from the start of a file thread until its chore returns, which may be long after the
  // keeper gave up waiting.
  bool choreRunning = false;
  bool hangReported = false;
};

CertificateKeeper::CertificateKeeper(CertificateChores chores, std::chrono::milliseconds period,
                                     std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()), period_(period), limit_(limit) {
  // The chores are in place before the thread starts, so run() can read them without a race.
  state_->chores = std::move(chores);
  thread_ = std::thread([this] { run(); });
}

CertificateKeeper::~CertificateKeeper() { stop(); }

void CertificateKeeper::askReload(std::string why) {
  {
    // The keeper gives up this mutex while it waits and file threads do not hold it while reading,
    // so the caller is not held up by a slow file.
    std::lock_guard lock(state_->mutex);
    state_->reloadAsked = std::move(why);
  }
  state_->cv.notify_all();
}

void CertificateKeeper::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Wakes whichever wait the keeper is in, the one in run() or the one in runChore(), as both use
  // this condition variable and test `stopping`.
  state_->cv.notify_all();
  // The test lets the destructor call stop() again after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void CertificateKeeper::run() {
  auto nextLook = std::chrono::steady_clock::now() + period_;
  std::unique_lock lock(state_->mutex);
  while (!state_->stopping) {
    // The predicate is tested before sleeping, so an ask that came in during a chore is taken at
    // once.
    state_->cv.wait_until(lock, nextLook,
                          [this] { return state_->stopping || state_->reloadAsked.has_value(); });
    if (state_->stopping) break;
    std::function<void()> chore;
    std::string what;
    if (state_->reloadAsked) {
      what = "reload on " + *state_->reloadAsked;
      // The pointer leads into State, which the file thread keeps alive through its own
      // shared_ptr; a pointer into the keeper could dangle after a hang.
      chore = [chores = &state_->chores, why = *state_->reloadAsked] { chores->reload(why); };
      state_->reloadAsked.reset();
    } else if (std::chrono::steady_clock::now() >= nextLook) {
      // Counted from now, not from the missed time, so looks that fell due during a long chore are
      // not made up in a burst. A reload leaves nextLook as it was.
      nextLook = std::chrono::steady_clock::now() + period_;
      what = "look";
      chore = state_->chores.look;
    } else {
      continue;
    }
    // runChore() locks the same mutex, which is not recursive: calling it with the lock held would
    // deadlock.
    lock.unlock();
    runChore(std::move(chore), what);
    lock.lock();
  }
}

// The chore on a file thread of its own, waited for `limit_` at the most.
void CertificateKeeper::runChore(std::function<void()> chore, std::string_view what) {
  std::unique_lock lock(state_->mutex);
  // run() has already cleared the ask, so a reload turned away here is not tried again when the
  // hung read returns.
  if (state_->choreRunning) {
    // An operator's ask is answered each time; the minute's looks once a hang.
    if (!state_->hangReported || what != "look") {
      state_->hangReported = true;
      tlsLog.error(
          "The TLS files are still being read after {} ms (a hung file system?): no {} until "
          "that read returns; the pairs in use stay",
          limit_.count(), what);
    }
    return;
  }
  state_->choreRunning = true;
  state_->hangReported = false;
  // Captures the state and the chore but not `this`, because the detached thread may still run
  // after the keeper is destroyed.
  std::thread([state = state_, chore = std::move(chore)] {
    chore();
    {
      // Changed under the mutex, so the waiter cannot miss the notification between testing its
      // condition and going to sleep.
      std::lock_guard done(state->mutex);
      state->choreRunning = false;
    }
    state->cv.notify_all();
  }).detach();
  // Waiting releases the mutex, which the file thread needs to report its end. A stop counts as
  // ended too, so it leaves no error about a hung read.
  const bool ended = state_->cv.wait_for(
      lock, limit_, [this] { return !state_->choreRunning || state_->stopping; });
  if (!ended) {
    // The looks that follow this same hang then stay silent, while a reload that is asked for
    // still gets its record.
    state_->hangReported = true;
    tlsLog.error(
        "Could not read the TLS files within {} ms for the {} (a hung file system?); the pairs "
        "in use stay, and no other look starts until that read returns",
        limit_.count(), what);
  }
}

std::vector<std::unique_ptr<CertificateWatch>> watchCertificates(const TransportSecurity& t,
                                                                 Clock& clock) {
  std::vector<std::unique_ptr<CertificateWatch>> out;
  if (t.callback) {
    std::vector<std::string> servers{"callback"};
    // A shared pair gets one watch with both names, so its files are loaded once per change and
    // its expiry metric is set for each server.
    if (t.metrics == t.callback) servers.emplace_back("metrics");
    out.push_back(std::make_unique<CertificateWatch>(servers, t.callback, clock));
  }
  // Covers metrics with a pair of its own, with or without TLS on the callback server. Without any
  // pair the result is empty.
  if (t.metrics && t.metrics != t.callback) {
    out.push_back(
        std::make_unique<CertificateWatch>(std::vector<std::string>{"metrics"}, t.metrics, clock));
  }
  return out;
}

}  // namespace orvo
