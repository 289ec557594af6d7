/*
 * The service's name and version as compile-time constants.
 */
#pragma once

namespace orvo {

inline constexpr const char* kServiceName = "orvo-zade";
inline constexpr const char* kVersion = "1.1.4";

}  // namespace orvo
