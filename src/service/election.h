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

namespace orvo {

struct ElectionSettings {
  std::vector<std::string> endpoints;  // http(s)://host:port, tried in turn
  std::string name;                    // the key
  std::chrono::seconds ttl{15};
  std::string user;  // etcd's own authentication; empty: none
  std::string password;
  std::string value;  // "host:pid", what the key shows of its holder
};

class Election {
 public:
  explicit Election(ElectionSettings settings);  // campaigns on threads of its own
  ~Election();                                   // resigns
  Election(const Election&) = delete;
  Election& operator=(const Election&) = delete;

  // Stops campaigning and gives the key up; the singleton steps are withdrawn. Idempotent.
  void resign();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The endpoints of EtcdEndpoints, or the reason one is no http(s) address.
std::vector<std::string> etcdEndpoints(const std::string& text, std::string& error);

}  // namespace orvo
