// The test command's last stage (scripts/left-by-tests.sh) for a run of its own: what a killed
// test of that run left is named and removed (a process with the run's mark, a namespace with its
// name and what runs in it, its links and its WireGuard device's socket, a namespace where a
// marked process runs, the world of a killed scripts/run with nothing left running in it, a user
// whose home is the run's, folders in TMPDIR, /tmp and /dev/shm with what is mounted in them), the
// stage fails, and a second look finds nothing. What is not the run's is left alone: another run's
// whose name begins with this one's, a scripts/run's world outside the tests, what a bind mount in
// a folder shows of a folder outside it, and the namespace the test command runs in, with the test
// command itself.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/proc.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(PELNIRA_TEST_DATA_DIR).parent_path().parent_path() / "scripts";

// A socket file at `path`, as a WireGuard device's control socket that nobody removed.
bool leave_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.string().copy(a.sun_path, sizeof a.sun_path - 1);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// Whether `pid` runs (a child of ours that ended stays a zombie until it is reaped).
bool running(pid_t pid) {
  const std::string stat = pelnira::test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(LeftByTests, TheLastStageNamesAndRemovesWhatARunsKilledTestLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  using pelnira::test::run;
  const std::string suffix = pelnira::test::unique_suffix();
  const std::string name = "run" + std::to_string(::getpid()) + "x" + suffix;  // not this test command's run
  const std::string mark = "PELNIRA_TEST_RUN=" + name;
  // Another run, whose name begins with this one's.
  const std::string other_name = name + "4";
  const std::string other_mark = "PELNIRA_TEST_RUN=" + other_name;

  pelnira::test::TempDir scratch;
  const fs::path tmpdir = scratch.path() / "tmp";
  const std::string named_ns = "pelnira-left-" + suffix + "-" + name, holding_ns = "pelnira-left-" + suffix + "-h";
  const std::string other_ns = "pelnira-left-" + suffix + "-" + other_name;
  // The namespace the test command runs in; by its name it would be one of the run's.
  const std::string suite_ns = "pelnira-left-" + suffix + "-s-" + name;
  // The world of a scripts/run that a test of the run started, with nothing running in it any
  // more: its relays were killed with the test, the run itself (out of its world) is still ending.
  // Then a world of another run's, and one of a scripts/run outside the tests. (Live runs: a
  // scripts/run that starts meanwhile removes only the worlds of runs that are gone.)
  pelnira::test::Child killed({"env", mark, "sh", "-c", "sleep 60; :", "scripts/run"});
  pelnira::test::Child other_run_process({"env", other_mark, "sh", "-c", "sleep 60; :", "scripts/run"});
  pelnira::test::Child own_run_process({"sh", "-c", "sleep 60; :", "scripts/run"});
  const pid_t killed_run = killed.pid(), other_run = other_run_process.pid(), own_run = own_run_process.pid();
  const std::string world = "pelnira-run-" + std::to_string(killed_run) + "-" + name + "-";
  const std::string other_world = "pelnira-run-" + std::to_string(other_run) + "-" + other_name + "-isp";
  const std::string own_world = "pelnira-run-" + std::to_string(own_run) + "-isp";
  const auto relay_socket = [](pid_t run, int n) {
    return fs::path("/var/run/wireguard/pnr" + std::to_string(run) + "w" + std::to_string(n) + ".sock");
  };
  const fs::path world_sockets[] = {relay_socket(killed_run, 1), relay_socket(killed_run, 2)};
  const fs::path other_world_socket = relay_socket(other_run, 1), own_world_socket = relay_socket(own_run, 1);

  const std::string link = "pnl" + suffix, account = "pnrt" + std::to_string(::getpid()) + "x" + suffix + "l";
  const std::string other_account = account + "o";
  const fs::path socket = "/var/run/wireguard/" + link + ".sock";
  const fs::path tmp = "/tmp/pelnira-test-" + name + "-a", shm = "/dev/shm/pelnira-test-" + name + "-b";
  const fs::path in_tmpdir = tmpdir / ("pelnira-test-" + name + "-c");
  const fs::path others = "/tmp/pelnira-test-" + other_name + "-d";
  // What the stage did not remove goes when the test ends (the processes with their Child).
  struct Leftovers {
    std::vector<std::string> commands;
    ~Leftovers() {
      for (const auto& c : commands) run({"sh", "-c", c + " 2>/dev/null"});
    }
  } leftovers{{"for m in ro disk outside; do umount -l " + (shm / "inside").string() + "/$m; done",
               "for n in " + named_ns + " " + holding_ns + " " + other_ns + " " + suite_ns + " " + world + "isp " + world +
                   "core " + other_world + " " + own_world + "; do ip netns del $n; done",
               "userdel " + account, "userdel " + other_account,
               "rm -rf " + socket.string() + " " + world_sockets[0].string() + " " + world_sockets[1].string() + " " +
                   other_world_socket.string() + " " + own_world_socket.string() + " " + tmp.string() + " " +
                   shm.string() + " " + others.string()}};

  pelnira::test::Child marked({"env", mark, "sleep", "60"});
  for (const auto& ns : {named_ns, holding_ns, other_ns, suite_ns, world + "isp", world + "core", other_world, own_world})
    ASSERT_EQ(run({"ip", "netns", "add", ns}).status, 0) << ns;
  ASSERT_EQ(run({"ip", "-n", named_ns, "link", "add", link, "type", "veth", "peer", "name", link + "p"}).status, 0);
  // The world's two namespaces are still joined by a veth pair.
  ASSERT_EQ(run({"ip", "-n", world + "isp", "link", "add", "to-core", "type", "veth", "peer", "name", "to-isp", "netns",
                 world + "core"}).status, 0);
  fs::create_directories("/var/run/wireguard");
  for (const auto& path : {socket, world_sockets[0], world_sockets[1], other_world_socket, own_world_socket})
    ASSERT_TRUE(leave_socket(path)) << path;
  pelnira::test::Child in_named({"ip", "netns", "exec", named_ns, "sleep", "60"});
  pelnira::test::Child in_holding({"ip", "netns", "exec", holding_ns, "env", mark, "sleep", "60"});
  pelnira::test::Child in_other({"ip", "netns", "exec", other_ns, "env", other_mark, "sleep", "60"});
  // Beside the test command in its namespace: one of the run's processes that a killed test left,
  // and one that is not the run's.
  pelnira::test::Child in_suite_marked({"ip", "netns", "exec", suite_ns, "env", mark, "sleep", "60"});
  pelnira::test::Child in_suite({"ip", "netns", "exec", suite_ns, "sleep", "60"});
  for (const auto& folder : {tmp, shm, in_tmpdir, others}) fs::create_directories(folder / "inside");
  // What an aborted test left mounted in its folder: a read-only bind mount of a folder of its
  // own, a memory file system, and a bind mount of a folder outside, which must keep its file.
  const fs::path outside = scratch.path() / "outside";
  pelnira::test::write_text(outside / "kept", "mine");
  for (const char* sub : {"ro", "disk", "outside"}) fs::create_directories(shm / "inside" / sub);
  const fs::path ro = shm / "inside" / "ro";
  ASSERT_EQ(::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", (shm / "inside" / "disk").c_str(), "tmpfs", 0, "size=1m"), 0);
  ASSERT_EQ(::mount(outside.c_str(), (shm / "inside" / "outside").c_str(), nullptr, MS_BIND, nullptr), 0);
  // A throwaway user's account (named as theirs are), its home in a folder of the run's; another
  // run's.
  for (const auto& [user, home] : {std::pair{account, tmp / "home"}, std::pair{other_account, others / "home"}})
    ASSERT_EQ(run({"useradd", "--no-create-home", "--home-dir", home.string(), "--shell", "/usr/sbin/nologin",
                   "--user-group", user}).status, 0);
  // Another run's.
  pelnira::test::TempDir other;
  pelnira::test::Child unmarked({"sleep", "60"});
  pelnira::test::Child other_marked({"env", other_mark, "sleep", "60"});
  ASSERT_TRUE(pelnira::test::eventually([&] {
    std::string pids;
    for (const auto& ns : {named_ns, holding_ns, suite_ns}) pids += run({"ip", "netns", "pids", ns}).output;
    for (const pid_t pid : {in_named.pid(), in_holding.pid(), in_suite_marked.pid(), in_suite.pid()})
      if (pids.find(std::to_string(pid)) == std::string::npos) return false;
    return true;
  }));

  // The test command, marked, in its namespace, whose last stage runs the look; it says the
  // stage's status once it is over, so it lived through it.
  const std::vector<std::string> stage = {
      "nsenter", "--net=/var/run/netns/" + suite_ns, "env", mark, "TMPDIR=" + tmpdir.string(), "bash", "-c",
      "bash -c 'source \"$0\" && nothing_left' \"$0\"; echo \"the test command goes on after its stage: $?\"",
      (kScripts / "left-by-tests.sh").string()};
  const auto r = run(stage);
  EXPECT_EQ(r.status, 0) << r.all;
  EXPECT_NE(r.output.find("the test command goes on after its stage: 1\n"), std::string::npos) << r.all;
  for (const std::string& said : {"left running by a test: " + std::to_string(marked.pid()) + " sleep 60",
                                  "left running by a test: " + std::to_string(killed_run) + " sh -c sleep 60; : scripts/run",
                                  "left running by a test: " + std::to_string(in_holding.pid()) + " sleep 60",
                                  "left running by a test: " + std::to_string(in_suite_marked.pid()) + " sleep 60",
                                  "left by a test: network namespace " + named_ns + ", with the links ",
                                  "  running in it: " + std::to_string(in_named.pid()) + " sleep 60",
                                  "left by a test: network namespace " + holding_ns + "\n",
                                  "left by a test: network namespace " + world + "isp, with the links to-core\n",
                                  "left by a test: network namespace " + world + "core, with the links to-isp\n",
                                  "left by a test: " + socket.string() + "\n",
                                  "left by a test: " + world_sockets[0].string() + "\n",
                                  "left by a test: " + world_sockets[1].string() + "\n",
                                  "left by a test: the user " + account + "\n",
                                  "left by a test: " + tmp.string() + "\n",
                                  "left by a test: " + shm.string() + "\n",
                                  "  mounted in it: " + (shm / "inside" / "ro").string() + "\n",
                                  "  mounted in it: " + (shm / "inside" / "disk").string() + "\n",
                                  "  mounted in it: " + (shm / "inside" / "outside").string() + "\n",
                                  "left by a test: " + in_tmpdir.string() + "\n"})
    EXPECT_NE(r.output.find(said), std::string::npos) << said << "\n" << r.all;
  for (const pid_t pid : {marked.pid(), killed_run, in_named.pid(), in_holding.pid(), in_suite_marked.pid()})
    EXPECT_FALSE(running(pid)) << pid;
  for (const auto& ns : {named_ns, holding_ns, world + "isp", world + "core"})
    EXPECT_FALSE(fs::exists("/var/run/netns/" + ns)) << ns;
  for (const auto& path : {socket, world_sockets[0], world_sockets[1], tmp, shm, in_tmpdir})
    EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_NE(run({"id", account}).status, 0);

  // What is not the run's.
  for (const pid_t pid : {unmarked.pid(), other_marked.pid(), other_run, own_run, in_other.pid(), in_suite.pid()})
    EXPECT_TRUE(running(pid)) << pid;
  for (const auto& ns : {other_ns, suite_ns, other_world, own_world})
    EXPECT_TRUE(fs::exists("/var/run/netns/" + ns)) << ns;
  for (const auto& path : {other.path(), others, other_world_socket, own_world_socket}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(pelnira::test::read_text(outside / "kept"), "mine");
  EXPECT_EQ(run({"id", other_account}).status, 0);

  const auto again = run(stage);
  EXPECT_EQ(again.status, 0) << again.all;
  EXPECT_EQ(again.all, "the test command goes on after its stage: 0\n");
}
