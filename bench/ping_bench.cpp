// Our ICMP echo against iputils ping on the same emulated link (linkem, 20 ms each way), in one
// run: the median round trip of each, their ratio, and how far ours lies above the link's
// nominal 40 ms. Needs root; skipped otherwise.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "commands/ping.hpp"
#include "framework/runtime.hpp"
#include "test_support/iputils_ping.hpp"
#include "test_support/linkem.hpp"
#include "test_support/netns.hpp"
#include "test_support/run_task.hpp"

namespace {

namespace test = pelnira::test;
constexpr int kPingEchoes = 20;
constexpr double kPingNominalMs = 40;


pelnira::framework::Task<std::vector<double>> our_echoes(std::string target) {
  std::vector<double> out;
  for (int i = 0; i < kPingEchoes; ++i) {
    auto r = co_await pelnira::commands::ping::ping_once(target);
    if (r) out.push_back(*r);
    co_await pelnira::framework::sleep_for(std::chrono::milliseconds(50));
  }
  co_return out;
}

void BM_PingRttVsIputils(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN)");
    return;
  }
  const std::string s = test::unique_suffix();
  test::NetNamespace client("pelnira-pb-" + s + "-c"), host("pelnira-pb-" + s + "-h");
  test::LinkemLink link;
  if (!client.ok() || !host.ok()) {
    state.SkipWithError("ip netns add failed");
    return;
  }
  if (auto e = link.start(client, "10.206.0.1/24", host, "10.206.0.2/24", {.delay_ms = 20}); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto samples = client.in([] {
      pelnira::framework::Runtime rt(2, 2);
      return test::run_task(rt, our_echoes("10.206.0.2"), std::chrono::seconds(120));
    });
    ours = test::median(samples);
    theirs = test::median(test::iputils_ping_times(client, "10.206.0.2", kPingEchoes, "0.05"));
  }
  state.counters["ours_median_ms"] = ours;
  state.counters["iputils_median_ms"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["ours_over_nominal_ms"] = ours - kPingNominalMs;
}
BENCHMARK(BM_PingRttVsIputils)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
