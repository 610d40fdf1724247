// The game's traffic, and only the game's, goes through the tunnel: the real program, headless in
// a namespace of its own, signs in against the stand-in service and connects to wireguard-go as
// the relay; a game server sits beyond the relay, which also routes plainly, so the server sees
// the tunnel's address for what came through the tunnel and the client's own address for what
// came directly. The game is a copy of an interpreter under a name unique to this run, the
// user's only enabled app, so no other run's process matches the programs that its driver
// attaches at the cgroup root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "test_support/bpf_programs.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/page_relay.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pelnira;
using test::RelayTopology;
using util::json;

namespace {

constexpr const char* kServer = "10.202.0.2";
constexpr uint16_t kUdpPort = 27015, kTcpPort = 27016, kDnsPort = 53;
constexpr const char* kTunnelAddress = "10.99.0.1";  // the address relay_scenario assigns
constexpr const char* kDirectAddress = RelayTopology::kOurOuter;

// The game server: records, by the tag each datagram or connection carries, the source it came
// from. Runs on a thread inside the server's namespace.
class GameServer {
 public:
  explicit GameServer(const std::string& netns) {
    thread_ = std::thread([this, netns] { serve(netns); });
    test::eventually([&] { return ready_.load(); }, 10s);
  }
  ~GameServer() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }
  // The source of the tag's datagram or connection, waiting up to `wait` for it.
  std::string source_of(const std::string& tag, std::chrono::milliseconds wait = 10s) {
    std::string out = "nothing arrived";
    test::eventually(
        [&] {
          std::lock_guard l(m_);
          auto it = seen_.find(tag);
          if (it == seen_.end()) return false;
          out = it->second;
          return true;
        },
        wait);
    return out;
  }

 private:
  void serve(const std::string& netns) {
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUdpPort);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_port = htons(kDnsPort);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_port = htons(kTcpPort);
    const int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 16) != 0) return;
    ready_ = true;
    while (!stop_) {
      pollfd p[3] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}, {dns, POLLIN, 0}};
      if (::poll(p, 3, 100) <= 0) continue;
      char buf[256];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (int i : {1, 2}) {
        if (!(p[i].revents & POLLIN)) continue;
        len = sizeof from;
        const ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) record(std::string(buf, static_cast<size_t>(n)), from);
      }
      len = sizeof from;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(tcp, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 5000) > 0) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n > 0) record(std::string(buf, static_cast<size_t>(n)), from);
        }
        ::close(c);
      }
    }
    ::close(udp);
    ::close(dns);
    ::close(tcp);
  }
  void record(const std::string& tag, const sockaddr_in& from) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard l(m_);
    seen_[tag] = text;
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::mutex m_;
  std::map<std::string, std::string> seen_;
};

// What the game (and the ordinary process) does, one command a line, with the host it sends to
// after the tag when it is not the server: "pre" sends from the unconnected socket it opened at
// its start, "udp" from a new connected socket, "unconnected" from a new unconnected one, "bound"
// from one bound to the wildcard address, "broadcast" from one allowed to broadcast, "tcp" connects, "mapped" connects a dual-stack socket to the
// server's IPv4-mapped address, "v6" connects to an IPv6 host, "dns" sends to the server's
// port 53, "loopback" sends to itself on 127.0.0.1. Each answers "ok [detail]" or "error ERRNO".
constexpr const char* kGameScript = R"(import errno, socket, sys
server, udp_port, tcp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pre = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print("ready", flush=True)
for line in sys.stdin:
    cmd, tag, *to = line.split()
    host = to[0] if to else server
    data = tag.encode()
    detail = ""
    try:
        if cmd == "pre":
            pre.sendto(data, (server, udp_port))
        elif cmd == "udp":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.connect((host, udp_port)); s.send(data); s.close()
        elif cmd == "unconnected":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(data, (host, udp_port)); s.close()
        elif cmd == "bound":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 0)); s.sendto(data, (host, udp_port)); s.close()
        elif cmd == "broadcast":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.sendto(data, (host, udp_port)); s.close()
        elif cmd == "tcp":
            s = socket.create_connection((server, tcp_port), timeout=5); s.sendall(data); s.close()
        elif cmd == "mapped":
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.connect(("::ffff:" + server, udp_port)); s.send(data); s.close()
        elif cmd == "dns":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(data, (server, 53)); s.close()
        elif cmd == "v6":
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.connect(("2001:db8::1", udp_port)); s.close()
        elif cmd == "loopback":
            r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); r.bind(("127.0.0.1", 0)); r.settimeout(5)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(data, r.getsockname())
            detail = r.recvfrom(100)[1][0]; r.close(); s.close()
        print("ok", detail, flush=True)
    except OSError as e:
        print("error", errno.errorcode.get(e.errno, str(e.errno)), flush=True)
)";

