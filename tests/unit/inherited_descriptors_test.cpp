// What the programs this one starts inherit of it: a child of the opener or of the process runner
// holds its standard streams and nothing else, and every descriptor of the running program is
// close-on-exec (its bridge, the sign-in listener, curl's connections to the service).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "dev-service/dev_service.hpp"
#include "framework/app.hpp"
#include "framework/opener.hpp"
#include "framework/page/bridge.hpp"
#include "framework/page/bridge_client.hpp"
#include "framework/page/ipc.hpp"
#include "platform/process_runner.hpp"
#include "services/api_client.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
namespace fs = std::filesystem;

namespace {

std::set<int> descriptors_of(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec))
    out.insert(std::stoi(it->path().filename().string()));
  return out;
}

std::string target_of(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
}

// "3 -> socket:[1234], 4 -> /dev/null"
std::string described(pid_t pid, const std::set<int>& fds) {
  std::string out;
  for (int fd : fds) out += fmt::format("{}{} -> {}", out.empty() ? "" : ", ", fd, target_of(pid, fd));
  return out;
}

struct TcpSocket {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  bool listening = false;
};

// The TCP sockets (IPv4) that `pid` holds, by descriptor.
std::map<int, TcpSocket> tcp_sockets_of(pid_t pid) {
  std::map<std::string, TcpSocket> by_inode;
  std::ifstream table(fmt::format("/proc/{}/net/tcp", pid));
  std::string line;
  std::getline(table, line);  // the heading
  auto port = [](const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    by_inode[inode] = {port(local), port(remote), state == "0A"};
  }
  std::map<int, TcpSocket> out;
  for (int fd : descriptors_of(pid)) {
    const std::string target = target_of(pid, fd);
    if (!target.starts_with("socket:[")) continue;
    auto it = by_inode.find(target.substr(8, target.size() - 9));
    if (it != by_inode.end()) out[fd] = it->second;
  }
  return out;
}

// A child that writes its pid to `pid_file` and then becomes `sleep`: what it holds is what it
// was given.
std::vector<std::string> sleeper(const fs::path& pid_file) {
  return {"/bin/sh", "-c", R"(echo $$ > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 30)", pid_file.string()};
}

// The sleeper's pid once it sleeps; 0 when it did not come to that.
pid_t sleeping(const fs::path& pid_file) {
  pid_t pid = 0;
  const bool asleep = test::eventually(
      [&] {
        std::ifstream in(pid_file);
        return in >> pid && test::read_text(fmt::format("/proc/{}/comm", pid)) == "sleep\n";
      },
      std::chrono::seconds(10));
  return asleep ? pid : 0;
}

}  // namespace

