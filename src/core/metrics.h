// What the service counts and measures, for the Prometheus scrape of /metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/http.h"

namespace orvo::metrics {

// Records one outgoing request: peer ("orvo", "sigfox", "comsol", "fastnet", "etcd"), endpoint
// (a short fixed name such as "device-lookup"), outcome ("2xx" ... "5xx", or "failed" when no
// answer came) and latency.
void requestDone(std::string_view peer, std::string_view endpoint, const http::Result& result,
                 std::chrono::steady_clock::duration took);

// Data and event callbacks by route ("data", "event", "ping", "other") and answer code.
void callbackAnswered(std::string_view route, int status);
// A data callback already stored within the retry window, answered without storing it again.
void callbackDuplicate();
// A stored callback handed to the delivery road before it took the one handed before.
void callbackHandedWhileBusy();
// One store of the cache writer: how many callbacks it held and how long until durable.
void cacheBatchStored(std::size_t callbacks, std::chrono::steady_clock::duration took);
// Cache files by what the replay did with them: "delivered", "dropped", "rejected", "kept".
void replayed(std::string_view outcome, std::size_t files);
// The replay's current pause after a platform that could not take data; 0 when none.
void replayPause(std::chrono::seconds pause);
// The platform breaker's state: "closed", "open" or "half_open".
void breakerState(std::string_view state);
// The delivery road: the limit of the platform's requests in flight and those in flight; the
// files queued and the age of the oldest; the devices paused on their own; a read of the
// whole cache directory.
void deliveryRequests(std::size_t limit, std::size_t inFlight);
void deliveryQueue(std::size_t files, std::chrono::seconds oldest);
void devicesPaused(std::size_t devices);
// What the delivery road keeps: the files it knows, the devices they belong to, the files it
// leaves alone (not removable, not movable) and the devices in their turn.
void deliveryBookkeeping(std::size_t files, std::size_t devices, std::size_t leftAlone,
                         std::size_t turns);
void cacheDirectoryRead();
// The callbacks waiting in the cache directory and the age of the oldest.
void cacheBacklog(std::size_t files, std::chrono::seconds oldest);
// A poll begun; a Sigfox device it went through; the messages one page brought.
void pollStarted();
void polledDevice();
void polledMessages(std::size_t messages);
// A provisioning step: network ("lumek", "sigfox", "fastnet", "comsol"), action ("register",
// "delete") and outcome ("done", "failed").
void provisioned(std::string_view network, std::string_view action, std::string_view outcome);

// Records a provisioning step when it goes out of scope: "done" once done() was called,
// "failed" on every other way out.
class ProvisioningStep {
 public:
  ProvisioningStep(std::string_view network, std::string_view action)
      : network_(network), action_(action) {}
  ~ProvisioningStep() { provisioned(network_, action_, done_ ? "done" : "failed"); }
  ProvisioningStep(const ProvisioningStep&) = delete;
  ProvisioningStep& operator=(const ProvisioningStep&) = delete;
  void done() { done_ = true; }

 private:
  std::string_view network_;
  std::string_view action_;
  bool done_ = false;
};

// Whether this instance holds the election `name` (1) or not (0); only where one runs.
void electionLeader(std::string_view name, bool leading);
// The files set aside in the cache directory's rejected/ folder.
void cacheRejected(std::size_t files);
// When the certificate a TLS server ("callback", "metrics") hands out expires.
void tlsCertificateExpiry(std::string_view server, std::int64_t unixSeconds);
// A callback connection refused before its request reached the routes: "source" (outside
// CallbackAllowFrom), "share" (its source over MaxConnectionsPerSource), "cap" (at
// MaxConnections with no connection that could make room), "handshake" (a failed TLS
// handshake), "plaintext" (plain HTTP on the TLS port).
void callbackConnectionRefused(std::string_view reason);
// A callback connection closed to make room for a new one: "share" (its source, at its share
// while the server is short of room, made room for its own new connection), "cap" (at
// MaxConnections, for another source's or its own).
void callbackConnectionEvicted(std::string_view reason);
// Whether the cache can store callbacks now (the last store failed for want of space, a
// read-only file system or an I/O error, and nothing stored since).
void cacheStoreFailing(bool failing);

// The text exposition of every metric, build information included.
std::string exposition();

// The current values of the counter or gauge family `name`, one per label set; none when the
// family does not exist (yet): for the status page, which shows what is there.
struct Sample {
  std::map<std::string, std::string> labels;
  double value = 0;
};
std::vector<Sample> samples(std::string_view name);

// The clock the per-minute histories below are kept on: the service's, set at start-up; nullptr
// restores the system clock. The clock must outlive its use.
void setClock(Clock* clock);

// Data and event callbacks answered, and cache files delivered, per minute over the last hour,
// oldest first, on that clock's steady time.
std::vector<std::uint64_t> callbacksPerMinute();
std::vector<std::uint64_t> deliveriesPerMinute();

}  // namespace orvo::metrics
