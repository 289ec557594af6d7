// The election of the one instance that runs the steps only one instance may run (the poll
// and the work lists), held in etcd through its v3 HTTP gateway: a lease of ElectionTTL
// seconds, a key named ElectionName that whoever finds it absent creates with its lease and
// its host name and process id as value, keep-alives at a third of the TTL, the lease revoked
// on a clean stop so that another instance takes over at once.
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

#include "core/clock.h"
#include "support/expected.h"

namespace orvo {

struct ElectionSettings {
  std::vector<std::string> endpoints;  // http(s)://host:port, tried in turn
  std::string name;                    // the key
  std::chrono::seconds ttl{15};
  std::string user;  // etcd's own authentication; empty: none
  std::string password;
  std::string value;  // "host:pid", what the key shows of its holder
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
