// Started as root for a user (sudo, sudo -E), the program is that user, with no right at all: its
// ids and capabilities, its children's, and what it reads and writes in the user's folders are
// what an ordinary start of that user's would have, and nothing there is root's. The network's
// rights are its helper's alone, which runs nothing of the user's: what the user plants where the
// program reads (the .env, the toolkit's settings, the program's own file in a folder of theirs)
// gets no right, however often the program restarts. What an earlier run as root left to root in
// the program's own folders is the user's again; what stands of root's on the way ends the start,
// with why. The runtime folder's own rules hold for whoever the program is.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "framework/desktop/window.hpp"
#include "framework/elevation.hpp"
#include "framework/paths.hpp"
#include "framework/single_instance.hpp"
#include "platform/sim/net/rights/protocol.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/proc.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/throwaway_user.hpp"
#include "test_support/xvfb.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
namespace elevation = framework::elevation;
using namespace std::chrono_literals;
using test::status_fields;
using test::status_of;

struct FileState {
  std::string text;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& f, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(f.text) << ", uid " << f.uid << ", mode " << std::oct << f.mode << std::dec << "}";
}

FileState state_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {"(missing)", 0, 0};
  return {S_ISREG(st.st_mode) ? test::read_text(p) : std::string("(not a file)"), st.st_uid, st.st_mode & 07777};
}

std::string caps_text(uint64_t caps) { return fmt::format("{:016x}", caps); }

std::string ids_text(unsigned id) { return fmt::format("{0}\t{0}\t{0}\t{0}", id); }

// What the network helper of a start for a user keeps permitted: the network rights, and where
// /dev/net/tun is not open to every user, the one right that opens it.
uint64_t kept_rights() {
  struct stat st {};
  const bool open_to_all = ::stat(elevation::kTunDevice, &st) == 0 && (st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH);
  return elevation::kNetworkRights | (open_to_all ? 0 : elevation::cap_bit(elevation::kCapDacOverride));
}

// Whether the process's status shows no capability in any set.
void expect_no_right(const std::map<std::string, std::string>& status, const std::string& who) {
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(status.at(set), caps_text(0)) << who << " " << set;
}

// The lines the planted library wrote, each a load of it: "pid=…", "comm=…", "CapEff=…", "secret=…".
std::vector<std::map<std::string, std::string>> plant_records(const fs::path& report) {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream lines(test::read_text(report));
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (auto eq = w.find('='); eq != std::string::npos) fields[w.substr(0, eq)] = w.substr(eq + 1);
    out.push_back(std::move(fields));
  }
  return out;
}

// Every load of the planted library found no right in its process, and no way into root's file.
void expect_planted_got_nothing(const fs::path& report) {
  for (const auto& r : plant_records(report)) {
    const std::string who = "pid " + r.at("pid") + " (" + r.at("comm") + ")";
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
      EXPECT_EQ(r.at(set), caps_text(0)) << who << " " << set;
    EXPECT_EQ(r.at("secret"), "denied") << who;
  }
}

