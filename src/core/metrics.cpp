/*
 * Holds the process's Prometheus instruments in one object built on first use, and turns each
 * recording call into a counter increment, a gauge value or a histogram observation on it.
 * Recording functions reach the object through metrics(), and exposition() and samples() read the
 * same registry back. Calls with variable labels find or create their series in a family as they
 * run, while outgoing requests go through a cache of resolved series. Two per-minute histories sit
 * beside the registry, outside the scrape. They are written and read with the steady time of a
 * replaceable clock, so that clock belongs in place before the first record.
 */
#include "core/metrics.h"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>

#include "core/minuteHistory.h"
#include "core/systemClock.h"
#include "core/version.h"

namespace orvo::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Latencies from a millisecond to the request limit of three minutes.
const prometheus::Histogram::BucketBoundaries kLatency = {
    0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 180};
// Bounds are inclusive upper limits: a batch of 3 is first counted under 4, and one of 300 only in
// the +Inf bucket that the library adds.
const prometheus::Histogram::BucketBoundaries kBatch = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// Members initialise in declaration order, so the registry must stay first and each family must
// stay above the series taken from it. The references remain valid because the registry owns the
// families, the families own their series, and neither moves them.
struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Kept as a family because route and code are known only when a callback is answered; it has no
  // series until then.
  prometheus::Family<prometheus::Counter>& callbacks =
      BuildCounter()
          .Name("orvo_callbacks_total")
          .Help("Sigfox callbacks answered, by route and answer code")
          .Register(*registry);
  // Adding the empty label set creates the single series at once, so it is exposed as 0 before the
  // first duplicate.
  prometheus::Counter& duplicates =
      BuildCounter()
          .Name("orvo_callback_duplicates_total")
          .Help("Data callbacks answered as already stored: a retry within the retry window")
          .Register(*registry)
          .Add({});
  prometheus::Counter& handedWhileBusy =
      BuildCounter()
          .Name("orvo_callback_handler_busy_total")
          .Help(
              "Stored callbacks handed to the delivery road before it took the one handed "
              "before (\"Callback handler already busy.\", written at most once a second)")
          .Register(*registry)
          .Add({});
  // The library takes bucket bounds per series, in Add, and not per family, so whoever adds a
  // histogram series has to pass them.
  prometheus::Histogram& batchSize = BuildHistogram()
                                         .Name("orvo_cache_batch_size")
                                         .Help("Callbacks made durable together in one store")
                                         .Register(*registry)
                                         .Add({}, kBatch);
  prometheus::Histogram& flushSeconds =
      BuildHistogram()
          .Name("orvo_cache_flush_seconds")
          .Help("Time from the start of a store until its callbacks are durable")
          .Register(*registry)
          .Add({}, kLatency);
  prometheus::Family<prometheus::Counter>& replay =
      BuildCounter()
          .Name("orvo_replay_files_total")
          .Help("Cache files by what the replay did with them")
          .Register(*registry);
  prometheus::Gauge& pause = BuildGauge()
                                 .Name("orvo_replay_pause_seconds")
                                 .Help(
                                     "The replay's pause after a platform that could not take "
                                     "data; 0 when it runs")
                                 .Register(*registry)
                                 .Add({});
  prometheus::Gauge& waiting = BuildGauge()
                                   .Name("orvo_cache_files_waiting")
                                   .Help("Callbacks waiting in the cache directory")
                                   .Register(*registry)
                                   .Add({});
  prometheus::Gauge& oldest = BuildGauge()
                                  .Name("orvo_cache_oldest_file_age_seconds")
                                  .Help("Age of the oldest callback waiting in the cache")
                                  .Register(*registry)
                                  .Add({});
  prometheus::Gauge& deliveryLimit =
      BuildGauge()
          .Name("orvo_delivery_concurrency_limit")
          .Help("The adaptive limit of delivery requests to the platform in flight")
          .Register(*registry)
          .Add({});
  prometheus::Gauge& deliveryInFlight = BuildGauge()
                                            .Name("orvo_delivery_requests_in_flight")
                                            .Help("Delivery requests to the platform in flight")
                                            .Register(*registry)
                                            .Add({});
  prometheus::Gauge& deliveryQueue = BuildGauge()
                                         .Name("orvo_delivery_queue_files")
                                         .Help("Cache files queued for delivery")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Gauge& deliveryOldest =
      BuildGauge()
          .Name("orvo_delivery_oldest_waiting_seconds")
          .Help("How long the oldest file queued for delivery has waited")
          .Register(*registry)
          .Add({});
  prometheus::Gauge& devicesPaused = BuildGauge()
                                         .Name("orvo_delivery_devices_paused")
                                         .Help("Devices whose delivery is paused on their own")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Family<prometheus::Gauge>& breaker =
      BuildGauge()
          .Name("orvo_delivery_breaker")
          .Help("The platform breaker's state: 1 for the state it is in (closed, open, half_open)")
          .Register(*registry);
  // The three states are resolved once, so a state change costs no label lookup. All of them read
  // 0 until breakerState() is first called.
  prometheus::Gauge& breakerClosed = breaker.Add({{"state", "closed"}});
  prometheus::Gauge& breakerOpen = breaker.Add({{"state", "open"}});
  prometheus::Gauge& breakerHalfOpen = breaker.Add({{"state", "half_open"}});
  prometheus::Family<prometheus::Gauge>& roadEntries =
      BuildGauge()
          .Name("orvo_delivery_road_entries")
          .Help(
              "What the delivery road keeps, by kind: the files it knows (waiting or in a "
              "turn), their devices, files it leaves alone, devices in their turn")
          .Register(*registry);
  prometheus::Gauge& roadFiles = roadEntries.Add({{"kind", "files"}});
  prometheus::Gauge& roadDevices = roadEntries.Add({{"kind", "devices"}});
  prometheus::Gauge& roadLeftAlone = roadEntries.Add({{"kind", "left_alone"}});
  prometheus::Gauge& roadTurns = roadEntries.Add({{"kind", "turns"}});
  prometheus::Counter& directoryReads =
      BuildCounter()
          .Name("orvo_cache_directory_reads_total")
          .Help("Reads of the whole cache directory (at start, after a pause, every 30 s)")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Counter>& requests =
      BuildCounter()
          .Name("orvo_requests_total")
          .Help("Outgoing requests by peer, endpoint and outcome")
          .Register(*registry);
  // These series carry no outcome label: answered and failed requests to one endpoint share a
  // histogram.
  prometheus::Family<prometheus::Histogram>& requestSeconds =
      BuildHistogram()
          .Name("orvo_request_duration_seconds")
          .Help("Time of outgoing requests by peer and endpoint")
          .Register(*registry);
  prometheus::Counter& polls =
      BuildCounter().Name("orvo_polls_total").Help("Sigfox polls").Register(*registry).Add({});
  prometheus::Counter& polledDevices = BuildCounter()
                                           .Name("orvo_poll_devices_total")
                                           .Help("Sigfox devices gone through by polls")
                                           .Register(*registry)
                                           .Add({});
  prometheus::Counter& polledMessages = BuildCounter()
                                            .Name("orvo_poll_messages_total")
                                            .Help("Sigfox messages received by polls")
                                            .Register(*registry)
                                            .Add({});
  prometheus::Family<prometheus::Counter>& provisioning =
      BuildCounter()
          .Name("orvo_provisioning_total")
          .Help("Provisioning steps by network, action and outcome")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& leader =
      BuildGauge()
          .Name("orvo_election_leader")
          .Help("1 while this instance holds the election, 0 otherwise")
          .Register(*registry);
  prometheus::Gauge& rejected = BuildGauge()
                                    .Name("orvo_cache_files_rejected")
                                    .Help("Files set aside in the cache directory's rejected/")
                                    .Register(*registry)
                                    .Add({});
  // Fed by the data and event routes only, so its sum can be lower than that of the callbacks
  // counter, which takes every route.
  MinuteHistory callbacksAnswered;
  MinuteHistory filesDelivered;

  prometheus::Family<prometheus::Gauge>& certificateExpiry =
      BuildGauge()
          .Name("orvo_tls_certificate_expiry_timestamp_seconds")
          .Help("When the certificate each TLS server hands out expires, unix seconds")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& connectionsRefused =
      BuildCounter()
          .Name("orvo_callback_connections_refused_total")
          .Help("Callback connections refused before a request was handled, by reason")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& connectionsEvicted =
      BuildCounter()
          .Name("orvo_callback_connections_evicted_total")
          .Help(
              "Callback connections closed to make room for a new one, by reason: share (of a "
              "source at its share, for its own), cap (at MaxConnections)")
          .Register(*registry);
  prometheus::Gauge& storeFailing =
      BuildGauge()
          .Name("orvo_cache_store_failing")
          .Help(
              "1 while the cache cannot store callbacks (the last store failed for want of space, "
              "a read-only file system or an I/O error), 0 otherwise")
          .Register(*registry)
          .Add({});

  Metrics() {
    // The value is a constant 1 and the information is in the label; the reference is not kept
    // because nothing changes it later.
    BuildGauge()
        .Name("orvo_build_info")
        .Help("The running version")
        .Register(*registry)
        .Add({{"version", kVersion}})
        .Set(1);
    // Creates both series at 0, so that a first eviction shows as a rise from 0 to 1 and not as a
    // series appearing at 1, which a rate query would miss. The texts must match those given to
    // callbackConnectionEvicted().
    for (const char* reason : {"share", "cap"}) connectionsEvicted.Add({{"reason", reason}});
  }
};

