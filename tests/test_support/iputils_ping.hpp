#pragma once
// iputils ping as the reference for our echo measurements: its round trips from a namespace,
// one per reply, and the median the comparisons use.
#include <algorithm>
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

}  // namespace pelnira::test