// While the bridge listens with a page connected, curl keeps a connection to the service, and a
// descriptor was opened without the flag, a child started each way holds 0, 1 and 2 only.
TEST(InheritedDescriptors, ChildrenOfTheOpenerAndTheRunnerGetOnlyTheirStandardStreams) {
  test::TempDir tmp;
  framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
  framework::ipc::Dispatcher dispatcher{app};
  std::thread loop([&] { app.main_loop().run(); });
  auto server = framework::BridgeServer::start(app, dispatcher, {.install_sinks = false});
  ASSERT_TRUE(server.ok()) << server.error();
  auto page = framework::BridgeClient::connect({(*server)->port(), (*server)->token()});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(test::eventually([&] { return (*server)->connection_count() == 1; }));

  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  svc.script("GET", "/held", dev_service::Reply::json(200, {{"ok", true}}));
  ::setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
  ASSERT_TRUE(services::api_client::get_unauth_blocking("/held").ok());
  ::unsetenv("PELNIRA_API_URL");
  bool kept_alive = false;
  for (const auto& [fd, s] : tcp_sockets_of(::getpid())) kept_alive |= s.remote_port == svc.port();
  ASSERT_TRUE(kept_alive) << "curl kept no connection to the service";

  const int forgotten = ::open("/dev/null", O_RDONLY);  // no close-on-exec, on purpose
  ASSERT_GE(forgotten, 0);

  struct Case {
    std::string name;
    std::function<void(const std::vector<std::string>&)> start;  // returns once the child has ended
  };
  const std::vector<Case> cases = {
      {"the opener, not waiting", [](const auto& argv) { ASSERT_TRUE(framework::opener::spawn_detached(argv).ok()); }},
      // Fails once the child is killed, as it is below.
      {"the opener, waiting",
       [](const auto& argv) { (void)framework::opener::spawn_checked(argv, std::chrono::seconds(20)); }},
      {"the process runner",
       [](const auto& argv) {
         auto r = platform::ChildProcessRunner().run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
         EXPECT_TRUE(r.ok()) << r.error();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = tmp.path() / fmt::format("child-{}.pid", ++n);
    auto started = std::async(std::launch::async, c.start, sleeper(pid_file));
    const pid_t pid = sleeping(pid_file);
    ASSERT_GT(pid, 0) << "the child never slept";
    // Named "sleep" from its exec on, while the loader still opens its libraries for a moment: an
    // inherited descriptor stays for the sleeper's life, the loader's go.
    std::set<int> held;
    test::eventually([&] { return (held = descriptors_of(pid)) == std::set<int>{0, 1, 2}; }, std::chrono::seconds(5));
    EXPECT_EQ(held, (std::set<int>{0, 1, 2})) << described(pid, held);
    ::kill(pid, SIGKILL);
    started.get();
  }

  ::close(forgotten);
  page->reset();
  (*server)->stop();
  app.main_loop().quit(0);
  loop.join();
}

// The running program with a page connected, an idle connection to the bridge, the sign-in
// listener holding a browser's connection, and curl's connection to the service kept: each of its
// descriptors past the standard streams is close-on-exec.
TEST(InheritedDescriptors, EveryDescriptorOfTheRunningProgramIsCloseOnExec) {
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  test::Program program(dir.path(), svc.base_url());
  auto client = test::start_and_connect(program);
  ASSERT_TRUE(client.ok()) << client.error();
  auto user = test::sign_in_through_website(**client, svc.base_url());
  ASSERT_TRUE(user.ok()) << user.error() << "\n" << program.output();

  auto started = (*client)->call("start_browser_sign_in");
  ASSERT_TRUE(started.ok()) << started.error();
  const auto sign_in_port = static_cast<uint16_t>((*started)["port"].get<int>());
  auto address = framework::parse_page_url(test::read_text(program.page_url_file()));
  ASSERT_TRUE(address.ok()) << address.error();
  // A browser that has connected and not yet asked, to each.
  auto connect_to = [](uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    return fd;
  };
  const int to_listener = connect_to(sign_in_port);
  const int to_bridge = connect_to(address->port);

  // Each kind of socket is there, so that none is left out of the check below.
  std::map<std::string, int> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found.clear();
        for (const auto& [fd, s] : tcp_sockets_of(program.pid())) {
          if (s.listening && s.local_port == address->port) found["the bridge's listener"] = fd;
          if (!s.listening && s.local_port == address->port) found["a connection to the bridge"] = fd;
          if (s.listening && s.local_port == sign_in_port) found["the sign-in listener"] = fd;
          if (!s.listening && s.local_port == sign_in_port) found["the browser's connection"] = fd;
          if (s.remote_port == svc.port()) found["curl's connection to the service"] = fd;
        }
        return found.size() == 5;
      },
      std::chrono::seconds(10)))
      << described(program.pid(), descriptors_of(program.pid()));

  std::set<int> inheritable;
  for (int fd : descriptors_of(program.pid())) {
    if (fd <= 2) continue;
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", program.pid(), fd));
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    if (info && !(flags & O_CLOEXEC)) inheritable.insert(fd);
  }
  EXPECT_TRUE(inheritable.empty()) << described(program.pid(), inheritable);
  ::close(to_listener);
  ::close(to_bridge);
}