// The first caller builds the object and concurrent first callers wait for it, so recording needs
// no set-up call.
Metrics& metrics() {
  static Metrics* instance = new Metrics;  // never destroyed: threads may record at exit
  return *instance;
}

// "2xx" and the like, or "failed" for no answer.
std::string outcomeOf(int outcome) { return outcome < 0 ? "failed" : fmt::format("{}xx", outcome); }

// A request's counter and histogram, looked up once per peer, endpoint and outcome: building the
// labels and finding them in their families on every request costs more than the request's own
// bookkeeping.
struct RequestSeries {
  // Both pointers are borrowed from the families. They stay valid because the Metrics object is
  // never destroyed and no series is removed.
  prometheus::Counter* counted;
  prometheus::Histogram* timed;
};

// The outcome is the hundreds digit of the status, or -1 for no answer: 204 arrives as 2 and is
// labelled "2xx". The returned reference is used after the lock is released, which holds because
// map nodes do not move and entries are neither erased nor changed once inserted.
RequestSeries& requestSeries(std::string_view peer, std::string_view endpoint, int outcome) {
  // Held across lookup and insertion, so two threads meeting a new key cannot both create it. It
  // does not cover the recording itself, for which the library's metrics do their own
  // synchronisation.
  static std::mutex mutex;
  static std::map<std::tuple<std::string, std::string, int>, RequestSeries, std::less<>> series;
  std::lock_guard lock(mutex);
  // The key owns copies of the texts, since an entry outlives the views passed in.
  const auto key = std::make_tuple(std::string(peer), std::string(endpoint), outcome);
  auto found = series.find(key);
  if (found != series.end()) return found->second;
  Metrics& m = metrics();
  const prometheus::Labels where{{"peer", std::string(peer)}, {"endpoint", std::string(endpoint)}};
  // The outcome goes on a copy, leaving `where` as the histogram's labels. A "2xx" and a "5xx"
  // entry for one endpoint therefore have different counters but the same histogram, because Add
  // returns the existing series for equal labels.
  prometheus::Labels counted = where;
  counted.emplace("outcome", outcomeOf(outcome));
  return series
      .emplace(key, RequestSeries{&m.requests.Add(counted), &m.requestSeconds.Add(where, kLatency)})
      .first->second;
}

