// The connect as a player goes through it, with nothing in the program replaced: an installed
// copy of the program, started headless inside a namespace of its own, signs in through the
// browser against the stand-in service, enrolls its key, fails to connect while no game runs,
// connects to wireguard-go as the relay in another namespace once the game runs, carries traffic
// through the tunnel, and once disconnected leaves no filter, no filtering session, no packet
// thread, no adapter and no route behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "framework/elevation.hpp"
#include "platform/sim/machine_state.hpp"
#include "platform/sim/net/wintun_sim.hpp"
#include "platform/wfp.hpp"
#include "services/tunnel/wfp_callout/wintun_adapter.hpp"
#include "test_support/bpf_programs.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/page_relay.hpp"
#include "test_support/proc.hpp"
#include "test_support/throwaway_user.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pelnira;
using test::RelayTopology;
using util::json;

namespace {

const std::set<std::string> kPacketThreads = {"wintun-read", "wintun-write", "wg-encap", "wg-decap", "wg-timer"};

// The names of the process's threads that move packets.
std::multiset<std::string> packet_threads(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = test::read_text(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (kPacketThreads.count(name)) out.insert(name);
  }
  return out;
}

// What the filtering platform stand-in of that process lists.
json wfp_objects(const test::Program& program) {
  auto state = platform::sim::MachineState(program.sim_root()).read();
  if (!state.ok() || !state->contains("wfp")) return json::object();
  json section = (*state)["wfp"];
  return section.value("pid", 0) == program.pid() ? section : json::object();
}

// An event's payload as text, or why none came.
std::string event_status(const util::Result<json>& event) {
  return event.ok() ? (*event)["payload"].dump() : event.error();
}

constexpr const char* kNoRight = "0000000000000000";

// The rights its network helper, the child so named, holds in effect; empty without one.
std::string helper_rights(pid_t program) {
  const auto helpers = test::children_named(program, "pelnira-rights");
  return helpers.size() == 1 ? test::status_of(helpers[0])["CapEff"] : std::string();
}

// A stand-in for /sys with the identifiers the fingerprint reads: those of the board only root
// may read, as on a real machine.
constexpr const char* kSystemUuid = "4c4c4544-0042-3510-8052-b4c04f565931";
constexpr const char* kBoardSerial = "BSN-20558-STANDIN";
constexpr const char* kDiskSerial = "WD-STANDIN-0042";

void make_sys(const fs::path& sys) {
  auto write = [&](const fs::path& rel, const std::string& text, fs::perms mode) {
    fs::create_directories((sys / rel).parent_path());
    test::write_text(sys / rel, text + "\n");
    fs::permissions(sys / rel, mode);
  };
  write("class/dmi/id/product_uuid", kSystemUuid, fs::perms::owner_read);
  write("class/dmi/id/board_serial", kBoardSerial, fs::perms::owner_read);
  write("block/sda/device/serial", kDiskSerial, fs::perms(0444));
  for (fs::path dir = sys / "class/dmi/id"; dir != sys.parent_path(); dir = dir.parent_path())
    fs::permissions(dir, fs::perms(0755));
  fs::permissions(sys / "block/sda/device", fs::perms(0755));
  fs::permissions(sys / "block/sda", fs::perms(0755));
  fs::permissions(sys / "block", fs::perms(0755));
}

// The game: datagrams of 1000 bytes to the relay's address inside the tunnel, 20 a second. Sent
// directly they reach the relay but not through its tunnel; redirected, they arrive over the peer.
constexpr const char* kGameScript =
    "import socket, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "for _ in range(12000):\n"
    "    try:\n"
    "        s.sendto(b'x' * 1000, ('10.99.0.2', 9))\n"
    "    except OSError:\n"
    "        pass\n"
    "    time.sleep(0.05)\n";

// The relay, the player's folder, an installed copy of the program and the game (a copy of the
// interpreter under this run's own executable name).
class ConnectProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
    if (auto missing = test::missing_tools({"wireguard-go"}); !missing.empty())
      PELNIRA_MISSING(missing + " is not installed");
    ASSERT_EQ(topo.setup(), "");
    // A player of their own may reach the program and the game in it.
    fs::permissions(topo.dir(), fs::perms(0755));
    root = topo.dir() / "player";
    exe = test::install_program(topo.dir() / "Program Files" / "Pelnira");
    game = test::make_game(topo.dir(), "/usr/bin/python3.11");
    scenario = test::relay_scenario(topo, game);
    // Below /run, root's alone all the way down: the helper of a start for a user reads no stand-in
    // that anyone but root could have written.
    fs::permissions(sys_dir.path(), fs::perms(0755));  // the player reads the disk's serial themselves
    make_sys(sys_dir.path() / "sys");
    server_id = scenario.data["servers"][0]["id"];
  }

  // With `player`, the program is started as root for that user, the sudo -E way, and the game
  // is theirs.
  void sign_in_connect_carry_and_disconnect(const test::ThrowawayUser* player);
  // Then, for a player: the diagnostics, a restart and a connect after it, and a kill.
  bool diagnose_restart_connect_and_kill(test::Program& program, framework::BridgeClient& client,
                                         const std::vector<uint32_t>& programs);

  RelayTopology topo;
  test::TempDir sys_dir{"/run"};
  fs::path root, exe;
  test::TestGame game;
  dev_service::Scenario scenario;
  std::string server_id;
};

}  // namespace

