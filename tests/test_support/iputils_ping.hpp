#pragma once
// iputils ping as the reference for our echo measurements: its round trips from a namespace,
// one per reply, the median the comparisons use, and how long it waits for a reply that never
// comes.
//
// A busy machine makes every figure late, ours and the reference's alike, so our figures are held
// from above only by the reference measured in the same run, in turns with ours, and from below
// by the link's nominal delay.
#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "test_support/netns.hpp"

namespace pelnira::test {

// Round trips in milliseconds of `count` echoes `interval` seconds apart, in reply order.
inline std::vector<double> iputils_ping_times(const NetNamespace& from, const std::string& target, int count,
                                              const std::string& interval = "0.2") {
  auto r = run({"ip", "netns", "exec", from.name(), "ping", "-n", "-c", std::to_string(count), "-i", interval, "-W",
                "1", target});
  std::vector<double> out;
  static const std::regex time_re(R"(time=([\d.]+) ms)");
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), time_re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

// The median; -1 for no samples.
inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The interquartile range (nearest ranks); 0 for fewer than four samples.
inline double spread(std::vector<double> v) {
  if (v.size() < 4) return 0;
  std::sort(v.begin(), v.end());
  return v[(v.size() * 3) / 4] - v[v.size() / 4];
}

// The most a round trip of ours may read beside the reference's round trips of the same run:
// their median, the tolerance for what may truly differ, and their spread, which is what the
// machine's load adds to single figures.
inline double reference_bound(const std::vector<double>& reference, double tolerance) {
  return median(reference) + tolerance + spread(reference);
}

// Seconds that `ping -c 1 -W wait_s` takes over an echo that is never answered: the reference
// for our own time-outs, measured at the same moment as them.
inline double iputils_unanswered_s(const NetNamespace& from, const std::string& target, int wait_s) {
  const auto t0 = std::chrono::steady_clock::now();
  (void)run({"ip", "netns", "exec", from.name(), "ping", "-n", "-c", "1", "-W", std::to_string(wait_s), target});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace pelnira::test