// The clock of the per-minute histories: the service's, set at start-up.
std::atomic<Clock*> historyClock{nullptr};

// Loaded on every call, so a changed clock takes effect with the next record or read. The acquire
// pairs with the release in setClock(): a thread that sees the pointer also sees the clock fully
// built.
Clock& clock() {
  Clock* clock = historyClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock();
}

}  // namespace

void setClock(Clock* clock) { historyClock.store(clock, std::memory_order_release); }

// A status of 404 divides to 4, and a result without a response gives -1, which no status class
// uses. Time is observed in fractional seconds for failures too: 250 ms becomes 0.25 and falls in
// the bucket with that bound.
void requestDone(std::string_view peer, std::string_view endpoint, const http::Result& result,
                 std::chrono::steady_clock::duration took) {
  RequestSeries& series = requestSeries(peer, endpoint, result ? result.response().code / 100 : -1);
  series.counted->Increment();
  series.timed->Observe(std::chrono::duration<double>(took).count());
}

// The two gauges are set one after the other, so a scrape in between can pair the new limit with
// the old number in flight.
void deliveryRequests(std::size_t limit, std::size_t inFlight) {
  Metrics& m = metrics();
  m.deliveryLimit.Set(static_cast<double>(limit));
  m.deliveryInFlight.Set(static_cast<double>(inFlight));
}

