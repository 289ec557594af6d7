// The running service: the conversion, the callback server, the cache monitor and the main
// loop, until a stop signal ends them in order.
#pragma once

#include <string>
#include <vector>

#include "core/configuration.h"
#include "service/roles.h"

namespace orvo {

// Runs the daemon on the loaded and checked configuration: the roles given, and, with etcd
// endpoints, the polling and provisioning roles only while this instance leads the election.
// Returns the process exit status: 0 after a stop on SIGTERM or SIGINT; 1 when the lookup table
// cannot be loaded; 2 when the callback or metrics server cannot listen.
int runDaemon(const Configuration& configuration, const Roles& roles,
              const std::vector<std::string>& etcdEndpoints);

}  // namespace orvo