TEST_F(ConnectProgram, SignInEnrollConnectCarryTrafficAndDisconnectLeaveNothing) {
  sign_in_connect_carry_and_disconnect(nullptr);
}

// Started with sudo for a player, the program connects as that player, with no right of its own
// (its network helper holds them), and carries that player's game; its diagnostics run through the
// helper's echoes, it connects again after a restart through the page, and a kill -9 leaves
// nothing. Both starts send the fingerprint's four identifiers, two of which root alone may read.
TEST_F(ConnectProgram, StartedForAPlayerItConnectsAsThePlayerAndCarriesTheirGame) {
  test::ThrowawayUser player(root / "home");
  ASSERT_EQ(player.error(), "");
  for (const char* folder : {"run", "sim"}) {
    fs::create_directories(root / folder);
    ASSERT_TRUE(player.give(root / folder));
  }
  sign_in_connect_carry_and_disconnect(&player);
}

void ConnectProgram::sign_in_connect_carry_and_disconnect(const test::ThrowawayUser* player) {
  // The service, the program and the browser all live in our namespace: each is started from a
  // thread inside it, and sockets stay where they were made.
  topo.ours().in([&]() -> int {
    dev_service::DevService svc(scenario);
    if (!svc.start().ok()) {
      ADD_FAILURE() << "stand-in service did not start";
      return 1;
    }
    test::Program program(root, svc.base_url(), exe);
    if (player) program.set_env(player->sudo_env());
    program.set_env({"PELNIRA_SYS_ROOT=" + (sys_dir.path() / "sys").string()});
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

    auto user_id = test::sign_in_through_website(client, svc.base_url());
    if (!user_id.ok()) return fail(user_id.error());
    if (auto enabled = test::enable_game(client, game); !enabled.empty()) return fail(enabled);

    // The device key, enrolled with the service; the relay learns it the way the service would tell it.
    auto pub = client.call("init_device", {{"clerkUserId", *user_id}, {"token", ""}});
    if (!pub.ok()) return fail("init_device: " + pub.error());
    auto servers = client.call("sync_servers", {{"token", ""}});
    if (!servers.ok()) return fail("sync_servers: " + servers.error());
    EXPECT_EQ(svc.count("POST", "/tunnel/enroll"), 1u);
    auto pub_bytes = util::base64_decode(pub->get<std::string>());
    if (!pub_bytes.ok() || pub_bytes->size() != 32) return fail("device key " + pub->dump());
    wireguard::crypto::Key device_pub{};
    std::copy(pub_bytes->begin(), pub_bytes->end(), device_pub.begin());
    if (!topo.configure_relay(device_pub)) return fail("relay configuration");
    (void)client.take_events();

    // Before the game runs there is nothing to redirect: the connect fails with the game's name
    // and the status goes back to disconnected.
    auto no_game = client.call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
    EXPECT_EQ(no_game.ok() ? std::string("connected") : no_game.error(), "GAME_NOT_FOUND:" + game.exe_name);
    EXPECT_EQ(event_status(client.wait_event("tunnel-status")), "\"connecting\"");
    EXPECT_EQ(event_status(client.wait_event("tunnel-status")), "\"disconnected\"");
    EXPECT_TRUE(wfp_objects(program).value("filters", json::array()).empty());
    EXPECT_TRUE(packet_threads(program.pid()).empty());

    const std::vector<std::string> game_argv = {game.path.string(), "-c", kGameScript};
    test::Child game_process(player ? player->as_user(game_argv) : game_argv);
    if (!game_process.started()) return fail("the game did not start");

    // Connect.
    auto up = client.call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
    if (!up.ok()) return fail("connect_tunnel: " + up.error());
    EXPECT_TRUE(up->is_null());
    EXPECT_EQ(event_status(client.wait_event("tunnel-status")), "\"connecting\"");
    EXPECT_EQ(event_status(client.wait_event("tunnel-status")), "\"connected\"");
    const std::string log = program.output();
    for (int step = 1; step <= 9; ++step)
      EXPECT_NE(log.find("[wfp_callout] step " + std::to_string(step) + "/9: "), std::string::npos) << "step " << step;
    EXPECT_NE(log.find("[tunnel] connect_tunnel resolved endpoint=10.201.0.2:51820 assigned_ip=10.99.0.1"),
              std::string::npos);

    auto status = client.call("get_tunnel_status");
    if (!status.ok()) return fail(status.error());
    EXPECT_EQ((*status)["status"], "connected");
    EXPECT_EQ((*status)["serverId"], server_id);
    EXPECT_TRUE((*status)["connectedSince"].is_number());

    // The four redirect filters, each matching the running game's executable.
    std::string app_id = "\\device\\harddiskvolume1" + fs::canonical(game.path).string();
    std::replace(app_id.begin(), app_id.end(), '/', '\\');
    std::transform(app_id.begin(), app_id.end(), app_id.begin(), [](unsigned char c) { return std::tolower(c); });
    const json wfp = wfp_objects(program);
    EXPECT_EQ(wfp.value("sessions", 0), 1);
    const json filters = wfp.value("filters", json::array());
    EXPECT_EQ(filters.size(), 4u) << wfp.dump(2);
    std::set<std::string> layers;
    for (const auto& f : filters) {
      layers.insert(f["layer"].get<std::string>());
      EXPECT_EQ(f["appIds"], json::array({app_id})) << f.dump();
    }
    namespace wfpapi = platform::wfp;
    EXPECT_EQ(layers, (std::set<std::string>{wfpapi::guid_text(wfpapi::FWPM_LAYER_ALE_CONNECT_REDIRECT_V4),
                                             wfpapi::guid_text(wfpapi::FWPM_LAYER_ALE_CONNECT_REDIRECT_V6),
                                             wfpapi::guid_text(wfpapi::FWPM_LAYER_ALE_BIND_REDIRECT_V4),
                                             wfpapi::guid_text(wfpapi::FWPM_LAYER_ALE_BIND_REDIRECT_V6)}));
    EXPECT_EQ(packet_threads(program.pid()), std::multiset<std::string>(kPacketThreads.begin(), kPacketThreads.end()));

    // Traffic bound to the tunnel's interface, as the redirect binds the game's sockets, reaches
    // the relay through the tunnel: the relay counts what it received over this peer.
    const std::string tunnel_if =
        platform::sim::linux_interface_name(std::string(services::tunnel::wfp_callout::wintun_adapter::kAdapterName));
    const auto before = topo.relay_view(device_pub);
    EXPECT_TRUE(before.found);
    EXPECT_GT(before.latest_handshake, 0u);
    const auto ping = test::run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "-I", tunnel_if, RelayTopology::kRelayInner});
    EXPECT_EQ(ping.status, 0) << ping.all;
    const auto after = topo.relay_view_when(device_pub, [&](const auto& v) { return v.rx >= before.rx + 3 * 84; });
    EXPECT_GE(after.rx, before.rx + 3 * 84) << "three echo requests of 84 bytes each";
    // The game's own datagrams come through the tunnel, the player's game when the program runs as
    // the player: ten of them or more arrive over the peer within two seconds.
    EXPECT_TRUE(test::eventually([&] { return topo.relay_view(device_pub).rx >= after.rx + 10 * 1028; }, 2s))
        << topo.relay_view(device_pub).rx - after.rx << " bytes";
    std::vector<uint32_t> programs;  // the redirect's, in the kernel
    if (player) {
      // Connected, the program is the player with no right at all; its helper holds them.
      auto status = test::status_of(program.pid());
      EXPECT_EQ(status["Uid"], fmt::format("{0}\t{0}\t{0}\t{0}", player->uid()));
      for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(status[set], kNoRight) << set;
      EXPECT_EQ(helper_rights(program.pid()), fmt::format("{:016x}", framework::elevation::kNetworkRights));
      EXPECT_TRUE(test::status_of(game_process.pid())["Uid"].starts_with(std::to_string(player->uid()) + "\t"));
      programs = test::driver_programs(program);
      EXPECT_EQ(programs.size(), 6u);
    }

    // Disconnect: nothing of the tunnel stays.
    auto down = client.call("disconnect_tunnel");
    if (!down.ok()) return fail("disconnect_tunnel: " + down.error());
    EXPECT_EQ(event_status(client.wait_event("tunnel-status")), "\"disconnected\"");
    auto status_after = client.call("get_tunnel_status");
    EXPECT_EQ(status_after.ok() ? status_after->dump() : status_after.error(),
              R"({"connectedSince":null,"serverId":null,"status":"disconnected"})");
    const json left = wfp_objects(program);
    EXPECT_EQ(left.value("sessions", -1), 0) << left.dump(2);
    EXPECT_EQ(left.value("filters", json::array()).size(), 0u);
    EXPECT_EQ(left.value("callouts", json::array()).size(), 0u);
    EXPECT_EQ(left.value("providers", json::array()).size(), 0u);
    EXPECT_TRUE(packet_threads(program.pid()).empty());
    EXPECT_NE(test::run({"ip", "link", "show", tunnel_if}).status, 0) << "the adapter is removed";
    EXPECT_EQ(test::run({"ip", "route", "show", std::string(RelayTopology::kRelayOuter) + "/32"}).output, "")
        << "the relay endpoint's host route is removed";

    // The connect and the disconnect reach the service in the next beat.
    auto beat = client.call("telemetry_beat", {{"token", ""}, {"isFinal", false}});
    if (!beat.ok()) return fail("telemetry_beat: " + beat.error());
    std::vector<std::string> tunnel_events;
    for (const auto& b : svc.requests("POST", "/telemetry/beat")) {
      const json body = b.json();
      for (const auto& e : body["events"])
        if (e["type"].get<std::string>().rfind("tunnel_", 0) == 0) tunnel_events.push_back(e["type"]);
    }
    EXPECT_EQ(tunnel_events, (std::vector<std::string>{"tunnel_connect_attempt", "tunnel_connect_failed",
                                                       "tunnel_connect_attempt", "tunnel_connected",
                                                       "tunnel_disconnected"}));
    // The fingerprint sent at sign-in holds every identifier, those only root may read too.
    const auto token_requests = svc.requests("POST", "/auth/device/token");
    if (token_requests.empty()) return fail("no device token request");
    const json fingerprint = token_requests.back().json()["fingerprint"];
    EXPECT_EQ(fingerprint.value("systemUuid", ""), kSystemUuid) << fingerprint.dump();
    EXPECT_EQ(fingerprint.value("motherboardSerial", ""), kBoardSerial) << fingerprint.dump();
    EXPECT_EQ(fingerprint.value("diskSerial", ""), kDiskSerial) << fingerprint.dump();
    EXPECT_TRUE(fingerprint.contains("machineGuid")) << fingerprint.dump();
    if (player) return diagnose_restart_connect_and_kill(program, client, programs) ? 0 : 1;
    return 0;
  });
}

