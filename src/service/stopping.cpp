#include "service/stopping.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/systemClock.h"

namespace orvo {
namespace {

std::atomic<bool> stopping{false};
std::atomic<bool> singletonSteps{true};

struct Hooks {
  std::mutex mutex;
  std::map<const StopHook*, std::function<void()>> hooks;
};
Hooks& stopHooks() {
  static Hooks* hooks = new Hooks();  // hooks may be looked at until the process ends
  return *hooks;
}

}  // namespace

void requestStop() {
  stopping.store(true);
  // The hooks before the sleepers: a sleeper that wakes finds every wait of theirs ended.
  {
    Hooks& h = stopHooks();
    std::lock_guard lock(h.mutex);
    for (const auto& [owner, hook] : h.hooks) hook();
  }
  wakeSleepers(true);
}

StopHook::StopHook(std::function<void()> hook) {
  Hooks& h = stopHooks();
  std::lock_guard lock(h.mutex);
  if (stopping.load()) hook();
  h.hooks.emplace(this, std::move(hook));
}

StopHook::~StopHook() {
  Hooks& h = stopHooks();
  std::lock_guard lock(h.mutex);
  h.hooks.erase(this);
}

bool stopRequested() { return stopping.load(); }

bool singletonStepsAllowed() { return singletonSteps.load() && !stopping.load(); }

void allowSingletonSteps(bool allowed) {
  singletonSteps.store(allowed);
  if (!allowed) wakeSleepers();
}

void resetStopping() {
  stopping.store(false);
  singletonSteps.store(true);
  resetSleepers();
}

}  // namespace orvo