// Gauges keep their last value, so an emptied queue has to be reported as well, with zeros, or the
// old backlog stays on show.
void deliveryQueue(std::size_t files, std::chrono::seconds oldest) {
  Metrics& m = metrics();
  m.deliveryQueue.Set(static_cast<double>(files));
  m.deliveryOldest.Set(static_cast<double>(oldest.count()));
}

void devicesPaused(std::size_t devices) {
  metrics().devicesPaused.Set(static_cast<double>(devices));
}

void deliveryBookkeeping(std::size_t files, std::size_t devices, std::size_t leftAlone,
                         std::size_t turns) {
  Metrics& m = metrics();
  m.roadFiles.Set(static_cast<double>(files));
  m.roadDevices.Set(static_cast<double>(devices));
  m.roadLeftAlone.Set(static_cast<double>(leftAlone));
  m.roadTurns.Set(static_cast<double>(turns));
}

void cacheDirectoryRead() { metrics().directoryReads.Increment(); }

// The label holds the exact status, not its class. Each new route text creates a series that stays
// for the life of the process, so routes must come from a small fixed set.
void callbackAnswered(std::string_view route, int status) {
  metrics()
      .callbacks.Add({{"route", std::string(route)}, {"code", std::to_string(status)}})
      .Increment();
  // Pings and other routes are counted above but kept out of the per-minute history.
  if (route == "data" || route == "event") {
    metrics().callbacksAnswered.add(clock().steady());
  }
}

void callbackDuplicate() { metrics().duplicates.Increment(); }

void callbackHandedWhileBusy() { metrics().handedWhileBusy.Increment(); }

// One observation per store: five callbacks stored together add a single 5, so the histogram's
// count is the number of stores and its sum the number of callbacks.
void cacheBatchStored(std::size_t callbacks, std::chrono::steady_clock::duration took) {
  metrics().batchSize.Observe(static_cast<double>(callbacks));
  metrics().flushSeconds.Observe(std::chrono::duration<double>(took).count());
}

void replayed(std::string_view outcome, std::size_t files) {
  // Returning here also avoids creating a series for an outcome that has not happened.
  if (files == 0) return;
  metrics().replay.Add({{"outcome", std::string(outcome)}}).Increment(static_cast<double>(files));
  // The history advances by the number of files, not by one per call, and depends on this exact
  // outcome text.
  if (outcome == "delivered") metrics().filesDelivered.add(clock().steady(), files);
}