bool ConnectProgram::diagnose_restart_connect_and_kill(test::Program& program, framework::BridgeClient& client,
                                                       const std::vector<uint32_t>& programs) {
  auto fail = [&](const std::string& what) {
    ADD_FAILURE() << what << "\n--- program output ---\n" << program.output();
    return false;
  };
  // The helper's echoes serve the diagnostics: a ping, a trace and MTR rounds to the relay, and
  // the path MTU probe at the start.
  auto ping = client.call("measure_ping", {{"target", RelayTopology::kRelayOuter}}, 15s);
  EXPECT_TRUE(ping.ok() && ping->is_number()) << (ping.ok() ? ping->dump() : ping.error());
  const json trace_args = {{"host", RelayTopology::kRelayOuter}, {"mode", "traceroute"}, {"serverSlug", server_id}};
  auto trace = client.call("run_diagnostics", trace_args, 60s);
  if (!trace.ok()) return fail("traceroute: " + trace.error());
  EXPECT_TRUE(!trace->empty() && trace->back().value("ip", json()) == RelayTopology::kRelayOuter) << trace->dump();
  (void)client.take_events();
  json mtr_args = trace_args;
  mtr_args["mode"] = "mtr";
  auto mtr = client.send_command("run_diagnostics", mtr_args);
  if (!mtr.ok()) return fail("mtr: " + mtr.error());
  auto round = client.wait_event("diagnostics-progress", 15s);
  EXPECT_TRUE(round.ok() && !(*round)["payload"]["hops"].empty()) << (round.ok() ? round->dump() : round.error());
  // Its rounds go on, unseen, until the restart below ends them.
  EXPECT_TRUE(client.call("cancel_diagnostics").ok());
  EXPECT_NE(program.output().find("[mtu_probe] path MTU to 127.0.0.1: Some("), std::string::npos);
  EXPECT_EQ(test::run({"ip", "-4", "rule", "show", "priority", "20558"}).output, "") << "the tunnel's rule is removed";

  // Restarted through the page, the program takes its start's helper over, with no right of its
  // own, and connects again.
  const auto helpers = test::children_named(program.pid(), "pelnira-rights");
  if (helpers.size() != 1) return fail("no network helper");
  const std::string before = test::read_text(program.page_url_file());
  auto restart = client.send_command("plugin:process|restart");
  if (!restart.ok()) return fail("restart: " + restart.error());
  (void)client.answer(*restart, 2s);  // the answer may not outlive the run it ends
  auto new_page = [&] {
    const auto url = test::read_text(program.page_url_file());
    return !url.empty() && url != before;
  };
  if (!test::eventually(new_page, 15s))
    return fail("no page address after the restart");
  auto again = program.connect();
  if (!again.ok()) return fail(again.error());
  // The run before it took its redirect along: the game is not sent to a tunnel that is gone.
  for (const auto& id : programs)
    EXPECT_TRUE(test::eventually([&] { return !test::bpf_program_exists(id); }, 5s)) << id;
  auto up = (*again)->call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
  if (!up.ok()) return fail("connect_tunnel after the restart: " + up.error());
  auto status = (*again)->call("get_tunnel_status");
  EXPECT_EQ(status.ok() ? (*status)["status"].get<std::string>() : status.error(), "connected");
  EXPECT_EQ(test::children_named(program.pid(), "pelnira-rights"), helpers);
  for (const char* set : {"CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(test::status_of(program.pid())[set], kNoRight) << set;
  const std::vector<uint32_t> connected_again = test::driver_programs(program);
  EXPECT_EQ(connected_again.size(), 6u);

  // Killed while connected, the program takes its helper with it, and the redirect's programs and
  // the device go with the helper.
  ::kill(program.pid(), SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return !test::running(helpers[0]); }, 5s)) << "the helper outlived its program";
  for (const auto& id : connected_again)
    EXPECT_TRUE(test::eventually([&] { return !test::bpf_program_exists(id); }, 5s)) << id;
  const std::string tunnel_if =
      platform::sim::linux_interface_name(std::string(services::tunnel::wfp_callout::wintun_adapter::kAdapterName));
  EXPECT_NE(test::run({"ip", "link", "show", tunnel_if}).status, 0) << "the adapter is removed";
  return true;
}

