// The path MTU probe's ladder, pause and telemetry over a simulated path.
#include <gtest/gtest.h>

#include <future>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/mtu_probe.hpp"
#include "services/telemetry.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono;
using pelnira::util::json;
namespace mtu = pelnira::services::mtu_probe;
using pelnira::services::telemetry::TelemetryState;

namespace {

// Answers echoes whose packet fits `mtu` (none: nothing answers), counting what was sent.
struct FakePath : mtu::EchoSender {
  std::optional<uint16_t> mtu;
  std::vector<uint16_t>* sent;
  int ladder_passes_unanswered = 0;  // the first passes (13 rungs each) answer nothing
  bool send_df_echo(uint16_t payload) override {
    sent->push_back(payload);
    const size_t echoes_before = sent->size() - 1;
    if (echoes_before < static_cast<size_t>(ladder_passes_unanswered) * 26) return false;
    return mtu && payload + 28 <= *mtu;
  }
};

struct ProbeRun {
  std::vector<uint16_t> sent;
  std::vector<milliseconds> sleeps;
  json payload;
};

ProbeRun probe(std::optional<uint16_t> path_mtu, int unanswered_passes = 0) {
  ProbeRun r;
  TelemetryState telemetry("Windows 11 Pro");
  mtu::ProbeEnv env;
  env.open = [&](const std::string& target) {
    EXPECT_EQ(target, "1.1.1.1");
    auto f = std::make_unique<FakePath>();
    f->mtu = path_mtu;
    f->sent = &r.sent;
    f->ladder_passes_unanswered = unanswered_passes;
    return f;
  };
  env.sleep = [&](milliseconds d) { r.sleeps.push_back(d); };
  mtu::probe(telemetry, "1.1.1.1", env);
  auto q = telemetry.queued();
  EXPECT_EQ(q.back().type, "path_mtu");
  r.payload = q.back().payload;
  return r;
}

TEST(MtuProbe, LadderCases) {
  struct Case {
    std::optional<uint16_t> path_mtu;
    int unanswered_passes;
    json want_mtu, want_budget;
    uint32_t probes;
    size_t echoes;
    size_t pauses;
  };
  const std::vector<Case> cases = {
      {1500, 0, 1500, 1440, 1, 1, 0},           // the first echo is answered
      {1440, 0, 1440, 1380, 6, 11, 0},          // rungs 1-5 twice each, rung 6 once
      {1200, 0, 1200, 1140, 13, 25, 0},         // only the floor gets through
      {9000, 0, 1500, 1440, 1, 1, 0},           // a larger path still reports the top rung
      {1210, 0, 1200, 1140, 13, 25, 0},         // between rungs: the rung below
      {std::nullopt, 0, nullptr, nullptr, 26, 52, 1},  // nothing: the pause and a second ladder
      {1500, 1, 1500, 1440, 14, 27, 1},         // the second ladder answers at once
  };
  for (const auto& c : cases) {
    ProbeRun r = probe(c.path_mtu, c.unanswered_passes);
    const std::string name = c.path_mtu ? std::to_string(*c.path_mtu) : "none";
    EXPECT_EQ(r.payload["pathMtu"], c.want_mtu) << name;
    EXPECT_EQ(r.payload["tunnelBudget"], c.want_budget) << name;
    EXPECT_EQ(r.payload["probes"], c.probes) << name;
    EXPECT_EQ(r.payload["target"], "1.1.1.1") << name;
    EXPECT_TRUE(r.payload["durationMs"].is_number_unsigned()) << name;
    EXPECT_EQ(r.payload.size(), 5u) << name;
    EXPECT_EQ(r.sent.size(), c.echoes) << name;
    ASSERT_EQ(r.sleeps.size(), c.pauses) << name;
    if (c.pauses) EXPECT_EQ(r.sleeps[0], seconds(30));
  }
  // The sizes go down the ladder, each rung tried twice before the next.
  ProbeRun r = probe(1440);
  EXPECT_EQ(r.sent, (std::vector<uint16_t>{1472, 1472, 1464, 1464, 1452, 1452, 1432, 1432, 1424, 1424, 1412}));
}

TEST(MtuProbe, BudgetAndLogLines) {
  EXPECT_EQ(mtu::tunnel_budget(1500), 1440);
  EXPECT_EQ(mtu::tunnel_budget(60), 0);
  EXPECT_EQ(mtu::tunnel_budget(59), 0);
  pelnira::framework::log::Capture cap;
  probe(std::nullopt);
  EXPECT_TRUE(cap.contains("[mtu_probe] no reply at floor — retrying in 30s"));
  EXPECT_TRUE(cap.contains("[mtu_probe] path MTU to 1.1.1.1: None (26 probes, "));
  probe(1440);
  EXPECT_TRUE(cap.contains("[mtu_probe] path MTU to 1.1.1.1: Some(1440) (6 probes, "));
}

TEST(MtuProbe, NoIcmpHandle) {
  TelemetryState telemetry("Windows 11 Pro");
  pelnira::framework::log::Capture cap;
  mtu::ProbeEnv env;
  env.open = [](const std::string&) { return std::unique_ptr<mtu::EchoSender>(); };
  env.sleep = [](milliseconds) { FAIL() << "no pause without a handle"; };
  mtu::probe(telemetry, "1.1.1.1", env);
  EXPECT_EQ(pelnira::util::to_text(telemetry.queued().back().payload),
            R"({"error":"icmp_open_failed","pathMtu":null,"target":"1.1.1.1"})");
  EXPECT_TRUE(cap.contains("[mtu_probe] IcmpCreateFile failed — skipping probe"));
}

TEST(MtuProbe, TargetSettingAndIpv4Only) {
  // The test binaries point the probe at this machine.
  EXPECT_EQ(mtu::probe_target(), "127.0.0.1");
  EXPECT_EQ(mtu::open_df_echo("::1", milliseconds(10)), nullptr);
  EXPECT_EQ(mtu::open_df_echo("one.one.one.one", milliseconds(10)), nullptr);
}

// While the probe waits out its pause on one pool thread, other blocking jobs (the connect
// sequence, game detection) still run; a shutdown cuts the pause short and records nothing.
TEST(MtuProbe, PauseLeavesThePoolFreeAndShutdownEndsIt) {
  pelnira::test::TempDir tmp;
  auto app = std::make_unique<pelnira::framework::App>(
      pelnira::framework::AppOptions{.paths = pelnira::framework::paths_under(tmp.path()), .main_loop = nullptr});
  TelemetryState telemetry("Windows 11 Pro");
  std::vector<uint16_t> sent;
  std::promise<void> pausing;
  mtu::ProbeEnv env = mtu::app_env(*app);
  env.open = [&](const std::string&) {
    auto f = std::make_unique<FakePath>();
    f->sent = &sent;
    return f;
  };
  auto real_sleep = env.sleep;
  env.sleep = [&](milliseconds d) {
    pausing.set_value();
    real_sleep(d);
  };
  boost::asio::post(app->runtime().blocking_pool(), [&] { mtu::probe(telemetry, "1.1.1.1", env); });
  pausing.get_future().wait();

  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) boost::asio::post(app->runtime().blocking_pool(), [&] { ++done; });
  const auto until = steady_clock::now() + seconds(2);
  while (done < 6 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(done.load(), 6);

  const auto t0 = steady_clock::now();
  app->runtime().shutdown();
  EXPECT_LT(steady_clock::now() - t0, seconds(5));  // not the 30 s pause
  EXPECT_EQ(sent.size(), 26u);                      // no second ladder
  EXPECT_EQ(telemetry.queued().back().type, "app_start");
}

}  // namespace
