/*
 * Formats a system_clock time as RFC 3339 text in UTC and as Unix milliseconds. utc_time_text
 * splits the time into whole days and the rest of the day, turns the days into a date and the rest
 * into hours, minutes, seconds and nanoseconds, then adds the shortest exact fraction.
 */
#include "util/time_text.hpp"

#include <fmt/format.h>

namespace pelnira::util {

std::string utc_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor keeps in_day non-negative for times before 1970: one nanosecond before the epoch gives
  // day -1 and 1969-12-31T23:59:59.999999999+00:00.
  const auto day = floor<days>(ns_total);
  const year_month_day ymd{sys_days{day}};
  const auto in_day = ns_total - day;
  const auto secs = duration_cast<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  const int64_t nanos = (in_day - secs).count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // 120000000 ns is a whole number of milliseconds and gives ".120"; 123000 ns gives ".000123".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace pelnira::util
