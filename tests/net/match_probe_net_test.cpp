// The match test's measurements on real links: a "game server" at a public-looking address on a
// host in a namespace of our own behind a linkem link, with no route out of either namespace.
// The direct ping is held against iputils ping on the same link (from above, taken in turns with
// ours; from below, the link's delay), and the stand-in service, started inside the client's
// namespace, measures the relays' side for real. Root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "commands/match_probe.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/app.hpp"
#include "framework/page/ipc.hpp"
#include "services/auth_session.hpp"
#include "test_support/invoke.hpp"
#include "test_support/iputils_ping.hpp"
#include "test_support/linkem.hpp"
#include "test_support/memory_credentials.hpp"
#include "test_support/netns.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using util::json;

namespace {

constexpr const char* kProbedServer = "198.51.100.7";
// Routed onto the link but held by no host: the far side does not forward, so nothing answers.
constexpr const char* kSilent = "198.51.100.99";
constexpr double kOneWayMs = 10;

class MatchProbeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
    const std::string s = test::unique_suffix();
    client = std::make_unique<test::NetNamespace>("pelnira-mp-" + s + "-c");
    game = std::make_unique<test::NetNamespace>("pelnira-mp-" + s + "-g");
    ASSERT_TRUE(client->ok() && game->ok());
    ASSERT_EQ(link.start(*client, "198.51.100.1/24", *game, std::string(kProbedServer) + "/24",
                         {.delay_ms = kOneWayMs}),
              "");
  }

  // iputils' round trips over the link, added to `into`.
  void iputils_round_trips(std::vector<double>& into) {
    const auto t = test::iputils_ping_times(*client, kProbedServer, 11);
    into.insert(into.end(), t.begin(), t.end());
  }

  std::unique_ptr<test::NetNamespace> client, game;
  test::LinkemLink link;
};

// The answer of ping_target_direct, measured from inside the client's namespace.
json direct_from(test::NetNamespace& ns, const std::string& target) {
  return ns.in([&] {
    framework::Runtime rt(1, 1);  // its threads, and so its sockets, are in `ns`
    auto answer = test::run_task(rt, commands::match_probe::ping_target_direct(target), std::chrono::seconds(40));
    return json::parse(util::to_text(answer));
  });
}

TEST_F(MatchProbeNet, DirectPingAgreesWithIputilsOnTheSameLink) {
  std::vector<double> theirs;
  iputils_round_trips(theirs);
  const json r = direct_from(*client, kProbedServer);
  iputils_round_trips(theirs);
  ASSERT_EQ(r["kind"], "ok") << r.dump();
  EXPECT_EQ(r["lost"], 0);
  ASSERT_EQ(r["samples_ms"].size(), 5u);
  const auto samples = r["samples_ms"].get<std::vector<double>>();
  for (double s : samples) EXPECT_GE(s, 2 * kOneWayMs);
  ASSERT_GE(theirs.size(), 20u);
  // The median, as iputils' figure is: one late echo of five moves an average, not a median.
  const double median = test::median(theirs);
  EXPECT_LE(test::median(samples), test::reference_bound(theirs, std::max(0.2, 0.02 * median))) << r.dump();
}

TEST_F(MatchProbeNet, AnUnansweringAddressIsUnreachableAfterFiveTimeouts) {
  // Five 3 s time-outs and four 500 ms waits; iputils ping waits out the same at the same time.
  auto reference = std::async(std::launch::async, [&] {
    double s = 0;
    for (int i = 0; i < 5; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      s += test::iputils_unanswered_s(*client, kSilent, 3) + (i > 0 ? 0.5 : 0.0);
    }
    return s;
  });
  const auto started = std::chrono::steady_clock::now();
  const json r = direct_from(*client, kSilent);
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r, (json{{"kind", "unreachable"}, {"reason", "Could not reach 198.51.100.99: only 0 of 5 pings returned."}}));
  EXPECT_GE(took_s, 16.9);
  const double reference_s = reference.get();
  EXPECT_LE(took_s, 1.1 * reference_s) << "iputils waited " << reference_s << " s";
}

TEST_F(MatchProbeNet, TheStandInMeasuresTheRelaysSideFromItsOwnNamespace) {
  struct Out {
    util::Result<std::string> reachable = util::err("not run");
    util::Result<std::string> silent = util::err("not run");
    std::vector<double> theirs;  // iputils' round trips, taken before and after the relays'
  };
  Out out = client->in([&] {
    Out o;
    dev_service::DevService svc;  // the demo's relays, no scenario answers: real echoes
    if (!svc.start().ok()) return o;
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
    test::TempDir tmp;
    framework::App app({.paths = framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 2,
                        .main_loop = nullptr});
    auto session = std::make_shared<services::auth_session::AuthSession>(std::make_shared<test::MemoryCredentials>(),
                                                                         std::make_shared<util::SystemClock>());
    services::auth_session::DeviceSession s;
    s.access_token = svc.issue_access_token();
    s.refresh_token = svc.issue_refresh_token();
    s.expires_in = 3600;
    s.user = services::auth_session::SessionUser{"user_demo", std::nullopt};
    session->apply_session(s, services::auth_session::now_ms(session->clock()));
    app.state().manage(session);
    framework::ipc::Dispatcher d(app);
    commands::match_probe::register_match_probe_commands(d);
    iputils_round_trips(o.theirs);
    o.reachable = test::invoke(d, "probe_servers_for_target", {{"target", kProbedServer}, {"token", ""}});
    iputils_round_trips(o.theirs);
    o.silent = test::invoke(d, "probe_servers_for_target", {{"target", kSilent}, {"token", ""}});
    unsetenv("PELNIRA_API_URL");
    return o;
  });

  ASSERT_TRUE(out.reachable.ok()) << out.reachable.error();
  const json reachable = json::parse(*out.reachable);
  EXPECT_EQ(reachable["target"], kProbedServer);
  ASSERT_EQ(reachable["results"].size(), 3u);
  ASSERT_GE(out.theirs.size(), 20u);
  const double median = test::median(out.theirs);
  for (const auto& relay : reachable["results"]) {
    ASSERT_EQ(relay["ok"], true) << relay.dump();
    EXPECT_FALSE(relay.contains("error"));
    const json& d = relay["data"];
    EXPECT_EQ(d["sent"], 4);
    EXPECT_EQ(d["received"], 4);
    EXPECT_EQ(d["lossPct"], 0.0);
    EXPECT_GE(d["minMs"].get<double>(), 2 * kOneWayMs);
    // The stand-in reports min/avg/max of four echoes; one late echo on a loaded machine moves the
    // average by a quarter of its lateness, while a delay the stand-in adds itself shows in every
    // echo, the fastest too.
    EXPECT_LE(d["minMs"].get<double>(), test::reference_bound(out.theirs, std::max(0.5, 0.05 * median))) << relay.dump();
  }

  ASSERT_TRUE(out.silent.ok()) << out.silent.error();
  const json silent = json::parse(*out.silent);
  ASSERT_EQ(silent["results"].size(), 3u);
  for (const auto& relay : silent["results"]) {
    EXPECT_EQ(relay["ok"], false) << relay.dump();
    EXPECT_FALSE(relay.contains("data"));
    EXPECT_EQ(relay["error"], "Ping to 198.51.100.99 (198.51.100.99) failed: Request timeout for icmp_seq 0");
  }
}

}  // namespace
