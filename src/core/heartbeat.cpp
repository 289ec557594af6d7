#include "core/heartbeat.h"

#include <atomic>

namespace orvo {
namespace {

using Count = std::chrono::steady_clock::duration::rep;

std::atomic<Count>& beat(Loop loop) {
  static std::atomic<Count> main{std::chrono::steady_clock::now().time_since_epoch().count()};
  static std::atomic<Count> monitor{main.load()};
  return loop == Loop::Main ? main : monitor;
}

}  // namespace

void heartbeat(Loop loop) {
  beat(loop).store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point lastHeartbeat(Loop loop) {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(beat(loop).load(std::memory_order_relaxed)));
}

}  // namespace orvo
