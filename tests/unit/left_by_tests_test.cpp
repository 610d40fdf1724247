// The test command's last stage (scripts/left-by-tests.sh) for a run of its own: what a killed
// test of that run left is named and removed (a process with the run's mark, a namespace with its
// name and what runs in it, its links and its WireGuard device's socket, a namespace where a
// marked process runs, a user whose home is the run's, folders in /tmp and /dev/shm), the stage
// fails, and a second look finds
// nothing; what is not the run's is left alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/eventually.hpp"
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

  const std::string named_ns = "pelnira-left-" + suffix + "-" + name, holding_ns = "pelnira-left-" + suffix + "-h";
  const std::string link = "pnl" + suffix, account = "pnrt" + std::to_string(::getpid()) + "x" + suffix + "l";
  const fs::path socket = "/var/run/wireguard/" + link + ".sock";
  const fs::path tmp = "/tmp/pelnira-test-" + name + "-a", shm = "/dev/shm/pelnira-test-" + name + "-b";
  // What the stage did not remove goes when the test ends (the processes with their Child).
  struct Leftovers {
    std::vector<std::string> commands;
    ~Leftovers() {
      for (const auto& c : commands) run({"sh", "-c", c + " 2>/dev/null"});
    }
  } leftovers{{"ip netns del " + named_ns, "ip netns del " + holding_ns, "userdel " + account,
               "rm -rf " + socket.string() + " " + tmp.string() + " " + shm.string()}};

  pelnira::test::Child marked({"env", mark, "sleep", "60"});
  for (const auto& ns : {named_ns, holding_ns}) ASSERT_EQ(run({"ip", "netns", "add", ns}).status, 0);
  ASSERT_EQ(run({"ip", "-n", named_ns, "link", "add", link, "type", "veth", "peer", "name", link + "p"}).status, 0);
  fs::create_directories("/var/run/wireguard");
  ASSERT_TRUE(leave_socket(socket));
  pelnira::test::Child in_named({"ip", "netns", "exec", named_ns, "sleep", "60"});
  pelnira::test::Child in_holding({"ip", "netns", "exec", holding_ns, "env", mark, "sleep", "60"});
  for (const auto& folder : {tmp, shm}) fs::create_directories(folder / "inside");
  // A throwaway user's account (named as theirs are), its home in a folder of the run's.
  ASSERT_EQ(run({"useradd", "--no-create-home", "--home-dir", (tmp / "home").string(), "--shell", "/usr/sbin/nologin",
                 "--user-group", account}).status, 0);
  // Another run's.
  pelnira::test::TempDir other;
  pelnira::test::Child unmarked({"sleep", "60"});
  ASSERT_TRUE(pelnira::test::eventually([&] {
    const std::string pids = run({"ip", "netns", "pids", named_ns}).output + run({"ip", "netns", "pids", holding_ns}).output;
    return pids.find(std::to_string(in_named.pid())) != std::string::npos &&
           pids.find(std::to_string(in_holding.pid())) != std::string::npos;
  }));

  const std::vector<std::string> stage = {"env", mark, "bash", "-c", "source \"$0\" && nothing_left", (kScripts / "left-by-tests.sh").string()};
  const auto r = run(stage);
  EXPECT_EQ(r.status, 1) << r.output;
  for (const std::string& said : {"left running by a test: " + std::to_string(marked.pid()) + " sleep 60",
                                  "left running by a test: " + std::to_string(in_holding.pid()) + " sleep 60",
                                  "left by a test: network namespace " + named_ns + ", with the links ",
                                  "  running in it: " + std::to_string(in_named.pid()) + " sleep 60",
                                  "left by a test: network namespace " + holding_ns + "\n",
                                  "left by a test: " + socket.string() + "\n", "left by a test: the user " + account + "\n",
                                  "left by a test: " + tmp.string() + "\n",
                                  "left by a test: " + shm.string() + "\n"})
    EXPECT_NE(r.output.find(said), std::string::npos) << said << "\n" << r.output;
  for (const pid_t pid : {marked.pid(), in_named.pid(), in_holding.pid()}) EXPECT_FALSE(running(pid)) << pid;
  const std::string namespaces = run({"ip", "netns", "list"}).output;
  EXPECT_EQ(namespaces.find(named_ns), std::string::npos);
  EXPECT_EQ(namespaces.find(holding_ns), std::string::npos);
  for (const auto& path : {socket, tmp, shm}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_NE(run({"id", account}).status, 0);

  EXPECT_TRUE(running(unmarked.pid()));
  EXPECT_TRUE(fs::exists(other.path()));
  const auto again = run(stage);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output, "");
}
