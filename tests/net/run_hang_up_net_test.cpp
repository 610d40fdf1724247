// scripts/run ended by a hang-up, as when the terminal it runs on closes (its window, tmux's
// kill-session): the terminal goes, so that what is written to it fails, and SIGHUP reaches the
// run's whole process group. The run then ends as at Ctrl-C: the program's shutdown takes its
// tunnel down, the world goes, and within 30 s nothing of the run is left: no process of its
// session or in the namespace it ran in, no namespace or relay socket of its world, and that
// namespace's links, routes and policy rules as they were before the run. Once connected, started
// with sudo for a player (the log then reaches its file through a writer of theirs, which the
// hang-up reaches too), and once not connected, as root. The runs start from a copy of the scripts
// with the build's programs, in a namespace of the test's own whose default gateway forwards
// nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/page/bridge_client.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/proc.hpp"
#include "test_support/program.hpp"
#include "test_support/run_tree.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/terminal.hpp"
#include "test_support/test_game.hpp"
#include "test_support/test_run.hpp"
#include "test_support/throwaway_user.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a run could leave in namespace `ns`: its links, routes and policy rules.
std::string traces(const std::string& ns) {
  std::string out;
  for (const auto& what : std::vector<std::vector<std::string>>{
           {"-br", "link"}, {"route", "show", "table", "all"}, {"-6", "route", "show", "table", "all"}, {"rule"}, {"-6", "rule"}}) {
    std::vector<std::string> argv = {"ip", "-n", ns};
    argv.insert(argv.end(), what.begin(), what.end());
    out += test::run(argv).output;
  }
  return out;
}

// The processes of session `sid` but its leader, one a line with its arguments.
std::string session_members(pid_t sid) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || pid == sid) continue;
    const std::string stat = test::read_proc_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    if (session != std::to_string(sid)) continue;
    std::string cmd = test::read_proc_file(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out += std::to_string(pid) + " " + cmd + "\n";
  }
  return out;
}

// What runs in namespace `ns` but `except`, one pid a line.
std::string left_in(const std::string& ns, pid_t except) {
  std::istringstream pids(test::run({"ip", "netns", "pids", ns}).output);
  std::string out;
  for (pid_t pid; pids >> pid;)
    if (pid != except) out += std::to_string(pid) + "\n";
  return out;
}

// A run on a terminal of its own; what a failed one left of its world goes when this does.
struct RunOnTerminal {
  std::unique_ptr<test::TerminalRun> on_terminal;
  explicit RunOnTerminal(const std::vector<std::string>& argv) : on_terminal(std::make_unique<test::TerminalRun>(argv)) {}
  ~RunOnTerminal() {
    const pid_t pid = on_terminal->pid();
    on_terminal.reset();
    if (pid > 0) test::remove_world_of_run(pid);
  }
  test::TerminalRun* operator->() { return on_terminal.get(); }
};

// Signs in, enrolls the device (the stand-in admits its key on the relays), enables the demo game,
// starts it with `start_game` and connects to ist-1. Empty when connected, else what failed.
std::string connect(const std::string& page, const std::string& api, const test::TestGame& game,
                    const std::vector<std::string>& start_game, std::unique_ptr<test::Child>& game_process) {
  auto address = framework::parse_page_url(page);
  if (!address.ok()) return "the page address " + page + ": " + address.error();
  auto connected = framework::BridgeClient::connect(*address);
  if (!connected.ok()) return connected.error();
  auto& client = **connected;
  auto user_id = test::sign_in_through_website(client, api);
  if (!user_id.ok()) return user_id.error();
  if (auto pub = client.call("init_device", {{"clerkUserId", *user_id}, {"token", ""}}); !pub.ok())
    return "init_device: " + pub.error();
  if (auto servers = client.call("sync_servers", {{"token", ""}}); !servers.ok()) return "sync_servers: " + servers.error();
  if (auto enabled = test::enable_game(client, game); !enabled.empty()) return enabled;
  game_process = std::make_unique<test::Child>(start_game);
  const fs::path exe = fs::path("/proc") / std::to_string(game_process->pid()) / "exe";
  if (!test::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec) == game.path;
      }, 10s))
    return "the demo game did not start";
  auto up = client.call("connect_tunnel", {{"token", ""}, {"serverId", "srv-ist-1"}}, 30s);
  if (!up.ok()) return "connect_tunnel: " + up.error();
  auto status = client.call("get_tunnel_status");
  if (!status.ok() || (*status)["status"] != "connected") return "status: " + (status.ok() ? status->dump() : status.error());
  return {};
}

}  // namespace