// A player of the test's own, with a home, a runtime folder and the stand-ins' folder of theirs,
// beside a folder of root's alone ("vault") and one every user may read ("shared"), and a program
// ("bin", first on the program's PATH) that stands for xdg-open and reports the rights it was
// started with.
class RootStartForAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting as root for a user needs root";
    fs::permissions(tmp.path(), fs::perms(0755));
    player = std::make_unique<test::ThrowawayUser>(home());
    ASSERT_EQ(player->error(), "");
    for (const auto& [dir, mode] : {std::pair{vault(), 0700}, {shared(), 0755}, {bin(), 0755}}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(mode));
    }
    test::write_text(vault() / "secret.json", "{\"secret\":\"root's own\"}\n");
    fs::permissions(vault() / "secret.json", fs::perms(0600));
    test::write_text(vault() / "list", "root's list\n");
    fs::permissions(vault() / "list", fs::perms(0600));
    test::write_text(shared() / "root.file", "root's own\n");
    for (const auto& dir : {run(), sim(), reports()}) {
      fs::create_directories(dir);
      ASSERT_TRUE(player->give(dir));
    }
    write_tool("xdg-open", "{ cat /proc/$$/status; echo --; env; } > " + q(reports() / "xdg-open.txt") + "\nexit 0\n");
    before_ = root_files();
    ASSERT_TRUE(svc.start().ok());
  }

  void write_tool(const std::string& name, const std::string& body) {
    test::write_text(bin() / name, "#!/bin/sh\n" + body);
    fs::permissions(bin() / name, fs::perms(0755));
  }

  // What the player does in their own folders, as the player.
  void as_player(const std::string& script) {
    auto made = test::run(player->as_user({"sh", "-euc", script}));
    ASSERT_EQ(made.status, 0) << made.all;
  }

  // The environment of a sudo -E start: the player's home and folders.
  std::vector<std::string> sudo_keeping_env() const {
    auto env = player->sudo_env();
    env.push_back("PATH=" + bin().string() + ":/usr/bin:/bin");
    return env;
  }
  // A plain sudo: root's home, and (as if kept) root's data and runtime folders.
  std::vector<std::string> plain_sudo_env() const {
    auto env = sudo_keeping_env();
    env.insert(env.end(), {"HOME=/root", "XDG_DATA_HOME=/root/.local/share", "XDG_RUNTIME_DIR=" + vault().string()});
    return env;
  }

  // Starts the program and connects to the page address it writes at `page_url`.
  util::Result<std::unique_ptr<framework::BridgeClient>> start(test::Program& program, const fs::path& page_url) {
    if (auto s = program.launch(); !s.ok()) return s.take_error();
    if (!test::eventually([&] { return fs::exists(page_url); }, 15s))
      return util::err("no page address at " + page_url.string() + "; output:\n" + program.output());
    auto address = framework::parse_page_url(test::read_text(page_url));
    if (!address.ok()) return address.take_error();
    return framework::BridgeClient::connect(*address);
  }

  // Asks the program to restart through the page, and connects to the next image once it has
  // written its page address at `page_url`.
  util::Result<std::unique_ptr<framework::BridgeClient>> restart(test::Program& program,
                                                                 std::unique_ptr<framework::BridgeClient> client,
                                                                 const fs::path& page_url) {
    const std::string before = test::read_text(page_url);
    auto id = client->send_command("plugin:process|restart");
    if (!id.ok()) return id.take_error();
    (void)client->answer(*id, 2s);  // the answer may not outlive the run it ends
    client.reset();
    if (!test::eventually(
            [&] {
              const std::string url = test::read_text(page_url);
              return !url.empty() && url != before;
            },
            15s))
      return util::err("no page address after the restart; output:\n" + program.output());
    auto address = framework::parse_page_url(test::read_text(page_url));
    if (!address.ok()) return address.take_error();
    return framework::BridgeClient::connect(*address);
  }

  std::map<std::string, FileState> root_files() const {
    std::map<std::string, FileState> out;
    for (const auto& dir : {vault(), shared()}) {
      out[dir.string()] = {"(folder)", state_of(dir).uid, state_of(dir).mode};
      for (const auto& e : fs::directory_iterator(dir)) out[e.path().string()] = state_of(e.path());
    }
    return out;
  }
  // Root's files are as they were, and nothing new is in root's folders.
  void expect_root_files_untouched() const { EXPECT_EQ(root_files(), before_); }
  // Everything under the folder is the player's.
  void expect_all_the_players(const fs::path& top) const {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, player->uid()) << e.path();
      EXPECT_EQ(st.st_gid, player->gid()) << e.path();
    }
  }

  fs::path vault() const { return tmp.path() / "vault"; }
  fs::path shared() const { return tmp.path() / "shared"; }
  fs::path bin() const { return tmp.path() / "bin"; }
  fs::path reports() const { return tmp.path() / "reports"; }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path run() const { return tmp.path() / "run"; }
  fs::path sim() const { return tmp.path() / "sim"; }
  fs::path data() const { return home() / ".local" / "share" / "com.pelnira.app"; }
  fs::path runtime() const { return run() / "com.pelnira.app"; }
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  test::TempDir tmp;
  std::unique_ptr<test::ThrowawayUser> player;
  dev_service::DevService svc;
  std::map<std::string, FileState> before_;
};