// All three gauges are written on each call, which clears the previous state; an unknown text
// leaves all at 0. The writes are separate, so going from open to closed briefly shows both as 1.
void breakerState(std::string_view state) {
  Metrics& m = metrics();
  m.breakerClosed.Set(state == "closed" ? 1 : 0);
  m.breakerOpen.Set(state == "open" ? 1 : 0);
  m.breakerHalfOpen.Set(state == "half_open" ? 1 : 0);
}

void replayPause(std::chrono::seconds pause) {
  metrics().pause.Set(static_cast<double>(pause.count()));
}

void cacheBacklog(std::size_t files, std::chrono::seconds oldest) {
  metrics().waiting.Set(static_cast<double>(files));
  metrics().oldest.Set(static_cast<double>(oldest.count()));
}

void pollStarted() { metrics().polls.Increment(); }

void polledDevice() { metrics().polledDevices.Increment(); }

void polledMessages(std::size_t messages) {
  metrics().polledMessages.Increment(static_cast<double>(messages));
}

// Each combination of the three texts gets its own series on first use. ProvisioningStep calls
// this from its destructor, which is noexcept, so an exception leaving here would end the process.
void provisioned(std::string_view network, std::string_view action, std::string_view outcome) {
  metrics()
      .provisioning
      .Add({{"network", std::string(network)},
            {"action", std::string(action)},
            {"outcome", std::string(outcome)}})
      .Increment();
}

// Losing the election sets the series to 0 and does not remove it, so the caller must report the
// loss as well as the win.
void electionLeader(std::string_view name, bool leading) {
  metrics().leader.Add({{"name", std::string(name)}}).Set(leading ? 1 : 0);
}

void cacheRejected(std::size_t files) { metrics().rejected.Set(static_cast<double>(files)); }

std::string exposition() {
  return prometheus::TextSerializer().Serialize(metrics().registry->Collect());
}

// Collects the whole registry and then filters by exact family name, so the cost grows with all
// metrics and not with the one asked for.
std::vector<Sample> samples(std::string_view name) {
  std::vector<Sample> out;
  for (const prometheus::MetricFamily& family : metrics().registry->Collect()) {
    if (family.name != name) continue;
    for (const prometheus::ClientMetric& m : family.metric) {
      Sample sample;
      for (const prometheus::ClientMetric::Label& l : m.label) sample.labels[l.name] = l.value;
      // Whatever is not a counter is read as a gauge; a histogram family would give 0 for each
      // label set.
      sample.value =
          family.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      out.push_back(std::move(sample));
    }
  }
  return out;
}

// Reads with the same clock() that callbackAnswered() records with, so both times share one base.
std::vector<std::uint64_t> callbacksPerMinute() {
  return metrics().callbacksAnswered.counts(clock().steady());
}

std::vector<std::uint64_t> deliveriesPerMinute() {
  return metrics().filesDelivered.counts(clock().steady());
}

// An absolute time needs no refreshing as it nears; a renewed certificate overwrites the value for
// the same server.
void tlsCertificateExpiry(std::string_view server, std::int64_t unixSeconds) {
  metrics()
      .certificateExpiry.Add({{"server", std::string(server)}})
      .Set(static_cast<double>(unixSeconds));
}

// Reasons are not created in advance, so each one first appears with its first refusal.
void callbackConnectionRefused(std::string_view reason) {
  metrics().connectionsRefused.Add({{"reason", std::string(reason)}}).Increment();
}

void callbackConnectionEvicted(std::string_view reason) {
  metrics().connectionsEvicted.Add({{"reason", std::string(reason)}}).Increment();
}

// A state and not a count: it stays at 1 until a call with false clears it.
void cacheStoreFailing(bool failing) { metrics().storeFailing.Set(failing ? 1 : 0); }

}  // namespace orvo::metrics
