// A check of what the code takes for granted where breaking it would not fail at once but
// corrupt state far from its cause (which thread may touch what). In the developer and CI builds
// (ORVO_DEV_CHECKS, on with ORVO_WERROR) a failed check aborts with its message; elsewhere the
// condition is not even evaluated. Those builds define NDEBUG, so assert() would say nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace orvo::detail {

[[noreturn]] inline void checkFailed(const char* condition, const char* message, const char* file,
                                     int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, message, condition);
  std::abort();
}

}  // namespace orvo::detail

#if defined(ORVO_DEV_CHECKS)
#define ORVO_CHECK(condition, message)                                                      \
  do {                                                                                      \
    if (!(condition)) ::orvo::detail::checkFailed(#condition, message, __FILE__, __LINE__); \
  } while (false)
#else
#define ORVO_CHECK(condition, message) \
  do {                                 \
    (void)sizeof(!(condition));        \
  } while (false)
#endif
