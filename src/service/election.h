// The election of the one instance that runs the steps only one instance may run (the poll
// and the work lists), held in etcd through its v3 HTTP gateway: a lease of ElectionTTL
// seconds, a key named ElectionName that whoever finds it absent creates with its lease and
// its host name and process id as value, keep-alives at a third of the TTL, the lease revoked
// on a clean stop so that another instance takes over at once. A key held without a lease, or
// under a lease of more than kLongLeaseTtls TTLs, would block every election for ever or for
// long: a warning once a minute names its holder.
//
// While this instance holds the key it allows the singleton steps; once it has not renewed its
// lease for half the TTL it withdraws them at once, before etcd can give the key to another
// instance, and it campaigns again when etcd answers. Nothing else of the service depends on
// etcd.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/expected.h"
#include "support/withhold.h"

namespace orvo {

struct ElectionSettings {
  std::vector<std::string> endpoints;  // http(s)://host:port, tried in turn
  std::string name;                    // the key
  std::chrono::seconds ttl{15};
  std::string user;  // etcd's own authentication; empty: none
  std::string password;
  std::string value;   // "host:pid", what the key shows of its holder
  SecretMask secrets;  // withheld from etcd's text in the records
  // How often the same trouble with the key's holder is warned of.
  std::chrono::milliseconds holderWarningPeriod{std::chrono::minutes(1)};
};

// A lease granted for more than this many TTLs makes a key that outlives its holder for that
// long: worth a warning.
inline constexpr int kLongLeaseTtls = 3;

// One warning per period about the same trouble; a different trouble is warned of at once, and
// trouble that went away and comes back too.
class WarningCadence {
 public:
  explicit WarningCadence(std::chrono::steady_clock::duration period) : period_(period) {}
  // Whether to warn of `trouble` at `now`; the warning is taken as given when it says so.
  bool shouldWarn(const std::string& trouble, Clock::Steady now);
  // The trouble is gone.
  void clear() { last_.clear(); }

 private:
  std::chrono::steady_clock::duration period_;
  std::string last_;
  Clock::Steady warnedAt_{};
};

// The fractions of the TTL that keep two instances from leading at once: keep-alives at a third
// of it, so that the next one falls due before the limit, and stepping down once the lease went
// unrenewed for half of it, before etcd can give the key to another instance.
class LeaseGuard {
 public:
  explicit LeaseGuard(std::chrono::milliseconds ttl);
  void recordRenewal(Clock::Steady at);
  bool shouldStepDown(Clock::Steady now) const;
  // How long the lease may go unrenewed.
  std::chrono::milliseconds unrenewedLimit() const { return ttl_ / 2; }
  std::chrono::milliseconds renewalInterval() const { return ttl_ / 3; }

 private:
  std::chrono::milliseconds ttl_;
  Clock::Steady renewed_{};
};

class Election {
 public:
  // Campaigns on threads of its own; the lease's renewals and their age are timed on the clock.
  Election(ElectionSettings settings, Clock& clock);
  ~Election();  // resigns
  Election(const Election&) = delete;
  Election& operator=(const Election&) = delete;

  // Stops campaigning and gives the key up; the singleton steps are withdrawn. Idempotent.
  void resign();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The endpoints of EtcdEndpoints, or the reason one is no http(s) address.
Expected<std::vector<std::string>> etcdEndpoints(const std::string& text);

}  // namespace orvo
