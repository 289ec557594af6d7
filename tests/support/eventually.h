// Waiting for something another thread or process does, without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvo {

// True as soon as the predicate holds, polled every few milliseconds; false once the timeout
// has passed without it holding.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace orvo
