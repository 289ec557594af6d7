// The running service: the conversion, the callback server, the cache monitor and the main
// loop, until a stop signal ends them in order.
#pragma once

namespace orvo {

// Runs the daemon on the loaded and checked configuration. Returns the process exit status:
// 0 after a stop on SIGTERM or SIGINT; 1 when the lookup table cannot be loaded; 2 when the
// callback server cannot listen.
int runDaemon();

}  // namespace orvo