// A process running the script, started from a thread inside the client's namespace.
class ScriptProcess {
 public:
  ScriptProcess(test::NetNamespace& ns, const fs::path& interpreter, const fs::path& script) {
    ns.in([&] {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 0;
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      const std::vector<std::string> args = {interpreter.string(), script.string(), kServer,
                                             std::to_string(kUdpPort), std::to_string(kTcpPort)};
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      ::close(in[0]);
      ::close(out[1]);
      to_ = in[1];
      from_ = out[0];
      return 0;
    });
    ready_ = answer() == "ready";
  }
  ~ScriptProcess() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  // Runs one command; its answer line, or why none came.
  std::string ask(const std::string& command, const std::string& tag, const std::string& host = "") {
    const std::string line = command + " " + tag + (host.empty() ? "" : " " + host) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    return answer();
  }

 private:
  std::string answer() {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(from_, &c, 1) != 1) return "closed";
      if (c == '\n') return line;
      line += c;
    }
    return "no answer";
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
};

// The rules at our priority in the namespace, as `ip rule` lists them.
std::string our_rules(test::NetNamespace& ns) {
  std::string out;
  std::istringstream lines(test::run({"ip", "-n", ns.name(), "-4", "rule", "show"}).output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(std::to_string(platform::sim::kSourceRulePriority) + ":", 0) == 0) out += line + "\n";
  return out;
}

std::string status_of(const util::Result<json>& event) { return event.ok() ? (*event)["payload"].dump() : event.error(); }

}  // namespace