TEST_F(RootStartForAUser, ItIsTheUserWithNoRightItsHelperHoldsTheNetworksAndItsChildrenAreTheUsers) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    fs::path page_url;  // where a start of the player's own writes it with this environment
  };
  const std::vector<Case> cases = {
      {"sudo -E", sudo_keeping_env(), runtime() / "page-url"},
      {"a plain sudo, root's folders named", plain_sudo_env(), data() / "page-url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    for (const auto& f : fs::directory_iterator(reports())) fs::remove(f.path());
    test::Program program(tmp.path(), svc.base_url());
    program.set_env(c.env);
    auto client = start(program, c.page_url);
    ASSERT_TRUE(client.ok()) << client.error();

    // The player's ids and groups, no right in any set, the bounding set too, and not dumpable:
    // its /proc files are root's.
    auto status = status_of(program.pid());
    EXPECT_EQ(status["Uid"], ids_text(player->uid()));
    EXPECT_EQ(status["Gid"], ids_text(player->gid()));
    EXPECT_EQ(status["Groups"], std::to_string(player->gid()) + " ");
    expect_no_right(status, "the program");
    EXPECT_EQ(state_of(fmt::format("/proc/{}/status", program.pid())).uid, 0u);

    // Its network helper is the player too, with the network rights alone, and not dumpable.
    const auto helpers = test::children_named(program.pid(), "pelnira-rights");
    ASSERT_EQ(helpers.size(), 1u);
    auto helper = status_of(helpers[0]);
    EXPECT_EQ(helper["Uid"], ids_text(player->uid()));
    EXPECT_EQ(helper["Gid"], ids_text(player->gid()));
    EXPECT_EQ(helper["CapEff"], caps_text(elevation::kNetworkRights));
    EXPECT_EQ(helper["CapPrm"], caps_text(kept_rights()));
    EXPECT_EQ(helper["CapBnd"], caps_text(kept_rights()));
    EXPECT_EQ(helper["CapInh"], caps_text(0));
    EXPECT_EQ(helper["CapAmb"], caps_text(0));
    EXPECT_EQ(state_of(fmt::format("/proc/{}/status", helpers[0])).uid, 0u);

    // Its crash monitor is the player's, with no right at all.
    const auto monitors = test::children_with_arg(program.pid(), "--crash-reporter-server");
    ASSERT_EQ(monitors.size(), 1u);
    auto monitor = status_of(monitors[0]);
    EXPECT_EQ(monitor["Uid"], ids_text(player->uid()));
    expect_no_right(monitor, "the crash monitor");

    // The browser it starts for the page is the player's, with no right at all, in the player's
    // environment.
    auto opened = (*client)->call("plugin:opener|open_url", {{"url", "https://example.com/"}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(reports() / "xdg-open.txt"); }, 10s));
    const std::string report = test::read_text(reports() / "xdg-open.txt");
    auto browser = status_fields(report.substr(0, report.find("--\n")));
    EXPECT_EQ(browser["Uid"], ids_text(player->uid()));
    expect_no_right(browser, "the browser");
    const std::string env = report.substr(report.find("--\n"));
    EXPECT_NE(env.find("\nHOME=" + home().string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nUSER=" + player->name() + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("/root"), std::string::npos) << env;
    EXPECT_EQ(env.find(std::string(platform::sim::rights::kSocketVariable)), std::string::npos) << env;

    client->reset();
    auto stopped = program.stop();
    ASSERT_TRUE(stopped.has_value()) << program.output();
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << program.output();
    EXPECT_NE(
        program.output().find("[lib] started as root for " + player->name() + " (uid " + std::to_string(player->uid()) +
                              "): runs as that user with no capability; its network helper (pid " +
                              std::to_string(helpers[0]) + ") keeps "),
        std::string::npos)
        << program.output();
    expect_root_files_untouched();
    expect_all_the_players(home());
    expect_all_the_players(run());
    expect_all_the_players(sim());
  }
}

// What the user's links lead to is read and written as the user would: never a file of root's.
// Another user's runtime folder in a folder every user may write in is not this one's.
TEST_F(RootStartForAUser, TheUsersLinksAndOtherUsersFoldersLeadNowhere) {
  const fs::path sticky = tmp.path() / "sticky";
  fs::create_directories(sticky / "com.pelnira.app");
  fs::permissions(sticky, fs::perms(01777));
  const uid_t third = player->uid() + 1;
  ASSERT_EQ(::chown((sticky / "com.pelnira.app").c_str(), third, third), 0);
  as_player("mkdir -p " + q(data()) + " " + q(home() / ".config") + " " + q(home() / ".local/share/applications") +
            "; ln -s " + q(vault() / "secret.json") + " " + q(data() / "leak.json") + "; ln -s " + q(shared()) + " " +
            q(data() / "logs") + "; ln -s " + q(vault() / "list") + " " + q(home() / ".config/mimeapps.list") +
            "; ln -s " + q(vault() / "list") + " " + q(home() / ".local/share/applications/com.pelnira.app.desktop"));
  auto env = sudo_keeping_env();
  env.push_back("XDG_RUNTIME_DIR=" + sticky.string());
  test::Program program(tmp.path(), svc.base_url());
  program.set_env(env);
  auto client = start(program, data() / "page-url");
  ASSERT_TRUE(client.ok()) << client.error();

  // The page's store named by a link to root's file reads nothing of it.
  auto entries = (*client)->call("plugin:store|entries", {{"path", "leak.json"}});
  EXPECT_EQ(entries.ok() ? entries->dump() : entries.error(), "[]");
  // Its log folder leads into root's: the run logs without a file.
  EXPECT_TRUE(test::eventually(
      [&] { return program.output().find("[log] this run writes no log file: ") != std::string::npos; }, 5s))
      << program.output();
  // A second start reads the running one's page address as the user: a link to root's file there
  // tells it nothing.
  as_player("ln -s " + q(vault() / "secret.json") + " " + q(data() / "page-url.link") + "; mv -f " +
            q(data() / "page-url.link") + " " + q(data() / "page-url"));
  test::Program second(tmp.path(), svc.base_url());
  second.set_env(env);
  ASSERT_TRUE(second.launch().ok());
  auto ended = second.wait_exit(20s);
  ASSERT_TRUE(ended.has_value()) << second.output();
  EXPECT_NE(second.output().find("Pelnira is already running: its window is brought to the front."), std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("root's own"), std::string::npos) << second.output();

  client->reset();
  EXPECT_TRUE(program.stop().has_value()) << program.output();
  expect_root_files_untouched();
  expect_all_the_players(home());
  for (const auto& e : fs::recursive_directory_iterator(sticky / "com.pelnira.app")) ADD_FAILURE() << e.path();
  EXPECT_EQ(state_of(sticky / "com.pelnira.app").uid, third);
}

TEST_F(RootStartForAUser, WhatAnEarlierRunAsRootLeftIsGivenBackOrTheStartSaysWhy) {
  const fs::path share = home() / ".local" / "share";
  struct Case {
    std::string name;
    std::function<void()> leave;  // what the earlier run as root left
    std::string refusal;          // empty: the program runs
  };
  const std::vector<Case> cases = {
      {"the program's data, logs and runtime folders",
       [&] {
         as_player("mkdir -p " + q(share));
         test::write_text(data() / "settings.json", "{\"theme\":\"dark\"}");
         fs::permissions(data() / "settings.json", fs::perms(0600));
         test::write_text(data() / "logs" / "pelnira.log", "an earlier run's line\n");
         test::write_text(runtime() / "routes.json.tmp0badf00d", "{\"half");
       },
       ""},
      {"a folder of root's on the way to them",
       [&] { fs::create_directories(share / "com.pelnira.app"); },
       fmt::format("Pelnira cannot start: {0}/.local belongs to root, so {1} cannot keep Pelnira's files in it. An "
                   "earlier run as root may have made it: give it back (chown {1}: {0}/.local), then start again.\n",
                   home().string(), player->name())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    fs::remove_all(runtime());
    c.leave();
    test::Program program(tmp.path(), svc.base_url());
    program.set_env(sudo_keeping_env());
    if (!c.refusal.empty()) {
      ASSERT_TRUE(program.launch().ok());
      auto ended = program.wait_exit(20s);
      ASSERT_TRUE(ended.has_value()) << program.output();
      EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << program.output();
      EXPECT_EQ(program.output(), c.refusal);
      EXPECT_EQ(state_of(home() / ".local").uid, 0u);
      continue;
    }
    auto client = start(program, runtime() / "page-url");
    ASSERT_TRUE(client.ok()) << client.error();
    auto theme = (*client)->call("plugin:store|get", {{"path", "settings.json"}, {"key", "theme"}});
    EXPECT_EQ(theme.ok() ? theme->dump() : theme.error(), "\"dark\"");
    client->reset();
    EXPECT_TRUE(program.stop().has_value()) << program.output();
    EXPECT_NE(program.output().find("[lib] gave back to " + player->name() + " what an earlier run as root had left "
                                    "to root: " + data().string() + " ("),
              std::string::npos)
        << program.output();
    EXPECT_NE(test::read_text(data() / "logs" / "pelnira.log").find("an earlier run's line\n"), std::string::npos);
    expect_all_the_players(home());
    expect_all_the_players(run());
  }
}

// The user's .env reaches the program and what it starts, LD_PRELOAD too: a library planted so
// runs in each program a restart through the page starts (and in their children) with no right
// and no way into root's files. Each restarted program is as its start was, takes the start's
// helper over and asks it: its start-up path MTU probe gets its raw socket from there.
TEST_F(RootStartForAUser, RestartsCarryNoRightAndALibraryTheEnvPreloadsGetsNothing) {
  const fs::path report = reports() / "planted.txt";
  // The program works in work/ below the test's folder, so the .env beside that is the one it reads.
  test::write_text(tmp.path() / ".env", std::string("LD_PRELOAD=") + PELNIRA_PLANTED_LIBRARY +
                                            "\nPELNIRA_PLANT_REPORT=" + report.string() +
                                            "\nPELNIRA_PLANT_SECRET=" + (vault() / "secret.json").string() + "\n");
  test::Program program(tmp.path(), svc.base_url());
  auto env = sudo_keeping_env();
  // Under the sanitizers the preloaded library comes before their runtime.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
  program.set_env(env);
  auto client = start(program, runtime() / "page-url");
  ASSERT_TRUE(client.ok()) << client.error();
  const auto helpers = test::children_named(program.pid(), "pelnira-rights");
  EXPECT_EQ(helpers.size(), 1u);
  const pid_t helper = helpers.empty() ? 0 : helpers[0];
  const std::string helper_rights = status_of(helper)["CapPrm"];
  auto count = [&](const std::string& text) {
    const std::string output = program.output();
    size_t n = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
  };
  // The first image's probe may not have run before it restarts; each later one's does.
  const std::string probed = "[mtu_probe] path MTU to 127.0.0.1: Some(";
  size_t probes = count(probed);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(fmt::format("restart {}", i));
    auto next = restart(program, std::move(*client), runtime() / "page-url");
    ASSERT_TRUE(next.ok()) << next.error();
    client = std::move(next);
    auto status = status_of(program.pid());
    EXPECT_EQ(status["Uid"], ids_text(player->uid()));
    expect_no_right(status, "the restarted program");
    EXPECT_EQ(state_of(fmt::format("/proc/{}/status", program.pid())).uid, 0u);
    EXPECT_EQ(test::children_named(program.pid(), "pelnira-rights"), helpers);
    EXPECT_EQ(status_of(helper)["CapPrm"], helper_rights);
    EXPECT_TRUE(test::eventually([&] { return count(probed) > probes; }, 10s)) << program.output();
    probes = count(probed);
  }
  client->reset();
  EXPECT_EQ(count(fmt::format("took over the network helper of its start (pid {})", helper)), 2u)
      << program.output();
  // The library ran in both restarted programs, and got nothing anywhere it ran.
  size_t in_program = 0;
  for (const auto& r : plant_records(report))
    if (r.at("pid") == std::to_string(program.pid())) ++in_program;
  EXPECT_EQ(in_program, 2u) << test::read_text(report);
  expect_planted_got_nothing(report);
  EXPECT_TRUE(program.stop().has_value()) << program.output();
}

// In a folder of the user's, the program's own file is theirs to replace: what a restart then
// starts in its place, and what that starts, has no right and no way into root's files. When it
// ends, the helper it was handed ends too.
TEST_F(RootStartForAUser, ARestartRunsAReplacedProgramWithNoRight) {
  const fs::path folder = tmp.path() / "installed";
  const fs::path exe = test::install_program(folder);
  // The folder alone: its files are the build's own (linked).
  ASSERT_TRUE(player->give(folder));
  test::Program program(tmp.path(), svc.base_url(), exe);
  program.set_env(sudo_keeping_env());
  auto client = start(program, runtime() / "page-url");
  ASSERT_TRUE(client.ok()) << client.error();
  const auto helpers = test::children_named(program.pid(), "pelnira-rights");
  EXPECT_EQ(helpers.size(), 1u);
  // The player's script in the program's place: it writes down its rights and its child's, and
  // whether it read root's file.
  const fs::path report = reports() / "replaced.txt";
  const fs::path script = tmp.path() / "script";
  test::write_text(script, "#!/bin/sh\n{ grep ^Cap /proc/$$/status; sh -c 'grep ^Cap /proc/$$/status'\n  if cat " +
                               q(vault() / "secret.json") + " >/dev/null 2>&1; then echo secret=read; else echo "
                               "secret=denied; fi; } >" + q(report) + "\n");
  as_player("cp " + q(script) + " " + q(folder / "new") + "; chmod 755 " + q(folder / "new") + "; mv -f " +
            q(folder / "new") + " " + q(exe));
  auto id = (*client)->send_command("plugin:process|restart");
  ASSERT_TRUE(id.ok()) << id.error();
  (void)(*client)->answer(*id, 2s);  // the answer may not outlive the run it ends
  client->reset();
  auto ended = program.wait_exit(20s);
  ASSERT_TRUE(ended.has_value()) << program.output();
  const std::string said = test::read_text(report);
  EXPECT_NE(said.find("secret=denied"), std::string::npos) << said;
  std::istringstream lines(said);
  size_t caps = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Cap")) continue;
    ++caps;
    EXPECT_TRUE(line.ends_with(caps_text(0))) << line;
  }
  EXPECT_EQ(caps, 10u) << said;
  for (pid_t helper : helpers)
    EXPECT_TRUE(test::eventually([&] { return !test::running(helper); }, 5s)) << "the helper outlived its program";
}

