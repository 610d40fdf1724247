// Diagnostics runs over a real routed chain in network namespaces, compared in the same run with
// `traceroute -I -n`, `mtr -n` and each other. The links' delays hold our times from below and
// mtr, probing at the same time, from above; how close they come to the delays is
// bench/diagnostics_bench.cpp's to report. Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <sstream>

#include "commands/diagnostics.hpp"
#include "framework/app.hpp"
#include "services/diagnostics.hpp"
#include "services/telemetry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/invoke.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/trace_chain.hpp"

using pelnira::test::TraceChain;
using pelnira::util::json;
namespace diag = pelnira::services::diagnostics;

namespace {

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)"

struct OurRun {
  std::optional<std::string> error;
  json hops;
  std::vector<json> events;
  std::optional<std::string> second_start;  // the answer to a start during the run
  std::vector<std::string> telemetry;
};

// One run of the program's command inside the client namespace: its threads are made there.
OurRun run_ours(TraceChain& chain, const std::string& host, const std::string& mode, bool start_twice = false) {
  return chain.client().in([&] {
    OurRun out;
    pelnira::test::TempDir tmp;
    pelnira::framework::App app({.paths = pelnira::framework::paths_under(tmp.path()), .workers = 2,
                                 .blocking_threads = 2, .main_loop = nullptr});
    auto telemetry = std::make_shared<pelnira::services::telemetry::TelemetryState>("Windows 11 Pro");
    app.state().manage(std::make_shared<diag::DiagnosticsState>());
    app.state().manage(telemetry);
    pelnira::framework::ipc::Dispatcher d(app);
    pelnira::commands::diagnostics::register_diagnostics_commands(d);
    std::mutex m;
    app.events().listen("diagnostics-progress", [&](const std::string& p) {
      std::lock_guard l(m);
      out.events.push_back(json::parse(p));
    });
    const json args = {{"host", host}, {"mode", mode}, {"serverSlug", "chain"}};
    auto done = std::make_shared<std::promise<pelnira::framework::ipc::Outcome>>();
    auto f = done->get_future();
    d.dispatch({"run_diagnostics", args}, [done](const auto& o) { done->set_value(o); });
    if (start_twice) {
      pelnira::test::eventually([&] { std::lock_guard l(m); return out.events.size() >= 2; });
      auto second = pelnira::test::invoke(d, "run_diagnostics", args);
      out.second_start = second ? *second : second.error();
    }
    f.wait();
    auto o = f.get();
    if (!o) {
      out.error = o.error();
    } else {
      out.hops = json::parse(o->text());
    }
    for (const auto& e : telemetry->queued())
      if (e.type == "diagnostics_completed") out.telemetry.push_back(pelnira::util::to_text(e.payload));
    return out;
  });
}

// Hop addresses from `traceroute -n` output, "" for a hop that never answered.
std::vector<std::string> traceroute_hops(const std::string& output) {
  std::vector<std::string> hops;
  std::istringstream in(output);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, addr;
    words >> w;  // the hop number
    while (words >> w) {
      if (pelnira::platform::traceroute::IpAddr::parse(w)) {
        addr = w;
        break;
      }
    }
    hops.push_back(addr);
  }
  return hops;
}

std::vector<std::string> our_hops(const json& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) out.push_back(h["ip"].is_null() ? "" : h["ip"].get<std::string>());
  return out;
}

std::vector<std::string> expected_v4(const TraceChain& c) {
  std::vector<std::string> out;
  for (int i = 1; i <= c.routers(); ++i) out.push_back(c.router_v4(i));
  out.push_back(c.target_v4());
  return out;
}

void expect_progress(const OurRun& run, uint64_t total) {
  ASSERT_EQ(run.events.size(), total);
  for (size_t i = 0; i < run.events.size(); ++i) {
    EXPECT_EQ(run.events[i]["round"], i + 1);
    EXPECT_EQ(run.events[i]["totalRounds"], total);
    EXPECT_EQ(run.events[i]["hops"].size(), run.hops.size());
  }
}

// A hop that never answers and a hop that loses 30 % of its answers, measured by mtr and by our
// "mtr" run on the same chain.
void lossy_chain() {
  TraceChain chain;
  ASSERT_EQ(chain.setup({}), "");
  ASSERT_EQ(chain.nft(1, "add table inet pel; add chain inet pel out { type filter hook output priority 0 ; }; "
                         "add rule inet pel out icmp type time-exceeded numgen random mod 100 < 30 drop"),
            "");
  ASSERT_EQ(chain.nft(2, "add table inet pel; add chain inet pel out { type filter hook output priority 0 ; }; "
                         "add rule inet pel out icmp type time-exceeded drop"),
            "");
  const auto mtr = pelnira::test::mtr_report(chain, chain.target_v4(), 60);
  auto ours = run_ours(chain, chain.target_v4(), "mtr");
  ASSERT_FALSE(ours.error) << *ours.error;
  ASSERT_EQ(ours.hops.size(), 4u);
  ASSERT_EQ(mtr.size(), 4u);

  const json& silent = ours.hops[1];
  EXPECT_TRUE(silent["ip"].is_null());
  EXPECT_EQ(silent["lossPct"], 100.0);
  EXPECT_EQ(silent["recv"], 0);
  EXPECT_TRUE(silent["bestMs"].is_null());
  EXPECT_EQ(mtr[1].host, "");

  // Both are samples of 60 from the same 30 % loss: their difference lies within three
  // standard deviations of a difference of two such samples.
  const double o = ours.hops[0]["lossPct"].get<double>(), m = mtr[0].loss;
  const double p = (o + m) / 200.0;
  const double sd = std::sqrt(2 * p * (1 - p) / 60) * 100;
  EXPECT_LE(std::abs(o - m), 3 * sd + 1e-9) << "ours " << o << " mtr " << m;
  EXPECT_GT(o, 10.0);
  EXPECT_LT(o, 50.0);
  EXPECT_EQ(ours.hops[0]["ip"], chain.router_v4(1));
  ASSERT_EQ(ours.telemetry.size(), 1u);
  const json summary = json::parse(ours.telemetry[0])["hops"][1];
  EXPECT_EQ(summary.dump(), R"({"ip":null,"loss":100.0,"sent":60,"ttl":2})");
}