TEST(Redirect, OnlyTheGamesTrafficGoesThroughTheTunnel) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (auto missing = test::missing_tools({"wireguard-go"}); !missing.empty())
    PELNIRA_MISSING(missing + " is not installed");
  RelayTopology topo;
  ASSERT_EQ(topo.setup(), "");

  // The game server beyond the relay; the relay forwards, so it is reachable both ways.
  const std::string s = test::unique_suffix();
  test::NetNamespace server_ns("pelnira-tun-" + s + "-c");
  ASSERT_TRUE(server_ns.ok());
  const std::string relay_if = "psa" + s, server_if = "psb" + s;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", relay_if, "type", "veth", "peer", "name", server_if},
      {"ip", "link", "set", relay_if, "netns", topo.relay().name()},
      {"ip", "link", "set", server_if, "netns", server_ns.name()},
      {"ip", "-n", topo.relay().name(), "addr", "add", "10.202.0.1/24", "dev", relay_if},
      {"ip", "-n", server_ns.name(), "addr", "add", std::string(kServer) + "/24", "dev", server_if},
      {"ip", "-n", topo.relay().name(), "link", "set", relay_if, "up"},
      {"ip", "-n", server_ns.name(), "link", "set", server_if, "up"},
      {"ip", "-n", server_ns.name(), "route", "add", "default", "via", "10.202.0.1"},
      {"ip", "netns", "exec", topo.relay().name(), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
  };
  for (const auto& step : steps) ASSERT_EQ(test::run(step).status, 0) << step[0] << " " << step[1] << " " << step[2];
  GameServer game_server(server_ns.name());
  ASSERT_TRUE(game_server.ready());
  // A host on the relay's side of the link, the subnet's directed broadcast and a link-local
  // address reach the relay itself.
  ASSERT_EQ(test::run({"ip", "-n", topo.relay().name(), "addr", "add", "169.254.7.7/16", "dev", topo.relay_link()}).status,
            0);
  GameServer link_host(topo.relay().name());
  ASSERT_TRUE(link_host.ready());

  // The game: a copy of the interpreter under this run's own name, in a folder whose name holds
  // a backslash, which its application id writes as it writes the folders' separators.
  test::TestGame game = test::make_game(topo.dir(), "/usr/bin/python3.11");
  const fs::path odd_folder = topo.dir() / "Games" / "back\\slash" / game.exe_name;
  fs::create_directories(odd_folder.parent_path());
  fs::rename(game.path, odd_folder);
  game.path = odd_folder;
  const fs::path script = topo.dir() / "game.py";
  std::ofstream(script) << kGameScript;

  const fs::path root = topo.dir() / "player";
  const fs::path exe = test::install_program(topo.dir() / "Program Files" / "Pelnira");
  const auto scenario = test::relay_scenario(topo, game);
  const std::string server_id = scenario.data["servers"][0]["id"];

  topo.ours().in([&]() -> int {
    dev_service::DevService svc(scenario);
    if (!svc.start().ok()) {
      ADD_FAILURE() << "stand-in service did not start";
      return 1;
    }
    test::Program program(root, svc.base_url(), exe);
    auto connected_client = test::start_and_connect(program);
    if (!connected_client.ok()) {
      ADD_FAILURE() << connected_client.error();
      return 1;
    }
    std::unique_ptr<framework::BridgeClient> client = std::move(*connected_client);
    auto fail = [&](const std::string& what) {
      ADD_FAILURE() << what << "\n--- program output ---\n" << program.output();
      return 1;
    };
    if (auto enrolled = test::enroll_with_relay(*client, svc.base_url(), topo); !enrolled.ok())
      return fail(enrolled.error());

    if (auto enabled = test::enable_game(*client, game); !enabled.empty()) return fail(enabled);

    ScriptProcess first(topo.ours(), game.path, script);
    ScriptProcess ordinary(topo.ours(), "/usr/bin/python3.11", script);
    if (!first.ready() || !ordinary.ready()) return fail("the game or the ordinary process did not start");
    EXPECT_EQ(first.ask("pre", "before"), "ok ");
    EXPECT_EQ(game_server.source_of("before"), kDirectAddress);

    (void)client->take_events();
    auto up = client->call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
    if (!up.ok()) return fail("connect_tunnel: " + up.error());
    EXPECT_EQ(status_of(client->wait_event("tunnel-status")), "\"connecting\"");
    EXPECT_EQ(status_of(client->wait_event("tunnel-status")), "\"connected\"");
    EXPECT_EQ(our_rules(topo.ours()),
              fmt::format("{}:\tfrom {} lookup {}\n", platform::sim::kSourceRulePriority, kTunnelAddress,
                          platform::sim::kSourceTable));

    // The game's traffic after the connect comes through the relay: the socket opened before it,
    // new connected and unconnected sockets, TCP, and IPv4 through a dual-stack socket.
    for (const auto& [command, tag] : std::vector<std::pair<std::string, std::string>>{
             {"pre", "pre-socket"}, {"udp", "connected"}, {"unconnected", "unconnected"}, {"tcp", "tcp"},
             {"mapped", "mapped"}}) {
      EXPECT_EQ(first.ask(command, tag), "ok ") << command;
      EXPECT_EQ(game_server.source_of(tag), kTunnelAddress) << command;
    }
    // IPv6 is refused, so the game falls back to IPv4; its name lookups go directly and its
    // local traffic stays local.
    EXPECT_EQ(first.ask("v6", "v6"), "error EPERM");
    EXPECT_EQ(first.ask("dns", "lookup"), "ok ");
    EXPECT_EQ(game_server.source_of("lookup"), kDirectAddress);
    EXPECT_EQ(first.ask("loopback", "local"), "ok 127.0.0.1");
    // The directed broadcast of a subnet on the machine's interfaces, and IPv4 link-local
    // addresses, stay on their link; so do those of an address added while connected.
    EXPECT_EQ(first.ask("broadcast", "broadcast", "10.201.0.255"), "ok ");
    EXPECT_EQ(link_host.source_of("broadcast"), kDirectAddress);
    EXPECT_EQ(first.ask("udp", "link-local", "169.254.7.7"), "ok ");
    EXPECT_EQ(link_host.source_of("link-local"), kDirectAddress);
    EXPECT_EQ(test::run({"ip", "-n", topo.ours().name(), "addr", "add", "10.203.0.1/24", "dev", topo.our_link()}).status, 0);
    EXPECT_EQ(test::run({"ip", "-n", topo.relay().name(), "addr", "add", "10.203.0.2/24", "dev", topo.relay_link()}).status,
              0);
    std::string added_subnet = "nothing arrived";
    for (int i = 0; i < 20 && added_subnet != "10.203.0.1"; ++i) {
      const std::string tag = "added-subnet-" + std::to_string(i);
      EXPECT_EQ(first.ask("broadcast", tag, "10.203.0.255"), "ok ");
      added_subnet = link_host.source_of(tag, 250ms);
    }
    EXPECT_EQ(added_subnet, "10.203.0.1");
    // The player's game in another network namespace (a sandbox, a container) is left alone.
    {
      ScriptProcess sandboxed(server_ns, game.path, script);
      EXPECT_TRUE(sandboxed.ready());
      for (const auto& command : {"bound", "unconnected"}) {
        const std::string tag = std::string("sandboxed-") + command;
        EXPECT_EQ(sandboxed.ask(command, tag), "ok ") << command;
        EXPECT_EQ(game_server.source_of(tag), kServer) << command;
      }
    }
    // Another process's traffic goes directly.
    for (const auto& command : {"pre", "udp", "tcp"}) {
      const std::string tag = std::string("ordinary-") + command;
      EXPECT_EQ(ordinary.ask(command, tag), "ok ") << command;
      EXPECT_EQ(game_server.source_of(tag), kDirectAddress) << command;
    }
    EXPECT_EQ(ordinary.ask("v6", "v6"), "error ENETUNREACH");
    // A game process started after the connect is the game too.
    {
      ScriptProcess second(topo.ours(), game.path, script);
      EXPECT_TRUE(second.ready());
      EXPECT_EQ(second.ask("unconnected", "second"), "ok ");
      EXPECT_EQ(game_server.source_of("second"), kTunnelAddress);
    }

    // After the disconnect the game's new traffic goes directly again; the rule is gone.
    if (auto down = client->call("disconnect_tunnel"); !down.ok()) return fail("disconnect_tunnel: " + down.error());
    for (const auto& [command, tag] : std::vector<std::pair<std::string, std::string>>{
             {"pre", "after-pre"}, {"udp", "after-connected"}, {"tcp", "after-tcp"}}) {
      EXPECT_EQ(first.ask(command, tag), "ok ") << command;
      EXPECT_EQ(game_server.source_of(tag), kDirectAddress) << command;
    }
    EXPECT_EQ(our_rules(topo.ours()), "");

    // Killed while connected: nothing of its driver stays attached, and its rule stays until the
    // program's next start removes it.
    if (auto again = client->call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s); !again.ok())
      return fail("second connect_tunnel: " + again.error());
    const auto programs = test::driver_programs(program);
    EXPECT_EQ(programs.size(), 6u);
    for (uint32_t id : programs) EXPECT_TRUE(test::bpf_program_exists(id)) << id;
    client.reset();
    ::kill(program.pid(), SIGKILL);
    EXPECT_TRUE(program.wait_exit(10s).has_value());
    EXPECT_TRUE(test::eventually(
        [&] {
          for (uint32_t id : programs)
            if (test::bpf_program_exists(id)) return false;
          return true;
        },
        10s))
        << "a program of the killed run is still loaded";
    EXPECT_NE(our_rules(topo.ours()), "") << "the killed run's rule";
    EXPECT_EQ(first.ask("udp", "killed"), "ok ");
    EXPECT_EQ(game_server.source_of("killed"), kDirectAddress);

    auto restarted = test::start_and_connect(program);
    if (!restarted.ok()) return fail("restart: " + restarted.error());
    client = std::move(*restarted);
    EXPECT_TRUE(test::eventually([&] { return our_rules(topo.ours()).empty(); }, 10s))
        << "the killed run's rule after the next start: " << our_rules(topo.ours());
    auto third = client->call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
    if (!third.ok()) return fail("connect after the restart: " + third.error());
    const std::string rules = our_rules(topo.ours());
    EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 1) << rules;
    EXPECT_EQ(first.ask("udp", "restarted"), "ok ");
    EXPECT_EQ(game_server.source_of("restarted"), kTunnelAddress);
    if (auto down = client->call("disconnect_tunnel"); !down.ok()) return fail("disconnect_tunnel: " + down.error());
    EXPECT_EQ(our_rules(topo.ours()), "");
    return 0;
  });
}