#ifdef PELNIRA_WITH_GUI
// With a display, the toolkit and the web view keep their files in the player's home as the
// player: nothing there is root's, links and all. A toolkit module that the player names in their
// settings is loaded by the program, which maps the toolkit: it gets no right there, and no process
// that maps the toolkit holds one.
TEST_F(RootStartForAUser, WithADisplayTheToolkitsFilesAreTheUsersAndItsModulesGetNoRight) {
  test::Xvfb display;
  if (display.display().empty()) PELNIRA_MISSING("Xvfb did not start");
  // The player's own session bus, where a start without sudo finds it: in their runtime folder.
  test::Child bus(player->as_user({"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                   "--address=unix:path=" + (run() / "bus").string()}));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(run() / "bus"); }, 10s));
  const fs::path settings = home() / ".config" / "gtk-3.0" / "settings.ini";
  as_player("mkdir -p " + q(settings.parent_path()) + "; printf '[Settings]\\ngtk-modules=%s\\n' " +
            q(PELNIRA_PLANTED_LIBRARY) + " >" + q(settings));
  const fs::path report = reports() / "module.txt";
  auto env = sudo_keeping_env();
  env.insert(env.end(),
             {"PELNIRA_HEADLESS=0", "DISPLAY=" + display.display(), "PELNIRA_PLANT_REPORT=" + report.string(),
              "PELNIRA_PLANT_SECRET=" + (vault() / "secret.json").string()});
  test::Program program(tmp.path(), svc.base_url());
  program.set_env(env);
  ASSERT_TRUE(program.launch().ok());
  // The web view keeps its cache and its data once it has loaded the page; its processes are the
  // player's, with no right at all.
  EXPECT_TRUE(test::eventually(
      [&] { return fs::exists(home() / ".cache" / "pelnira") && fs::exists(home() / ".local" / "share" / "pelnira"); },
      30s))
      << program.output();
  const auto web = test::children_with_arg(program.pid(), "WebKitWebProcess");
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(status_of(web[0])["Uid"], ids_text(player->uid()));
  // The module ran in the program, and got nothing wherever it ran.
  bool in_program = false;
  for (const auto& r : plant_records(report)) in_program = in_program || r.at("pid") == std::to_string(program.pid());
  EXPECT_TRUE(in_program) << test::read_text(report);
  expect_planted_got_nothing(report);
  // The program and every process below it that maps the toolkit hold no right; the helper maps no toolkit.
  std::vector<pid_t> tree = {program.pid()};
  size_t toolkit = 0;
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& child : test::children_of(tree[i])) tree.push_back(child.pid);
    const bool maps_gtk =
        test::read_proc_file(fmt::format("/proc/{}/maps", tree[i])).find("libgtk-3") != std::string::npos;
    if (status_of(tree[i])["Name"] == "pelnira-rights") EXPECT_FALSE(maps_gtk) << "the network helper maps the toolkit";
    if (!maps_gtk) continue;
    ++toolkit;
    expect_no_right(status_of(tree[i]), fmt::format("pid {}", tree[i]));
  }
  EXPECT_GE(toolkit, 2u) << "the program and its web view map the toolkit";
  EXPECT_TRUE(program.stop().has_value()) << program.output();
  expect_all_the_players(home());
  expect_root_files_untouched();
}
#endif

// The runtime folder is claimed only when it is this user's own (a link, another user's folder or
// one every user may write in is refused, with why), and a later start hands itself over there.
TEST(TheRuntimeFolder, IsClaimedOnlyWhenItIsOurOwn) {
  test::TempDir tmp;
  const fs::path folder = tmp.path() / "run" / "com.pelnira.app", elsewhere = tmp.path() / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string refusal;  // empty: claimed
    mode_t mode = 0700;   // the folder's, once claimed
  };
  const std::vector<Case> cases = {
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, folder); }, "it is a symbolic link"},
      {"another user's folder",
       [&] {
         fs::create_directory(folder);
         ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       fmt::format("it belongs to user {}, not to user {}", ::geteuid() + 1, ::geteuid())},
      {"one every user may write in",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0777));
       },
       "others may write in it (mode 0777)"},
      {"the instance lock is a link",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0700));
         fs::create_symlink(elsewhere / "lock", folder / "instance.lock");
       },
       "open " + (folder / "instance.lock").string()},
      {"an earlier run's folder, of a mode of its own",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0750));
       },
       "", 0750},
      {"nothing there yet", [] {}, ""},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  fs::create_directories(elsewhere);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "run");
    fs::create_directories(folder.parent_path());
    c.setup();
    std::promise<framework::Handover> handed;
    auto claimed = framework::SingleInstance::claim(folder, [&](framework::Handover h) { handed.set_value(h); });
    if (!c.refusal.empty()) {
      ASSERT_FALSE(claimed.ok());
      EXPECT_NE(claimed.error().find(c.refusal), std::string::npos) << claimed.error();
      EXPECT_FALSE(fs::exists(elsewhere / "lock"));
      continue;
    }
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    ASSERT_TRUE((*claimed)->primary());
    EXPECT_EQ(state_of(folder).mode, c.mode);
    auto second = framework::SingleInstance::claim(folder, nullptr);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_FALSE((*second)->primary());
    ASSERT_TRUE((*second)->hand_over({{"pelnira://join?code=7"}, "/"}).ok());
    auto got = handed.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get().args, std::vector<std::string>{"pelnira://join?code=7"});
  }
}

