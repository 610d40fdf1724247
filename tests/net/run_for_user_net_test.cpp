// scripts/run started as root for a user, as sudo leaves it (root's home) and as sudo -E does (the
// user's home and runtime folder), with the local world, in a network namespace of the test's
// own: the run's log, the demo game and the stand-in's data are in the user's folders where the
// program looks, every file the run leaves in the user's home is theirs, the stand-in service runs
// as the user with no right of root's and still pings from the relays and admits a device on
// them, and Ctrl-C leaves nothing. The runs start from a copy of the scripts with the build's
// programs; the install and build steps are stand-ins that say there is nothing to do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/page/bridge_client.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/proc.hpp"
#include "test_support/run_tree.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/throwaway_user.hpp"
#include "util/json.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The files and folders below `dir` (itself too) that are not `uid`'s, links not followed.
std::vector<std::string> not_owned_below(const fs::path& dir, uid_t uid) {
  std::vector<std::string> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && st.st_uid != uid) out.push_back(dir.string());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid) out.push_back(it->path().string());
  return out;
}

// The run's process in namespace `ns` whose name is `comm` (its short-lived helpers there may end
// while their names are read).
pid_t run_process_named(const std::string& ns, const std::string& comm) {
  std::istringstream pids(test::run({"ip", "netns", "pids", ns}).output);
  for (pid_t pid; pids >> pid;)
    if (test::read_proc_file(fmt::format("/proc/{}/comm", pid)) == comm + "\n") return pid;
  return 0;
}

// A run started in a group of its own: Ctrl-C (SIGINT to the group) ends it, and what a failed
// one left of its world is removed when this goes.
class StartedRun {
 public:
  StartedRun(const std::vector<std::string>& argv, const fs::path& out) : out_(out) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    pid_ = test::spawn_owned(argv, {.out_fd = fd});
    ::close(fd);
  }
  ~StartedRun() {
    (void)ctrl_c();
    if (pid_ > 0) test::remove_world_of_run(pid_);
  }
  pid_t pid() const { return pid_; }
  std::string terminal() const { return test::read_text(out_); }
  bool ended() {
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
      status_ = wait_status_;
      test::forget_owned(pid_);
    }
    return status_.has_value();
  }
  // The wait status once it ended on Ctrl-C within 30 s; none when it had to be killed.
  std::optional<int> ctrl_c() {
    if (pid_ <= 0 || ended()) return status_;
    ::kill(-pid_, SIGINT);
    if (test::eventually([&] { return ended(); }, 30s)) return status_;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    test::forget_owned(pid_);
    status_ = -1;
    return std::nullopt;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  std::optional<int> status_;
};

}  // namespace

