#pragma once
// What the page's tests against a wireguard-go relay share: the demo scenario with its first
// server at the relay and this run's game for its catalogue, and a signed-in player whose device
// key the relay knows, whose only enabled app is the game and whose game scan is done, so the
// page opens straight on the dashboard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "dev-service/dev_service.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/program.hpp"
#include "test_support/relay_topology.hpp"
#include "test_support/test_game.hpp"
#include "util/base64.hpp"

namespace pelnira::test {

// Where the browser scripts the network tests drive live.
inline std::filesystem::path e2e_dir() { return std::filesystem::path(PELNIRA_SOURCE_DIR) / "tests" / "e2e"; }

// Why a page test against a relay cannot run here, or empty when it can.
inline std::string page_relay_missing() {
  if (auto tools = missing_tools({"wireguard-go"}); !tools.empty()) return tools + " is not installed";
  if (!std::filesystem::exists(e2e_dir() / "node_modules" / "playwright-core"))
    return "the browser tests' packages are missing (scripts/install-deps)";
  return {};
}

// The demo's relays, the first one being the topology's wireguard-go, and a catalogue of the
// game alone.
inline dev_service::Scenario relay_scenario(const RelayTopology& topo, const TestGame& game) {
  auto scenario = dev_service::Scenario::demo();
  auto& first = scenario.data["servers"][0];
  first["endpoint"] = std::string(RelayTopology::kRelayOuter) + ":" + std::to_string(RelayTopology::kRelayPort);
  first["publicKey"] = util::base64_encode(topo.relay_public());
  first["assignedIp"] = "10.99.0.1";
  scenario.data["apps"] = util::json::array({game.catalogue_entry()});
  return scenario;
}

// Signs in, enrolls the device and tells the relay its key. The user's id, or what failed.
inline util::Result<std::string> enroll_with_relay(framework::BridgeClient& client, const std::string& base_url,
                                                   RelayTopology& topo) {
  auto user_id = sign_in_through_website(client, base_url);
  if (!user_id.ok()) return user_id.take_error();
  auto pub = client.call("init_device", {{"clerkUserId", *user_id}, {"token", ""}});
  if (!pub.ok()) return util::err("init_device: " + pub.error());
  auto pub_bytes = util::base64_decode(pub->get<std::string>());
  if (!pub_bytes.ok() || pub_bytes->size() != 32) return util::err("device key " + pub->dump());
  wireguard::crypto::Key device_pub{};
  std::copy(pub_bytes->begin(), pub_bytes->end(), device_pub.begin());
  if (!topo.configure_relay(device_pub)) return util::err("relay configuration");
  return *user_id;
}

// Enrolls with the relay, enables the game and marks the new user's game scan done, as after its
// Continue. Empty on success, otherwise what failed.
inline std::string ready_player(framework::BridgeClient& client, const std::string& base_url, RelayTopology& topo,
                                const TestGame& game) {
  auto user_id = enroll_with_relay(client, base_url, topo);
  if (!user_id.ok()) return user_id.error();
  if (auto enabled = enable_game(client, game); !enabled.empty()) return enabled;
  if (auto scanned = mark_game_scan_done(client, *user_id); !scanned.ok()) return scanned.error();
  return {};
}

struct PageSession {
  dev_service::DevService& svc;
  Program& program;
  framework::BridgeClient& client;
};

// Starts the stand-in service on `scenario` and the program in `root`, readies the player with
// `game`, then runs `body` (empty text: every step held). Call it from inside the namespace both
// live in. A failure is reported with the program's output; 0 when all held, else 1.
template <class F>
int with_ready_player(const dev_service::Scenario& scenario, const std::filesystem::path& root,
                      const std::filesystem::path& exe, RelayTopology& topo, const TestGame& game, F body) {
  dev_service::DevService svc(scenario);
  if (!svc.start().ok()) {
    ADD_FAILURE() << "stand-in service did not start";
    return 1;
  }
  Program program(root, svc.base_url(), exe);
  auto connected = start_and_connect(program);
  if (!connected.ok()) {
    ADD_FAILURE() << connected.error();
    return 1;
  }
  PageSession session{svc, program, **connected};
  std::string failure = ready_player(session.client, svc.base_url(), topo, game);
  if (failure.empty()) failure = body(session);
  if (failure.empty()) return 0;
  ADD_FAILURE() << failure << "\n--- program output ---\n" << program.output();
  return 1;
}

}  // namespace pelnira::test