// A root start in a home that an id with no account owns, with no word of sudo: the program is that
// id, in their folders, or it does not start and says why.
TEST(RootStartInAHome, OfAnIdWithNoAccountItIsThatIdOrSaysWhyNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting as root needs root";
  uid_t id = 0;
  for (uid_t candidate = 61100; candidate < 65000 && id == 0; ++candidate)
    if (!::getpwuid(candidate) && !::getgrgid(candidate)) id = candidate;
  ASSERT_NE(id, 0u);
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  for (const char* dir : {"home", "run", "sim", "shared"}) {
    fs::create_directories(tmp.path() / dir);
    if (std::string_view(dir) != "shared") ASSERT_EQ(::chown((tmp.path() / dir).c_str(), id, id), 0);
  }
  const fs::path runtime = tmp.path() / "run" / "com.pelnira.app";
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  test::Program program(tmp.path(), svc.base_url());

  // A runtime folder that leads into root's: the start ends, naming it.
  fs::create_directory_symlink(tmp.path() / "shared", runtime);
  ASSERT_EQ(::lchown(runtime.c_str(), id, id), 0);
  ASSERT_TRUE(program.launch().ok());
  auto ended = program.wait_exit(20s);
  ASSERT_TRUE(ended.has_value()) << program.output();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << program.output();
  EXPECT_NE(program.output().find("Pelnira cannot start: the runtime folder " + runtime.string() +
                                  " cannot be claimed safely (it is a symbolic link). Remove it, or set "
                                  "XDG_RUNTIME_DIR to a folder of your own, then start again."),
            std::string::npos)
      << program.output();
  EXPECT_TRUE(fs::is_empty(tmp.path() / "shared"));

  // A runtime folder that an earlier run of theirs made, with a journal of routes from an earlier
  // boot: claimed as that id, and the journal is read and taken back.
  fs::remove(runtime);
  fs::create_directory(runtime);
  test::write_text(runtime / "routes.json",
                   "{\"routes\":[{\"destination\":\"192.0.2.10\",\"mask\":\"255.255.255.255\",\"gateway\":\"192.0.2.1\","
                   "\"boot\":\"an-earlier-boot\",\"netns\":\"1:1\"}]}");
  for (const auto& p : {runtime, runtime / "routes.json"}) ASSERT_EQ(::chown(p.c_str(), id, id), 0);
  fs::permissions(runtime, fs::perms(0700));
  ASSERT_TRUE(program.start().ok()) << program.output();
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(runtime / "routes.json"); }, 10s)) << program.output();
  auto status = status_of(program.pid());
  EXPECT_EQ(status["Uid"], ids_text(id));
  EXPECT_EQ(status["Groups"], std::to_string(id) + " ");
  // Signed in, the stand-ins keep the sealed credential and its key: in that id's folders too.
  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();
  auto signed_in = test::sign_in_through_website(**client, svc.base_url());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error() << "\n" << program.output();
  EXPECT_TRUE(fs::exists(tmp.path() / "sim" / "credentials")) << program.output();
  EXPECT_TRUE(test::eventually([&] { return fs::exists(program.data_dir() / "logs" / "pelnira.log"); }, 10s));
  client->reset();
  EXPECT_TRUE(program.stop().has_value()) << program.output();
  for (const char* dir : {"home", "run", "sim"})
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / dir))
      EXPECT_EQ(state_of(e.path()).uid, id) << e.path();
}

}  // namespace
}  // namespace pelnira
