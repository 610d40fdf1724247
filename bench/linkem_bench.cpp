// How closely tools/linkem keeps to the delays it is given, measured with iputils ping between
// namespaces: a chain of two links (10 ms and 5 ms one way) through a router, and one link of
// 10 ms with 4 ms of jitter. linkem runs in user space, so a busy machine makes it late; the
// network tests hold its delays from below only, and these figures say how late it is now.
// Needs root; skipped otherwise.
#include <unistd.h>

#include <algorithm>

#include <benchmark/benchmark.h>

#include "test_support/iputils_ping.hpp"
#include "test_support/linkem.hpp"
#include "test_support/netns.hpp"

namespace {

namespace test = pelnira::test;
constexpr int kEchoes = 40;

void BM_LinkemDelayOverNominal(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN)");
    return;
  }
  const std::string s = test::unique_suffix();
  test::NetNamespace a("pelnira-lb-" + s + "-a"), r("pelnira-lb-" + s + "-r"), b("pelnira-lb-" + s + "-b");
  if (!a.ok() || !r.ok() || !b.ok()) {
    state.SkipWithError("ip netns add failed");
    return;
  }
  test::LinkemLink first, second, jittered;
  for (const auto& e : {first.start(a, "10.207.1.1/24", r, "10.207.1.2/24", {.delay_ms = 10}),
                        second.start(r, "10.207.2.1/24", b, "10.207.2.2/24", {.delay_ms = 5}),
                        jittered.start(a, "10.207.3.1/24", b, "10.207.3.2/24", {.delay_ms = 10, .jitter_ms = 4})}) {
    if (!e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "netns", "exec", r.name(), "sysctl", "-qw", "net.ipv4.ip_forward=1"},
           {"ip", "-n", a.name(), "route", "add", "10.207.2.0/24", "via", "10.207.1.2"},
           {"ip", "-n", b.name(), "route", "add", "10.207.1.0/24", "via", "10.207.2.1"},
       }) {
    if (test::run(step).status != 0) {
      state.SkipWithError("routing through the router failed");
      return;
    }
  }
  std::vector<double> hop, chain, spread;
  for (auto _ : state) {
    hop = test::iputils_ping_times(a, "10.207.1.2", kEchoes, "0.05");
    chain = test::iputils_ping_times(a, "10.207.2.2", kEchoes, "0.05");
    spread = test::iputils_ping_times(a, "10.207.3.2", kEchoes, "0.05");
  }
  if (hop.empty() || chain.empty() || spread.empty()) {
    state.SkipWithError("no echo came back");
    return;
  }
  // Round trips: 20 ms over the first link, 30 ms over both; 20 ms give or take 8 with jitter.
  state.counters["link_median_over_nominal_ms"] = test::median(hop) - 20;
  state.counters["chain_median_over_nominal_ms"] = test::median(chain) - 30;
  state.counters["chain_min_over_nominal_ms"] = *std::min_element(chain.begin(), chain.end()) - 30;
  state.counters["jitter_max_over_nominal_ms"] = *std::max_element(spread.begin(), spread.end()) - 28;
  state.counters["jitter_min_over_nominal_ms"] = *std::min_element(spread.begin(), spread.end()) - 12;
}
BENCHMARK(BM_LinkemDelayOverNominal)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
