// The page's match test end to end: the program, the stand-in service and Chromium share a
// namespace of their own; wireguard-go is the relay in another; the "game server" is a
// public-looking address on a host in a third, behind a delayed link, with no route out of any
// of them. The stand-in answers the relays' side from its scenario. The page measures, ranks,
// connects through the best relay and shows the status card's figures, in English and Turkish.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "test_support/iputils_ping.hpp"
#include "test_support/linkem.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/page_relay.hpp"

namespace fs = std::filesystem;
using namespace pelnira;
using test::RelayTopology;
using util::json;

namespace {

constexpr const char* kGameServer = "198.51.100.7";

// One relay's answer as the service gives it: its own leg to the game server, or a failure.
json relay_answer(const json& server, double avg_ms) {
  json r = {{"serverId", server["id"]}, {"slug", server["slug"]},       {"region", server["region"]},
            {"city", server["city"]},   {"country", server["country"]}, {"endpoint", server["endpoint"]}};
  if (avg_ms < 0) {
    r["ok"] = false;
    r["error"] = std::string("Ping to ") + kGameServer + " (" + kGameServer + ") failed: Request timeout for icmp_seq 0";
  } else {
    r["ok"] = true;
    r["data"] = {{"ip", kGameServer}, {"sent", 4},        {"received", 4},       {"lossPct", 0.0},    {"minMs", avg_ms - 0.4},
                 {"avgMs", avg_ms},   {"maxMs", avg_ms + 0.4}, {"stddevMs", 0.3}, {"durationMs", 1200.0}};
  }
  return r;
}

}  // namespace

TEST(PageMatch, ThePageComparesRoutesToAGameServerAndConnectsThroughTheBestRelay) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (auto missing = test::page_relay_missing(); !missing.empty()) PELNIRA_MISSING(missing);
  const fs::path e2e = test::e2e_dir();
  RelayTopology topo;
  ASSERT_EQ(topo.setup(), "");
  test::NetNamespace game("pelnira-pm-" + test::unique_suffix() + "-g");
  ASSERT_TRUE(game.ok());
  test::LinkemLink link;
  // 15 ms each way: the direct route takes about 30 ms.
  ASSERT_EQ(link.start(topo.ours(), "198.51.100.1/24", game, std::string(kGameServer) + "/24", {.delay_ms = 15}), "");

  const fs::path exe = test::install_program(topo.dir() / "Program Files" / "Pelnira");
  const test::TestGame game_exe = test::make_game(topo.dir());
  auto scenario = test::relay_scenario(topo, game_exe);
  const json& servers = scenario.data["servers"];
  // Answered out of rank order: sof-1 cannot reach the target, fra-1 is slower than direct,
  // ist-1 (the real relay) faster.
  scenario.data["pings"] = {
      {kGameServer, json::array({relay_answer(servers[2], -1), relay_answer(servers[1], 45.0), relay_answer(servers[0], 12.0)})}};

  topo.ours().in([&] {
    return test::with_ready_player(scenario, topo.dir() / "player", exe, topo, game_exe, [&](test::PageSession& s) -> std::string {
      test::Child game_process({game_exe.path.string(), "600"});
      if (!game_process.started()) return "the game did not start";
      // iputils' round trips to the game server and the relays, before and after the page's:
      // what the page measures is held to these from above.
      std::vector<double> to_game, to_relay, to_loopback;
      auto reference = [&] {
        for (auto [target, into] : {std::pair{kGameServer, &to_game}, {RelayTopology::kRelayOuter, &to_relay},
                                    {"127.0.0.1", &to_loopback}})
          for (double t : test::iputils_ping_times(topo.ours(), target, 5)) into->push_back(t);
      };
      reference();

      auto page = test::run({"env", "PELNIRA_PAGE_URL=" + test::read_text(s.program.page_url_file()),
                             std::string("PELNIRA_GAME_SERVER=") + kGameServer, "node", (e2e / "match-in-netns.mjs").string()});
      if (page.status != 0) return "the page's run failed:\n" + page.all;
      reference();
      // The figures the page showed, one line per test; shown with one decimal.
      std::vector<json> figures;
      std::istringstream lines(page.output);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("figures ", 0) == 0) figures.push_back(json::parse(line.substr(8)));
      EXPECT_EQ(figures.size(), 2u) << page.all;
      const double direct_bound = test::reference_bound(to_game, std::max(0.2, 0.02 * test::median(to_game))) + 0.05;
      const double relay_bound = test::reference_bound(to_relay, 0.5) + 0.05;
      std::printf("bounds from iputils: direct %.3f ms, relay %.3f ms\n", direct_bound, relay_bound);
      for (const auto& f : figures) {
        std::printf("page figures %s\n", f.dump().c_str());
        EXPECT_LE(f.value("direct", 99.0), direct_bound) << f.dump();
        EXPECT_LE(f.value("ist", 99.0), relay_bound) << f.dump();
        EXPECT_LE(f.value("tunnel", 99.0), relay_bound) << f.dump();
        EXPECT_LE(f.value("fra", 99.0), test::reference_bound(to_loopback, 0.5) + 0.05) << f.dump();
      }
      EXPECT_EQ(s.svc.count("POST", "/pings"), 2u);

      // Each test's record reaches the service with the next beat: the direct figure measured
      // over the link and this computer's swept ping to each relay that answered one.
      auto beat = s.client.call("telemetry_beat", {{"token", ""}, {"isFinal", false}});
      if (!beat.ok()) return "telemetry_beat: " + beat.error();
      std::vector<json> records;
      for (const auto& b : s.svc.requests("POST", "/telemetry/beat")) {
        const json body = b.json();
        for (const auto& e : body.value("events", json::array()))
          if (e.value("type", "") == "test_completed") records.push_back(e.value("payload", json::object()));
      }
      EXPECT_EQ(records.size(), 2u);
      for (const auto& r : records) {
        EXPECT_EQ(r.value("targetIp", ""), kGameServer) << r.dump();
        EXPECT_GE(r.value("direct", json::object()).value("avgMs", 0.0), 30.0) << r.dump();
        const json list = r.value("servers", json::array());
        if (list.size() != 3u) {
          ADD_FAILURE() << "three relays in " << r.dump();
          continue;
        }
        // In the service's order, not the ranked one.
        const json& sof = list[0];
        EXPECT_EQ(sof.value("serverId", ""), "srv-sof-1");
        EXPECT_EQ(sof.value("ok", true), false);
        EXPECT_EQ(sof.value("error", ""), relay_answer(servers[2], -1)["error"]);
        EXPECT_FALSE(sof.contains("serverToTargetMs"));
        const json& ist = list[2];
        EXPECT_EQ(ist.value("serverId", ""), "srv-ist-1");
        EXPECT_EQ(ist.value("serverToTargetMs", 0.0), 12.0);
        EXPECT_GT(ist.value("appToServerMs", 0.0), 0.0) << r.dump();
        EXPECT_LE(ist.value("appToServerMs", 99.0), test::reference_bound(to_relay, 0.5)) << r.dump();
        EXPECT_NEAR(ist.value("totalMs", 0.0), 12.0 + ist.value("appToServerMs", 99.0), 1e-9);
      }
      return {};
    });
  });
}
