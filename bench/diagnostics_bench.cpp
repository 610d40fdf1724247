// Our traceroute engine against mtr on the same three-router chain in network namespaces, its
// links delayed 2, 5, 10 and 2 ms one way by linkem: both
// probe every hop 30 times, and the ratio of their per-hop average round-trip times is printed
// (1.0 means the same figure), with how far our average lies above the links' nominal round
// trip (what linkem's own lateness and ours add on this machine now). Needs root; skipped
// otherwise.
#include <unistd.h>

#include <cstdio>
#include <iterator>

#include <benchmark/benchmark.h>

#include "services/diagnostics.hpp"
#include "test_support/trace_chain.hpp"

namespace tr = pelnira::platform::traceroute;
namespace diag = pelnira::services::diagnostics;

namespace {

constexpr int kRounds = 30;
// The round trips the links' delays make to each hop.
constexpr double kNominalMs[] = {4, 14, 34, 38};

void BM_TraceAverageVsMtr(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces)");
    return;
  }
  for (auto _ : state) {
    pelnira::test::TraceChain chain;
    if (auto e = chain.setup({.link_delays_ms = {2, 5, 10, 2}}); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    const auto mtr = pelnira::test::mtr_report(chain, chain.target_v4(), kRounds);
    auto ours = chain.client().in([&] {
      std::vector<diag::DiagnosticHop> hops;
      auto tracer = tr::Tracer::create(diag::tracer_config(*tr::IpAddr::parse(chain.target_v4()), kRounds));
      if (tracer && (*tracer)->run([](const tr::Round&) {})) hops = diag::snapshot_hops((*tracer)->snapshot());
      return hops;
    });
    if (ours.empty() || ours.size() != mtr.size()) {
      state.SkipWithError("the two traces differ in their hops");
      return;
    }
    for (size_t i = 0; i < ours.size(); ++i) {
      const double ratio = mtr[i].avg > 0 ? ours[i].avg_ms / mtr[i].avg : 0;
      const double over = i < std::size(kNominalMs) ? ours[i].avg_ms - kNominalMs[i] : 0;
      std::printf("hop %zu %-12s ours %.3f ms  mtr %.3f ms  ratio %.3f  ours over nominal %.3f ms\n", i + 1,
                  mtr[i].host.c_str(), ours[i].avg_ms, mtr[i].avg, ratio, over);
      state.counters["hop" + std::to_string(i + 1) + "_ratio"] = ratio;
      state.counters["hop" + std::to_string(i + 1) + "_over_nominal_ms"] = over;
    }
  }
}

}  // namespace

BENCHMARK(BM_TraceAverageVsMtr)->Iterations(1)->Unit(benchmark::kSecond);
