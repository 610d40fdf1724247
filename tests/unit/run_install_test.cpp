// scripts/run's first step, the install of what is missing, on a machine whose registries cannot be
// reached: in a network namespace with no way out (no route at all, or a gateway that forwards
// nothing, so that a name lookup gets no answer), it ends within its bound and says what failed
// and that the run can be started again; and while npm waits on a registry that never answers, the
// first Ctrl-C ends the run at once. The runs start from a copy of the scripts and the page's
// package files (no packages), with an empty npm cache; apt-get and dpkg-query are stand-ins that
// say what the case needs, so nothing is installed and the machine's apt state is not touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/terminal.hpp"
#include "test_support/test_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelnira::test::NetNamespace;

const fs::path kInstallSource = fs::path(PELNIRA_TEST_DATA_DIR).parent_path().parent_path();

// A registry on the namespace's loopback that answers npm's ping and holds every other request
// open without a word, as a registry behind a broken link does.
class SilentRegistry {
 public:
  explicit SilentRegistry(const NetNamespace& ns) {
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, name = ns.name(), bound = std::move(bound)]() mutable { serve(name, bound); });
    port_ = port.get();
  }
  ~SilentRegistry() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Requests held unanswered so far.
  int held() const { return held_; }

 private:
  void serve(const std::string& ns, std::promise<uint16_t>& bound) {
    std::vector<int> fds;
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
    if (nsfd >= 0) ::close(nsfd);
    const int listener = in ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      bound.set_value(0);
      if (listener >= 0) ::close(listener);
      return;
    }
    bound.set_value(ntohs(a.sin_port));
    std::vector<std::string> requests;
    while (!stop_) {
      std::vector<pollfd> polled{{listener, POLLIN, 0}};
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      if (polled[0].revents & POLLIN) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back(c);
          requests.emplace_back();
        }
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
        const size_t k = i - 1;
        char buf[4096];
        const ssize_t n = ::read(fds[k], buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[k]);
          fds[k] = -1;
          continue;
        }
        requests[k].append(buf, static_cast<size_t>(n));
        if (requests[k].find("\r\n\r\n") == std::string::npos) continue;
        if (requests[k].starts_with("GET /-/ping")) {
          const std::string pong =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          (void)!::write(fds[k], pong.data(), pong.size());  // npm's ping: a lost answer only fails the test
          ::close(fds[k]);
          fds[k] = -1;
        } else {
          ++held_;
          requests[k].clear();
        }
      }
      for (size_t k = fds.size(); k-- > 0;) {
        if (fds[k] < 0) {
          fds.erase(fds.begin() + static_cast<long>(k));
          requests.erase(requests.begin() + static_cast<long>(k));
        }
      }
    }
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  uint16_t port_ = 0;
};

// A copy of what scripts/run needs to reach its install: the scripts and the page's package
// files, with a user's folders, an empty npm cache and the stand-ins for apt's tools.
struct Tree {
  pelnira::test::TempDir dir;
  fs::path root = dir.path() / "tree";

  // `missing`: the one system package dpkg-query says is not installed (none: every one is).
  explicit Tree(const std::string& missing = "") {
    fs::create_directories(root / "frontend");
    fs::copy(kInstallSource / "scripts", root / "scripts", fs::copy_options::recursive);
    for (const char* f : {"package.json", "package-lock.json"})
      fs::copy_file(kInstallSource / "frontend" / f, root / "frontend" / f);
    for (const char* d : {"home", "data", "config", "run", "cache"}) fs::create_directories(dir.path() / d);
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    tool("dpkg-query", "for last; do :; done\n[ \"$last\" = '" + missing + "' ] && exit 1\nprintf 'install ok installed'\n");
    // apt's sources, as apt-get lists them without its lists (a release and its updates, as a
    // machine has them); anything else is recorded and fails.
    tool("apt-get",
         "case \"$1 $*\" in\n"
         "  indextargets*BASE_URI*) for d in bookworm bookworm-updates bookworm-backports; do echo http://192.0.2.1/debian/dists/$d/; done ;;\n"
         "  indextargets*SITE*) echo http://192.0.2.1/debian ;;\n"
         "  *) echo \"apt-get $*\" >>'" + calls().string() + "'; exit 100 ;;\n"
         "esac\n");
  }
  void tool(const std::string& name, const std::string& body) {
    const auto p = dir.path() / "bin" / name;
    pelnira::test::write_text(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  fs::path calls() const { return dir.path() / "apt-get-calls"; }

  // `env -i` with this tree's user, then scripts/run inside namespace `ns`, then `extra` variables.
  std::vector<std::string> run_in(const std::string& ns, const std::vector<std::string>& extra = {}) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv = pelnira::test::cleared_env({"HOME=" + (dir.path() / "home").string(),
                                                                "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                                                "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                                                "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
                                                                "TMPDIR=" + dir.path().string(),
                                                                "TERM=dumb",
                                                                "PELNIRA_HEADLESS=1",
                                                                "npm_config_cache=" + (dir.path() / "cache").string(),
                                                                "PATH=" + (dir.path() / "bin").string() + ":" +
                                                                    (path ? path : "/usr/bin:/bin")});
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const auto& a : std::vector<std::string>{"nsenter", "--net=/var/run/netns/" + ns, "--", "bash", (root / "scripts" / "run").string()})
      argv.push_back(a);
    return argv;
  }
};

