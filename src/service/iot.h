#pragma once

namespace orvo {

// Runs start-up and then the main loop; returns only the process exit status of a start-up
// that ended early.
int runService(int argc, char** argv);

}  // namespace orvo
