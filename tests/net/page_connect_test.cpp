// The page, in Chromium, connects through the real program to wireguard-go as the relay: the
// program, the stand-in service and the browser share a namespace of their own, the relay lives
// in another. The page shows the connected card with its running clock, and Disconnect brings
// the server list back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "dev-service/dev_service.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/page_relay.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pelnira;
using test::RelayTopology;

TEST(PageConnect, ThePageConnectsToAWireguardGoRelayAndDisconnects) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (auto missing = test::page_relay_missing(); !missing.empty()) PELNIRA_MISSING(missing);
  const fs::path e2e = test::e2e_dir();
  RelayTopology topo;
  ASSERT_EQ(topo.setup(), "");
  const fs::path exe = test::install_program(topo.dir() / "Program Files" / "Pelnira");
  const test::TestGame game = test::make_game(topo.dir());
  const auto scenario = test::relay_scenario(topo, game);

  // Signed in and enrolled before the page opens, so the relay can be told the device's key;
  // the page then finds the same key and the same list.
  topo.ours().in([&] {
    return test::with_ready_player(scenario, topo.dir() / "player", exe, topo, game, [&](test::PageSession& s) -> std::string {
      test::Child game_process({game.path.string(), "600"});
      if (!game_process.started()) return "the game did not start";

      auto page = test::run({"env", "PELNIRA_PAGE_URL=" + test::read_text(s.program.page_url_file()), "node",
                             (e2e / "connect-in-netns.mjs").string()});
      if (page.status != 0) return "the page's run failed:\n" + page.all;

      auto status = s.client.call("get_tunnel_status");
      if (!status.ok()) return status.error();
      EXPECT_EQ((*status)["status"], "disconnected");
      EXPECT_NE(s.program.output().find("[tunnel] connect_tunnel handshake-ok"), std::string::npos);
      return {};
    });
  });
}