// What is left running in the namespace (the run's processes all live there).
std::string left_in(const NetNamespace& ns) { return pelnira::test::run({"ip", "netns", "pids", ns.name()}).output; }

// What these runs lack: npm, and apt's helper, with which the install asks apt's sources.
std::string missing_for_the_install() {
  std::string missing = pelnira::test::missing_tools({"npm"});
  if (::access("/usr/lib/apt/apt-helper", X_OK) != 0) missing += (missing.empty() ? "" : ", ") + std::string("apt-helper");
  return missing;
}

}  // namespace

TEST(RunInstall, AnUnreachableRegistryEndsTheInstallWithinItsBoundAndSaysWhatFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  if (auto missing = missing_for_the_install(); !missing.empty()) PELNIRA_MISSING(missing + " not installed");
  const std::string npm_failed =
      "install-deps: the page's packages could not be installed: npm's registry https://registry.npmjs.org/ cannot "
      "be reached from this machine, and npm's cache does not hold them all";
  const std::string apt_failed =
      "install-deps: the system packages could not be installed: none of apt's package sources "
      "(http://192.0.2.1/debian) can be reached from this machine";
  struct Case {
    const char* name;
    bool silent_gateway;  // a default route to a namespace that forwards nothing
    const char* missing;  // a system package to install
    std::string says;
    int bound_s;
  };
  const Case cases[] = {
      {"the page's packages, no route", false, "", npm_failed, 15},
      // npm's name lookups get no answer: the reach check's bound, not npm's minutes of retries.
      {"the page's packages, nothing answers", true, "", npm_failed, 45},
      {"the system packages, no route", false, "curl", apt_failed, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = pelnira::test::unique_suffix();
    NetNamespace ns("pelnira-inst-" + suffix);
    NetNamespace gateway("pelnira-inst-" + suffix + "-gw");
    ASSERT_TRUE(ns.ok() && gateway.ok());
    if (c.silent_gateway) {
      const std::string veth = "pni" + suffix;
      for (const auto& cmd : std::vector<std::vector<std::string>>{
               {"ip", "-n", ns.name(), "link", "add", veth, "type", "veth", "peer", "name", veth + "g", "netns", gateway.name()},
               {"ip", "-n", ns.name(), "addr", "add", "192.0.2.2/24", "dev", veth},
               {"ip", "-n", ns.name(), "link", "set", veth, "up"},
               {"ip", "-n", gateway.name(), "addr", "add", "192.0.2.1/24", "dev", veth + "g"},
               {"ip", "-n", gateway.name(), "link", "set", veth + "g", "up"},
               {"ip", "-n", ns.name(), "route", "add", "default", "via", "192.0.2.1"}})
        ASSERT_EQ(pelnira::test::run(cmd).status, 0);
    }
    Tree tree(c.missing);
    std::vector<std::string> argv = {"timeout", "-k", "5", std::to_string(c.bound_s)};
    for (auto& a : tree.run_in(ns.name())) argv.push_back(a);
    const auto r = pelnira::test::run(argv);

    EXPECT_NE(r.status, 124) << "still installing after " << c.bound_s << " s:\n" << r.all;
    EXPECT_EQ(r.status, 75) << r.all;
    EXPECT_NE(r.all.find(c.says), std::string::npos) << r.all;
    EXPECT_EQ(r.all.find("no such job"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("Nothing was started: start scripts/run again once this machine is online."), std::string::npos)
        << r.all;
    EXPECT_FALSE(fs::exists(tree.calls())) << pelnira::test::read_text(tree.calls());
    EXPECT_EQ(left_in(ns), "");
  }
}

TEST(RunInstall, CtrlCEndsTheRunWhileNpmWaitsOnARegistryThatNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  if (auto missing = missing_for_the_install(); !missing.empty()) PELNIRA_MISSING(missing + " not installed");
  NetNamespace ns("pelnira-inst-" + pelnira::test::unique_suffix());
  ASSERT_TRUE(ns.ok());
  SilentRegistry registry(ns);
  ASSERT_NE(registry.port(), 0);
  Tree tree;
  const auto argv = tree.run_in(ns.name(), {"npm_config_registry=http://127.0.0.1:" + std::to_string(registry.port()) + "/"});

  pelnira::test::TerminalRun run(argv);
  ASSERT_GT(run.pid(), 0);
  // npm ci asks for its packages and gets no answer.
  run.read_until("installing the page's packages (npm ci in frontend)", 30'000);
  for (int i = 0; i < 600 && registry.held() == 0; ++i) run.read_until("", 50);
  ASSERT_GT(registry.held(), 0) << run.shown();
  run.read_until("", 500);

  ASSERT_TRUE(run.type("\x03"));
  const auto pressed = std::chrono::steady_clock::now();
  int status = 0;
  const bool ended = run.wait(10s, &status);
  const auto took = std::chrono::steady_clock::now() - pressed;
  if (!ended) {
    // npm in the namespace; the shell's group goes with `run`.
    std::istringstream pids(left_in(ns));
    for (pid_t p; pids >> p;) ::kill(p, SIGKILL);
  }
  ASSERT_TRUE(ended) << "still running 10 s after Ctrl-C; the terminal showed:\n" << run.shown();
  EXPECT_LT(took, 3s) << run.shown();
  // Ended by the Ctrl-C, as a shell that has no trap of its own for it.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 130))
      << status << "\n" << run.shown();
  std::string left;
  for (int i = 0; i < 40 && !(left = left_in(ns)).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(left, "") << "npm or what it started is still running";
}
