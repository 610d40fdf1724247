#pragma once
// Time texts sent to the service.
#include <chrono>
#include <cstdint>
#include <string>

namespace pelnira::util {

// RFC 3339 in UTC with the offset written "+00:00" (never "Z"), and the shortest of no fraction,
// milliseconds, microseconds or nanoseconds that holds the time exactly:
// 2025-03-01T18:04:05+00:00, 2025-03-01T18:04:05.120+00:00, 2025-03-01T18:04:05.000123+00:00.
std::string utc_time_text(std::chrono::system_clock::time_point t);

// Whole milliseconds since 1970-01-01 UTC; 0 for earlier times.
uint64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace pelnira::util
