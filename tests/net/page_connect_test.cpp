// The page, in Chromium, connects through the real program to wireguard-go as the relay: the
// program, the stand-in service and the browser share a namespace of their own, the relay lives
// in another. The page shows the connected card with its running clock, and Disconnect brings
// the server list back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "dev-service/dev_service.hpp"
#include "test_support/program.hpp"
#include "test_support/relay_topology.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pelnira;
using test::RelayTopology;

TEST(PageConnect, ThePageConnectsToAWireguardGoRelayAndDisconnects) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (test::run({"wireguard-go", "--version"}).status != 0) GTEST_SKIP() << "wireguard-go is not installed";
  const fs::path e2e = fs::path(PELNIRA_SOURCE_DIR) / "tests" / "e2e";
  if (!fs::exists(e2e / "node_modules" / "playwright-core") || !fs::exists(fs::path(PELNIRA_SOURCE_DIR) / "frontend" / "dist"))
    GTEST_SKIP() << "the browser tests' packages or the built page are missing (scripts/install-deps, npm run build)";
  RelayTopology topo;
  ASSERT_EQ(topo.setup(), "");
  const fs::path exe = test::install_program(topo.dir() / "Program Files" / "Pelnira");
  const fs::path game = topo.dir() / "Games" / "Counter-Strike 2" / "cs2.exe";
  fs::create_directories(game.parent_path());
  fs::copy_file("/bin/sleep", game);

  auto scenario = dev_service::Scenario::demo();
  scenario.data["servers"][0]["endpoint"] =
      std::string(RelayTopology::kRelayOuter) + ":" + std::to_string(RelayTopology::kRelayPort);
  scenario.data["servers"][0]["publicKey"] = util::base64_encode(topo.relay_public());
  scenario.data["servers"][0]["assignedIp"] = "10.99.0.1";

  topo.ours().in([&]() -> int {
    dev_service::DevService svc(scenario);
    if (!svc.start().ok()) {
      ADD_FAILURE() << "stand-in service did not start";
      return 1;
    }
    test::Program program(topo.dir() / "player", svc.base_url(), exe);
    auto connected_client = test::start_and_connect(program);
    if (!connected_client.ok()) {
      ADD_FAILURE() << connected_client.error();
      return 1;
    }
    auto& client = **connected_client;
    auto fail = [&](const std::string& what) {
      ADD_FAILURE() << what << "\n--- program output ---\n" << program.output();
      return 1;
    };

    // Signed in and enrolled before the page opens, so the relay can be told the device's key;
    // the page then finds the same key and the same list.
    auto user_id = test::sign_in_through_website(client, svc.base_url());
    if (!user_id.ok()) return fail(user_id.error());
    auto pub = client.call("init_device", {{"clerkUserId", *user_id}, {"token", ""}});
    if (!pub.ok()) return fail("init_device: " + pub.error());
    auto pub_bytes = util::base64_decode(pub->get<std::string>());
    if (!pub_bytes.ok() || pub_bytes->size() != 32) return fail("device key " + pub->dump());
    wireguard::crypto::Key device_pub{};
    std::copy(pub_bytes->begin(), pub_bytes->end(), device_pub.begin());
    if (!topo.configure_relay(device_pub)) return fail("relay configuration");
    auto added = client.call("add_user_app", {{"id", "cs2"}});
    if (!added.ok()) return fail("add_user_app: " + added.error());
    // This test is about connecting: the new user's game scan is marked done, as after its Continue.
    if (auto s = test::mark_game_scan_done(client, *user_id); !s.ok()) return fail(s.error());

    test::Child game_process({game.string(), "600"});
    if (!game_process.started()) return fail("the game did not start");

    auto page = test::run({"env", "PELNIRA_PAGE_URL=" + test::read_text(program.page_url_file()), "node",
                           (e2e / "connect-in-netns.mjs").string()});
    if (page.status != 0) return fail("the page's run failed:\n" + page.output);

    auto status = client.call("get_tunnel_status");
    if (!status.ok()) return fail(status.error());
    EXPECT_EQ((*status)["status"], "disconnected");
    EXPECT_NE(program.output().find("[tunnel] connect_tunnel handshake-ok"), std::string::npos);
    return 0;
  });
}