TEST(DiagnosticsNet, ChainsMatchTracerouteAndMtr) {
  REQUIRE_ROOT();
  // The lossy chain runs alongside, in namespaces of its own, to keep the test to one minute.
  auto lossy = std::async(std::launch::async, lossy_chain);

  // Each link its own one-way delay: round trips of about 4, 14, 34 and 38 ms to the hops.
  TraceChain chain;
  ASSERT_EQ(chain.setup({.link_delays_ms = {2, 5, 10, 2}}), "");
  const std::vector<double> round_trips = {4, 14, 34, 38};
  const auto want = expected_v4(chain);

  auto tr = chain.exec(0, {"traceroute", "-I", "-n", "-q", "1", "-w", "1", chain.target_v4()});
  ASSERT_EQ(tr.status, 0) << tr.all;
  EXPECT_EQ(traceroute_hops(tr.output), want) << tr.all;
  auto quick = run_ours(chain, chain.target_v4(), "traceroute");
  ASSERT_FALSE(quick.error) << *quick.error;
  EXPECT_EQ(our_hops(quick.hops), want);
  expect_progress(quick, 3);
  ASSERT_EQ(quick.telemetry.size(), 1u);

  // IPv6 over the same chain.
  std::vector<std::string> want6;
  for (int i = 1; i <= chain.routers(); ++i) want6.push_back(chain.router_v6(i));
  want6.push_back(chain.target_v6());
  auto tr6 = chain.exec(0, {"traceroute", "-6", "-I", "-n", "-q", "1", "-w", "1", chain.target_v6()});
  ASSERT_EQ(tr6.status, 0) << tr6.all;
  EXPECT_EQ(traceroute_hops(tr6.output), want6) << tr6.all;
  auto quick6 = run_ours(chain, chain.target_v6(), "traceroute");
  ASSERT_FALSE(quick6.error) << *quick6.error;
  EXPECT_EQ(our_hops(quick6.hops), want6);
  EXPECT_EQ(json::parse(quick6.telemetry.at(0))["targetIp"], chain.target_v6());

  // mtr at our pace, one round a second, while our run goes: the load meets both alike.
  auto mtr_run = std::async(std::launch::async,
                            [&] { return pelnira::test::mtr_report(chain, chain.target_v4(), 60, "1"); });
  auto full = run_ours(chain, chain.target_v4(), "mtr", /*start_twice=*/true);
  const auto mtr = mtr_run.get();
  ASSERT_EQ(mtr.size(), want.size());
  ASSERT_FALSE(full.error) << *full.error;
  EXPECT_EQ(full.second_start, "DiagnosticsBusy: a run is already in progress");
  EXPECT_EQ(our_hops(full.hops), want);
  expect_progress(full, 60);
  for (size_t i = 0; i < mtr.size(); ++i) {
    EXPECT_EQ(mtr[i].host, want[i]);
    // Our times come from the kernel's arrival stamps, mtr's from its own clock after it wakes;
    // linkem, in user space, is late for both alike on a busy machine. So ours are held to the
    // links' delays from below and to mtr's figures from above, the average with mtr's own
    // spread beside it, which is what the load adds to sixty samples.
    const double ours = full.hops[i]["avgMs"].get<double>();
    const double best = full.hops[i]["bestMs"].get<double>();
    std::printf("hop %zu: ours avg %.3f best %.3f ms; mtr avg %.3f best %.3f stdev %.3f ms\n", i + 1, ours, best,
                mtr[i].avg, mtr[i].best, mtr[i].stdev);
    EXPECT_GE(ours, round_trips[i]) << "hop " << i + 1;
    EXPECT_GE(best, round_trips[i]) << "hop " << i + 1;
    EXPECT_LE(ours, mtr[i].avg + std::max(0.3, 0.03 * mtr[i].avg) + mtr[i].stdev) << "hop " << i + 1;
    EXPECT_LE(best, mtr[i].best + std::max(0.3, 0.03 * mtr[i].best)) << "hop " << i + 1;
    EXPECT_EQ(full.hops[i]["sent"], 60);
    EXPECT_EQ(full.hops[i]["recv"], 60);
  }
  lossy.get();
}

}  // namespace