// The relay's host route outlives a program killed while connected; the next start takes it back,
// and only what a run of the program added: a route the user made to that address stays through
// connects, kills and starts. The next connect adds its own route again and removes it.
TEST_F(ConnectProgram, AKilledRunsHostRouteGoesAtTheNextStartAndTheUsersStays) {
  const std::string relay = std::string(RelayTopology::kRelayOuter) + "/32";

  topo.ours().in([&]() -> int {
    dev_service::DevService svc(scenario);
    if (!svc.start().ok()) {
      ADD_FAILURE() << "stand-in service did not start";
      return 1;
    }
    test::Child game_process({game.path.string(), "-c", "import time; time.sleep(600)"});
    if (!game_process.started()) {
      ADD_FAILURE() << "the game did not start";
      return 1;
    }
    auto routes = [&] { return test::run({"ip", "-4", "route", "show", "exact", relay}).output; };
    // One start of the program, then `body` with it; the program's output with what failed.
    auto with_program = [&](bool first, auto body) {
      test::Program program(root, svc.base_url(), exe);
      auto client = test::start_and_connect(program);
      std::string failure = client.ok() ? "" : client.error();
      if (failure.empty() && first) failure = test::ready_player(**client, svc.base_url(), topo, game);
      if (failure.empty()) failure = body(program, **client);
      if (!failure.empty()) ADD_FAILURE() << failure << "\n--- program output ---\n" << program.output();
    };
    auto connect = [&](framework::BridgeClient& client) -> std::string {
      auto up = client.call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
      return up.ok() ? "" : "connect_tunnel: " + up.error();
    };
    auto kill = [](test::Program& program) {
      ::kill(program.pid(), SIGKILL);
      program.stop();
    };

    with_program(true, [&](test::Program& program, framework::BridgeClient& client) {
      if (auto failed = connect(client); !failed.empty()) return failed;
      EXPECT_NE(routes().find("via 10.201.0.2"), std::string::npos) << routes();
      kill(program);
      EXPECT_NE(routes(), "") << "the kernel keeps a killed run's route";
      return std::string();
    });
    std::string users;
    with_program(false, [&](test::Program& program, framework::BridgeClient& client) {
      EXPECT_EQ(routes(), "") << "taken back at start";
      EXPECT_NE(program.output().find("[routes] removed the route to 10.201.0.2 via 10.201.0.2 that an earlier run "
                                      "left behind"),
                std::string::npos);
      // The user's own route to the relay, made as a user makes one.
      EXPECT_EQ(test::run({"ip", "route", "add", relay, "via", RelayTopology::kRelayOuter}).status, 0);
      users = routes();
      if (auto failed = connect(client); !failed.empty()) return failed;
      EXPECT_EQ(routes(), users);
      auto down = client.call("disconnect_tunnel");
      if (!down.ok()) return "disconnect_tunnel: " + down.error();
      EXPECT_EQ(routes(), users);
      if (auto failed = connect(client); !failed.empty()) return failed;
      kill(program);
      return std::string();
    });
    with_program(false, [&](test::Program&, framework::BridgeClient& client) {
      EXPECT_EQ(routes(), users) << "the user's route stays through a kill and a start";
      EXPECT_EQ(test::run({"ip", "route", "del", relay}).status, 0);
      if (auto failed = connect(client); !failed.empty()) return failed;
      EXPECT_NE(routes().find("metric 1"), std::string::npos) << routes();
      auto down = client.call("disconnect_tunnel");
      if (!down.ok()) return "disconnect_tunnel: " + down.error();
      EXPECT_EQ(routes(), "");
      return std::string();
    });
    return 0;
  });
}