TEST(RunHangUp, EndsTheRunAsCtrlCDoesAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces and the world need root";
  if (auto missing = test::missing_for_a_world(); !missing.empty()) PELNIRA_MISSING(missing);
  struct Case {
    const char* name;
    bool for_player;  // started with sudo -E for a player; else as root
    bool connected;
  };
  const Case cases[] = {
      {"connected, started with sudo for a player", true, true},
      {"not connected, as root", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    test::RunTree tree(dir.path() / "checkout", dir.path() / "bin");
    const std::string exe_name = test::unique_game_name();
    auto env = test::cleared_env({"TERM=dumb", "PELNIRA_HEADLESS=1", "PELNIRA_GAME_EXE=" + exe_name,
                                  "PATH=" + tree.bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    std::unique_ptr<test::ThrowawayUser> player;
    if (c.for_player) {
      player = std::make_unique<test::ThrowawayUser>(dir.path() / "home");
      ASSERT_EQ(player->error(), "");
      const fs::path runtime = dir.path() / "run";
      fs::create_directories(runtime);
      ASSERT_TRUE(player->give(runtime));
      fs::permissions(runtime, fs::perms(0700));
      for (const auto& v : player->sudo_env()) env.push_back(v);
      env.insert(env.end(), {"HOME=" + player->home().string(), "USER=" + player->name(), "XDG_RUNTIME_DIR=" + runtime.string()});
    } else {
      fs::create_directories(dir.path() / "root-home");
      env.insert(env.end(), {"HOME=" + (dir.path() / "root-home").string(), "USER=root"});
    }

    // The namespace's default gateway is on a link whose other end is the namespace's own, where
    // no host has the gateway's address, as on a machine. The world's own route to the relay stays
    // preferred: a root start adds its route through the gateway beside it, and the network helper
    // of a start for a player refuses that route, which would not carry the relay's packets. No IPv6 link-local addresses, which the
    // kernel would add a moment after the links come up, racing with the comparisons.
    test::NetNamespace ns("pelnira-hup-" + test::unique_suffix());
    ASSERT_TRUE(ns.ok());
    for (const auto& step : std::vector<std::vector<std::string>>{{"link", "add", "gw0", "type", "veth", "peer", "name", "gw1"},
                                                                  {"link", "set", "gw0", "addrgenmode", "none"},
                                                                  {"link", "set", "gw1", "addrgenmode", "none"},
                                                                  {"addr", "add", "192.0.2.2/24", "dev", "gw0"},
                                                                  {"link", "set", "gw0", "up"},
                                                                  {"link", "set", "gw1", "up"},
                                                                  {"route", "add", "default", "via", "192.0.2.1"}}) {
      std::vector<std::string> argv = {"ip", "-n", ns.name()};
      argv.insert(argv.end(), step.begin(), step.end());
      ASSERT_EQ(test::run(argv).status, 0) << argv[3] << " " << argv[4];
    }
    const std::string before = traces(ns.name());

    auto argv = env;
    argv.insert(argv.end(), {"nsenter", "--net=/var/run/netns/" + ns.name(), "--", "bash", tree.script().string()});
    RunOnTerminal run(argv);
    ASSERT_GT(run->pid(), 0);
    ASSERT_TRUE(run->read_until("Ctrl-C ends the run.", 120'000)) << run->shown();
    // The log that follows has the stand-in's address.
    run->read_until("pelnira-dev-service listening on", 10'000);
    const std::string page = test::first_group(run->shown(), "Open Pelnira's page in a browser on this computer: (\\S+)");
    const std::string api = test::first_group(run->shown(), "pelnira-dev-service listening on (http://[0-9.:]+)");
    const fs::path game_path = test::first_group(run->shown(), "the demo game: \"([^\"]+)\"");
    const fs::path run_log = test::first_group(run->shown(), "The run's log is kept in (.+); it follows.");
    ASSERT_FALSE(page.empty() || api.empty() || game_path.empty() || run_log.empty()) << run->shown();
    // Its world's namespaces carry the test command's run, by which its last stage finds them
    // should this test be killed with nothing of the world running any more.
    if (!test::run_name().empty()) {
      std::istringstream world(test::world_left(run->pid()));
      size_t namespaces = 0;
      for (std::string name; std::getline(world, name);) {
        if (!name.starts_with("pelnira-run-")) continue;
        ++namespaces;
        EXPECT_NE(name.find("-" + test::run_name() + "-"), std::string::npos) << name;
      }
      EXPECT_GT(namespaces, 0u);
    }

    std::unique_ptr<test::Child> game;
    if (c.connected) {
      const test::TestGame demo{"cs2", "Counter-Strike 2", exe_name, game_path};
      std::vector<std::string> start_game = {"nsenter", "--net=/var/run/netns/" + ns.name()};
      for (const auto& a : player ? player->as_user({game_path.string()}) : std::vector<std::string>{game_path.string()})
        start_game.push_back(a);
      const std::string failed = ns.in([&] { return connect(page, api, demo, start_game, game); });
      ASSERT_EQ(failed, "") << run->shown();
      // The tunnel is up: its device, its rule and its routes are there.
      ASSERT_NE(traces(ns.name()), before);
    }

    // The terminal closes: SIGHUP to the run's whole group (as a shell passes it on to its job),
    // and a moment later, with the run's teardown under way, the terminal goes, which tells its
    // session's leader once more.
    const auto hung_up = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-run->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(200ms);
    run->hang_up();
    int status = 0;
    ASSERT_TRUE(run->wait(30s, &status)) << "still running 30 s after the hang-up";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 129) << status;
    const pid_t game_pid = game ? game->pid() : 0;
    std::string left;
    test::eventually([&] {
      left = session_members(run->pid()) + left_in(ns.name(), game_pid) + test::world_left(run->pid());
      return left.empty() && traces(ns.name()) == before;
    }, std::chrono::duration_cast<std::chrono::milliseconds>(hung_up + 30s - std::chrono::steady_clock::now()));
    EXPECT_EQ(left, "") << "left of the run 30 s after the hang-up";
    EXPECT_EQ(traces(ns.name()), before);
    // What the program said while it shut down, to its tunnel's last step, reached the run's log.
    if (c.connected)
      EXPECT_NE(test::read_text(run_log).find("[wintun] adapter stopped"), std::string::npos) << test::read_text(run_log);
    EXPECT_FALSE(fs::exists(tree.calls())) << test::read_text(tree.calls());
  }
}

}  // namespace pelnira
