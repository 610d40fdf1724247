// The path MTU probe towards 1.1.1.1 held by a host inside the test's own namespaces, behind a
// router whose egress MTU the test chooses, compared with `tracepath -n` (its answer, and its
// time from above). Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "services/mtu_probe.hpp"
#include "services/telemetry.hpp"
#include "test_support/trace_chain.hpp"

using namespace std::chrono;
using pelnira::test::TraceChain;
using pelnira::util::json;
namespace mtu = pelnira::services::mtu_probe;
using pelnira::services::telemetry::TelemetryState;

namespace {

constexpr const char* kTarget = "1.1.1.1";

// client → router 1 → router 2 → target (1.1.1.1); router 2's link to the target has `mtu`.
std::string chain_with_mtu(TraceChain& chain, int mtu) {
  auto e = chain.setup({.routers = 2, .target_extra_v4 = {kTarget}});
  if (!e.empty()) return e;
  for (auto [node, ifname] : {std::pair{2, chain.left_if(3)}, std::pair{3, chain.right_if(3)}}) {
    auto r = chain.exec(node, {"ip", "link", "set", "dev", ifname, "mtu", std::to_string(mtu)});
    if (r.status != 0) return r.all;
  }
  return {};
}

json probe_in(TraceChain& chain, const mtu::ProbeEnv& env) {
  return chain.client().in([&] {
    TelemetryState telemetry("Windows 11 Pro");
    mtu::probe(telemetry, kTarget, env);
    return telemetry.queued().back().payload;
  });
}

std::optional<int> tracepath_pmtu(TraceChain& chain) {
  auto r = chain.exec(0, {"tracepath", "-n", kTarget});
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex("Resume: pmtu (\\d+)"))) return std::nullopt;
  return std::stoi(m[1]);
}

TEST(MtuProbeNet, LadderAgainstTheRoutersMtu) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  struct Case {
    int mtu;
    int want;
    int budget;
    int probes;
  };
  for (const Case c : {Case{1500, 1500, 1440, 1}, Case{1440, 1440, 1380, 6}, Case{1200, 1200, 1140, 13}}) {
    TraceChain chain;
    ASSERT_EQ(chain_with_mtu(chain, c.mtu), "") << c.mtu;
    const auto t0 = steady_clock::now();
    const json p = probe_in(chain, mtu::default_env());
    EXPECT_EQ(p["pathMtu"], c.want) << p;
    EXPECT_EQ(p["tunnelBudget"], c.budget) << p;
    EXPECT_EQ(p["probes"], c.probes) << p;
    EXPECT_EQ(p["target"], kTarget);
    const auto ours = steady_clock::now() - t0;
    const auto t1 = steady_clock::now();
    EXPECT_EQ(tracepath_pmtu(chain), c.want) << c.mtu;
    // Fragmentation-needed answers and the kernel's cached path MTU end the larger echoes at
    // once: no longer than tracepath takes to find the same MTU right after (none waits out its
    // 1.5 s time-out).
    EXPECT_LE(ours, steady_clock::now() - t1) << c.mtu;
  }
}

TEST(MtuProbeNet, IcmpDroppedPausesAndGivesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  TraceChain chain;
  ASSERT_EQ(chain_with_mtu(chain, 1500), "");
  ASSERT_EQ(chain.nft(1, "add table inet pel; add chain inet pel ff { type filter hook forward priority 0 ; }; "
                         "add rule inet pel ff ip protocol icmp drop"),
            "");
  // Shorter waits than the product's 1.5 s per echo and 30 s pause.
  mtu::ProbeEnv env = mtu::default_env();
  env.open = [](const std::string& t) { return mtu::open_df_echo(t, milliseconds(100)); };
  env.pause = milliseconds(300);
  const json p = probe_in(chain, env);
  EXPECT_TRUE(p["pathMtu"].is_null());
  EXPECT_TRUE(p["tunnelBudget"].is_null());
  EXPECT_EQ(p["probes"], 26);
  EXPECT_GE(p["durationMs"].get<uint64_t>(), 52u * 100 + 300);
}

TEST(MtuProbeNet, OncePerProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  TraceChain chain;
  ASSERT_EQ(chain.setup({.routers = 1}), "");
  // The test binaries point the probe at 127.0.0.1: here the loopback of our own namespace.
  auto events = chain.client().in([] {
    TelemetryState telemetry("Windows 11 Pro");
    mtu::run_once(telemetry, mtu::default_env());
    mtu::run_once(telemetry, mtu::default_env());
    std::vector<json> out;
    for (const auto& e : telemetry.queued())
      if (e.type == "path_mtu") out.push_back(e.payload);
    return out;
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["target"], "127.0.0.1");
  EXPECT_EQ(events[0]["pathMtu"], 1500);
}

}  // namespace
