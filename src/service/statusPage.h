// The status page for people where no Prometheus runs: GET /status on the metrics address, one
// server-rendered HTML page without scripts that refreshes itself every 10 seconds, and the same
// figures as JSON at /status.json. It shows the role and leadership, callbacks and deliveries per
// minute over the last hour, the cache, the platform's latest answers and the delivery figures,
// and the last warnings and errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/logger.h"
#include "service/platformHealth.h"
#include "support/clock.h"

namespace orvo {

// What the status page knows from the configuration.
struct StatusSettings {
  std::string roles;         // "callbacks,polling,provisioning"
  std::string electionName;  // empty without an election
};

struct StatusReport {
  std::string version;
  std::int64_t now = 0;  // unix seconds
  std::string roles;
  std::string electionName;
  std::optional<bool> leading;        // none without an election
  std::vector<std::string> problems;  // /health's, empty when healthy
  std::vector<std::uint64_t> callbacksPerMinute;
  std::vector<std::uint64_t> deliveriesPerMinute;
  std::int64_t cacheWaiting = 0;
  std::int64_t cacheOldestSeconds = 0;
  std::int64_t cacheRejected = 0;
  bool cacheCounted = true;  // false until the directory was first counted
  struct PlatformAnswer {
    std::int64_t secondsAgo = 0;
    std::string status;
  };
  std::vector<PlatformAnswer> platformAnswers;  // newest first
  // The platform's requests by outcome ("2xx", "failed" ...), from orvo_requests_total.
  std::vector<std::pair<std::string, std::int64_t>> platformRequests;
  // Delivery figures by metric name, where those metrics exist in this build.
  std::vector<std::pair<std::string, double>> delivery;
  std::vector<logging::RecentRecord> recentProblems;  // newest first
};

// What the page shows of the cache directory, kept as the files come and go (CacheTally): a
// backlog of 300,000 files takes a second to count, far too long for a page.
struct CacheFigures {
  std::int64_t waiting = 0;
  std::int64_t oldestSeconds = 0;
  std::int64_t rejected = 0;
  bool counted = true;  // false until the directory was first counted, at start
};

StatusReport gatherStatus(const CacheFigures& cache, const StatusSettings& settings,
                          const PlatformHealth& platform, Clock& clock,
                          std::vector<std::string> problems);

std::string renderStatusHtml(const StatusReport& report);
std::string renderStatusJson(const StatusReport& report);

// Text for an HTML element or attribute: & < > " ' as references, control characters and bytes
// that are no UTF-8 as U+FFFD.
std::string escapeHtml(std::string_view text);

}  // namespace orvo
