// What the fuzz targets share: a quiet logger, and a failure that libFuzzer reports as a crash
// with the broken property in its output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/logger.h"

namespace orvo::fuzz {

// Records are formatted, as in the service, and dropped.
inline void quietLogs() {
  static const bool once = [] {
    logging::setup("debug", "json");
    logging::setSink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

[[noreturn]] inline void broken(const char* property, std::string_view detail = {}) {
  std::fprintf(stderr, "broken property: %s\n%.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace orvo::fuzz