TEST(RunForAUser, WritesAsTheUserWhereTheProgramLooksAndTheStandInRunsAsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces and the world need root";
  if (auto missing = test::missing_for_a_world(); !missing.empty()) PELNIRA_MISSING(missing);
  struct Case {
    const char* name;
    bool keeps_env;       // sudo -E: the user's HOME and runtime folder; plain sudo: root's HOME
    bool checkout_theirs;  // the checkout is in the user's home and theirs, so built as them
  };
  const Case cases[] = {
      {"plain sudo, a checkout of root's", false, false},
      {"sudo -E, a checkout of the user's, no ~/.local yet", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    test::ThrowawayUser player(dir.path() / "home");
    ASSERT_EQ(player.error(), "");
    const fs::path home = player.home();
    const fs::path runtime = dir.path() / "run";
    fs::create_directories(runtime);
    ASSERT_TRUE(player.give(runtime));
    fs::permissions(runtime, fs::perms(0700));
    const fs::path root_home = dir.path() / "root-home";
    fs::create_directories(root_home);
    fs::permissions(root_home, fs::perms(0700));
    test::RunTree tree(c.checkout_theirs ? home / "checkout" : dir.path() / "checkout", dir.path() / "bin");
    if (c.checkout_theirs) ASSERT_TRUE(player.give(tree.root, true));

    test::NetNamespace ns("pelnira-rfu-" + test::unique_suffix());
    ASSERT_TRUE(ns.ok());
    auto argv = test::cleared_env({"TERM=dumb", "PELNIRA_HEADLESS=1", "PATH=" + tree.bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    for (const auto& v : player.sudo_env()) argv.push_back(v);
    if (c.keeps_env) {
      argv.insert(argv.end(), {"HOME=" + home.string(), "USER=" + player.name(), "XDG_RUNTIME_DIR=" + runtime.string()});
    } else {
      argv.insert(argv.end(), {"HOME=" + root_home.string(), "USER=root"});
    }
    argv.insert(argv.end(), {"nsenter", "--net=/var/run/netns/" + ns.name(), "--", "bash", tree.script().string()});
    StartedRun run(argv, dir.path() / "terminal");
    ASSERT_GT(run.pid(), 0);
    test::eventually([&] { return run.terminal().find("Ctrl-C ends the run.") != std::string::npos || run.ended(); }, 120s);
    const std::string shown = run.terminal();
    ASSERT_NE(shown.find("Ctrl-C ends the run."), std::string::npos) << shown;

    const fs::path app_data = home / ".local" / "share" / "com.pelnira.app";
    const fs::path game = app_data / "sim" / "Program Files" / "Steam" / "steamapps" / "common" /
                          "Counter-Strike Global Offensive" / "game" / "bin" / "win64" / "cs2.exe";
    EXPECT_NE(shown.find("The run's log is kept in " + (app_data / "logs" / "run.log").string() + ";"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("the demo game: \"" + game.string() + "\""), std::string::npos) << shown;

    // The stand-in service is the user, with no right of root's, and so is the program (its
    // network helper holds the network's).
    const uid_t uid = player.uid();
    const std::string ids = fmt::format("{0}\t{0}\t{0}\t{0}", uid);
    for (const char* comm : {"pelnira-dev-ser", "pelnira"}) {
      SCOPED_TRACE(comm);
      const pid_t pid = run_process_named(ns.name(), comm);
      ASSERT_GT(pid, 0) << shown;
      const auto status = test::status_of(pid);
      EXPECT_EQ(status.at("Uid"), ids);
      EXPECT_EQ(status.at("Gid"), fmt::format("{0}\t{0}\t{0}\t{0}", player.gid()));
      EXPECT_EQ(status.at("CapPrm"), "0000000000000000");
    }

    // The program finds the demo game where the run laid it out, a copy of the build's.
    const fs::path page_url = (c.keeps_env ? runtime / "com.pelnira.app" : app_data) / "page-url";
    const std::string found = ns.in([&]() -> std::string {
      auto address = framework::parse_page_url(test::read_text(page_url));
      if (!address.ok()) return "no page address: " + address.error();
      auto client = framework::BridgeClient::connect(*address);
      if (!client.ok()) return client.error();
      auto games = (*client)->call("detect_installed_games");
      return games.ok() ? games->dump() : games.error();
    });
    EXPECT_NE(found.find("\"exePath\":\"" + game.string() + "\""), std::string::npos) << found;
    EXPECT_TRUE(test::read_text(game) == test::read_text(fs::path(PELNIRA_BINARY_DIR) / "pelnira-demo-game")) << "not the build's demo game";

    // As the user, the stand-in still measures from the relays' namespaces and admits an
    // enrolled key on the relays.
    const fs::path run_log = app_data / "logs" / "run.log";
    std::string api;
    test::eventually([&] { return !(api = test::first_group(run.terminal(), "pelnira-dev-service listening on (http://[0-9.:]+)")).empty(); }, 10s);
    ASSERT_FALSE(api.empty()) << run.terminal();
    auto curl = [&](const std::string& route, const std::string& body) {
      return test::run({"nsenter", "--net=/var/run/netns/" + ns.name(), "curl", "-sS", "--max-time", "10", "-H",
                        "Authorization: Bearer dev-access-token", "-H", "Content-Type: application/json", "-d", body,
                        api + route})
          .output;
    };
    const auto pings = util::parse_strict(curl("/pings", R"({"target":"198.51.100.7","count":2})"));
    ASSERT_TRUE(pings.ok()) << shown;
    ASSERT_EQ((*pings)["results"].size(), 3u) << pings->dump();
    for (const auto& r : (*pings)["results"]) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    const std::string key = test::run({"sh", "-c", "wg genkey | wg pubkey"}).output.substr(0, 44);
    curl("/tunnel/enroll", R"({"publicKey":")" + key + R"("})");
    const std::string relay = test::first_group(shown, "relay ist-1: wireguard-go (\\S+) in namespace");
    EXPECT_NE(test::run({"wg", "show", relay, "allowed-ips"}).output.find(key + "\t10.77.1.2/32"), std::string::npos)
        << test::read_text(run_log);

    // Ctrl-C: the run ends by its trap, and nothing of it is left.
    const auto status = run.ctrl_c();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << run.terminal();
    std::string left;
    test::eventually([&] { return (left = test::run({"ip", "netns", "pids", ns.name()}).output).empty(); }, 5s);
    EXPECT_EQ(left, "") << "processes of the run are left";
    EXPECT_EQ(test::world_left(run.pid()), "");

    // Everything the run left in the user's home is theirs, the build's own files in a checkout
    // of theirs too; nothing was installed or built.
    EXPECT_EQ(not_owned_below(home, uid), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(home / ".local" / "share" / "pelnira-dev-service" / "state.json"));
    if (c.checkout_theirs) {
      EXPECT_TRUE(fs::exists(tree.root / "frontend" / "node_modules" / ".package-lock.json"));
      EXPECT_TRUE(fs::exists(tree.root / "build" / "debug" / ".ninja_log"));
    }
    EXPECT_FALSE(fs::exists(tree.calls())) << test::read_text(tree.calls());
    EXPECT_TRUE(fs::is_empty(root_home));
  }
}

// What an earlier run as root left to root where the run writes for the user ends the run at
// once, naming it and how to give it back; nothing is started or written.
TEST(RunForAUser, EndsNamingWhatAnEarlierRunAsRootLeftWhereItWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces and the world need root";
  if (auto missing = test::missing_for_a_world(); !missing.empty()) PELNIRA_MISSING(missing);
  struct Case {
    const char* what;
    bool file;  // the stand-in's state file, not its folder
    const char* cannot;
  } cases[] = {{"a folder", false, "keep the run's files in it"}, {"a file", true, "write it"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    test::ThrowawayUser player(dir.path() / "home");
    ASSERT_EQ(player.error(), "");
    const fs::path service = player.home() / ".local" / "share" / "pelnira-dev-service";
    fs::create_directories(service);
    const fs::path left = c.file ? service / "state.json" : service;
    if (c.file) test::write_text(left, "{}");
    ASSERT_TRUE(player.give(player.home() / ".local", true));
    ASSERT_EQ(::chown(left.c_str(), 0, 0), 0);
    test::RunTree tree(dir.path() / "checkout", dir.path() / "bin");
    test::NetNamespace ns("pelnira-rfu-" + test::unique_suffix());
    ASSERT_TRUE(ns.ok());
    auto argv = test::cleared_env({"TERM=dumb", "PELNIRA_HEADLESS=1", "HOME=" + player.home().string(),
                                   "PATH=" + tree.bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    for (const auto& v : player.sudo_env()) argv.push_back(v);
    argv.insert(argv.end(), {"nsenter", "--net=/var/run/netns/" + ns.name(), "--", "bash", tree.script().string()});
    const auto r = test::run(argv);
    EXPECT_EQ(r.status, 1) << r.all;
    EXPECT_NE(r.all.find("scripts/run: " + left.string() + " belongs to root, so " + player.name() + " cannot " +
                            c.cannot + ". An earlier run as root may have made it: give it back (sudo chown -R " +
                            player.name() + ": '" + left.string() + "'), then start again."),
              std::string::npos)
        << r.all;
    EXPECT_EQ(r.all.find("starting"), std::string::npos) << r.all;
    EXPECT_EQ(not_owned_below(player.home(), player.uid()), std::vector<std::string>{left.string()});
    EXPECT_EQ(test::run({"ip", "netns", "pids", ns.name()}).output, "");
  }
}

}  // namespace pelnira
