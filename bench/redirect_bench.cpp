// The callout driver's stand-in, loaded as a connect loads it, with a redirect filter for a game
// of this run's own name: what its programs add to an ordinary process's unconnected UDP send
// and TCP connect, and how soon a game process's first datagram leaves redirected. Two fresh
// namespaces joined by a veth: "client" (the bench's own thread, with the tunnel's address on
// its loopback) and "server" (a UDP sink and a TCP listener that resets). The cost is measured in
// rounds taken in turn with and without the programs attached, so both see the same load; the
// ratio is of the per-round medians. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <bpf/bpf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process_list.hpp"
#include "platform/sim/net/callout_driver.hpp"
#include "platform/sim/net/wfp_sim.hpp"
#include "services/tunnel/wfp_callout/filter_engine.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelnira::test::NetNamespace;
using pelnira::test::run;

namespace {

constexpr const char* kServer = "10.203.0.2";
constexpr const char* kTunnelIp = "10.99.0.1";
constexpr uint16_t kUdpPort = 9, kTcpPort = 7000;
constexpr int kRedirectRounds = 10, kOpsPerRound = 2000;

bool enter(const NetNamespace& ns) {
  const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// In the server's namespace: discards UDP, accepts TCP and resets it. Records when the first
// datagram from a watched source arrived.
class Server {
 public:
  explicit Server(const NetNamespace& ns) {
    thread_ = std::thread([this, &ns] {
      if (!enter(ns)) return;
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in u = address("0.0.0.0", kUdpPort), t = address("0.0.0.0", kTcpPort);
      if (::bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 ||
          ::bind(tcp, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0 || ::listen(tcp, 4096) != 0)
        return;
      ready_ = true;
      while (!stop_) {
        pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        while (::recvfrom(udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
          std::lock_guard l(m_);
          if (from.sin_addr.s_addr == watched_ && !arrived_at_) arrived_at_ = Clock::now();
          len = sizeof from;
        }
        while (true) {
          const int c = ::accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          ::close(c);
        }
      }
      ::close(udp);
      ::close(tcp);
    });
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }
  void watch(const char* source) {
    std::lock_guard l(m_);
    watched_ = address(source, 0).sin_addr.s_addr;
    arrived_at_.reset();
  }
  std::optional<Clock::time_point> arrived_at() {
    std::lock_guard l(m_);
    return arrived_at_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::mutex m_;
  in_addr_t watched_ = 0;
  std::optional<Clock::time_point> arrived_at_;
};

// Mean nanoseconds per operation over one round.
double udp_send_round(int fd, const sockaddr_in& to) {
  const char byte = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerRound; ++i)
    ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kOpsPerRound;
}

double tcp_connect_round(const sockaddr_in& to) {
  const linger reset{1, 0};  // no TIME_WAIT piling up over thousands of connects
  const auto start = Clock::now();
  for (int i = 0; i < kOpsPerRound / 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (kOpsPerRound / 4);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds from starting `program` to the server's first datagram from `source`, the
// median of five starts; -1 when one did not come within 5 s.
double start_to_first_datagram_ms(const fs::path& program, Server& server, const char* source) {
  const std::string line = std::string("echo first > /dev/udp/") + kServer + "/" + std::to_string(kUdpPort);
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    server.watch(source);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    std::optional<Clock::time_point> at;
    for (int w = 0; w < 5000 && !(at = server.arrived_at()); ++w) std::this_thread::sleep_for(1ms);
    if (!at) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
  }
  return median(times);
}

}  // namespace

static void BM_RedirectCostAndFirstDatagram(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const std::string s = pelnira::test::unique_suffix();
  NetNamespace client("pelnira-rdb-" + s + "-a"), server_ns("pelnira-rdb-" + s + "-b");
  const std::string va = "pra" + s, vb = "prb" + s;
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
           {"ip", "link", "set", va, "netns", client.name()},
           {"ip", "link", "set", vb, "netns", server_ns.name()},
           {"ip", "-n", client.name(), "addr", "add", "10.203.0.1/24", "dev", va},
           {"ip", "-n", client.name(), "addr", "add", std::string(kTunnelIp) + "/32", "dev", "lo"},
           {"ip", "-n", server_ns.name(), "addr", "add", std::string(kServer) + "/24", "dev", vb},
           {"ip", "-n", client.name(), "link", "set", va, "up"},
           {"ip", "-n", server_ns.name(), "link", "set", vb, "up"},
           {"ip", "-n", server_ns.name(), "route", "add", "10.99.0.0/24", "via", "10.203.0.1"}}) {
    if (run(step).status != 0) {
      state.SkipWithError("namespace set-up failed");
      return;
    }
  }
  Server server(server_ns);
  pelnira::test::TempDir dir;
  const fs::path game = dir.path() / ("game-" + s + ".exe");
  fs::copy_file("/bin/bash", game);
  const fs::path ordinary = dir.path() / ("ordinary-" + s);
  fs::copy_file("/bin/bash", ordinary);

  // The driver as a connect leaves it: loaded, with the game's four filters committed.
  pelnira::platform::sim::SimWfp wfp;
  pelnira::platform::sim::BpfCalloutDriver driver(wfp, pelnira::platform::program_user());
  auto filters = pelnira::services::tunnel::wfp_callout::FilterEngine::open(wfp);
  if (!server.ready() || !filters || !filters->install_redirect(game.string(), {10, 99, 0, 1}).ok()) {
    state.SkipWithError("server or filters");
    return;
  }

  std::vector<double> udp_off, udp_on, tcp_off, tcp_on;
  double game_ms = 0, ordinary_ms = 0;
  std::map<std::string, double> program_ns;  // by the kernel's (truncated) program name
  std::string failure;
  std::thread measure([&] {
    if (!enter(client)) {
      failure = "cannot enter the client namespace";
      return;
    }
    const sockaddr_in udp_to = address(kServer, kUdpPort), tcp_to = address(kServer, kTcpPort);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Round 0 warms both paths up and is not counted; the order alternates from round to round.
    for (int round = 0; round <= kRedirectRounds; ++round) {
      for (bool attached : round % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        if (attached) {
          if (auto refused = driver.load()) {
            failure = refused->message;
            return;
          }
        } else {
          driver.unload();
        }
        const double udp_ns = udp_send_round(udp, udp_to), tcp_ns = tcp_connect_round(tcp_to);
        if (round == 0) continue;
        (attached ? udp_on : udp_off).push_back(udp_ns);
        (attached ? tcp_on : tcp_off).push_back(tcp_ns);
      }
    }
    ::close(udp);
    // The game's first datagram leaves redirected from its first send on; an ordinary copy of the
    // same program, never redirected, is timed to its first datagram alike.
    if (auto refused = driver.load()) {
      failure = refused->message;
      return;
    }
    game_ms = start_to_first_datagram_ms(game, server, kTunnelIp);
    ordinary_ms = start_to_first_datagram_ms(ordinary, server, "10.203.0.1");
    // The kernel's own count of the programs' run time over one more round of each: the cost
    // itself, without the noise of the rest of the send or connect.
    const int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
    const int udp_again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp_send_round(udp_again, udp_to);
    tcp_connect_round(tcp_to);
    ::close(udp_again);
    for (const auto& id : driver.describe().value("programs", pelnira::util::json::array())) {
      const int fd = bpf_prog_get_fd_by_id(id.get<uint32_t>());
      bpf_prog_info info{};
      uint32_t len = sizeof info;
      if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.run_cnt > 0)
        program_ns[info.name] = static_cast<double>(info.run_time_ns) / static_cast<double>(info.run_cnt);
      if (fd >= 0) ::close(fd);
    }
    if (stats >= 0) ::close(stats);
    driver.unload();
  });
  measure.join();
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
  }
  const double udp_ratio = median(udp_on) / median(udp_off), tcp_ratio = median(tcp_on) / median(tcp_off);
  state.counters["udp_send_ns_without"] = median(udp_off);
  state.counters["udp_send_ns_with"] = median(udp_on);
  state.counters["udp_send_ratio"] = udp_ratio;
  state.counters["tcp_connect_ns_without"] = median(tcp_off);
  state.counters["tcp_connect_ns_with"] = median(tcp_on);
  state.counters["tcp_connect_ratio"] = tcp_ratio;
  state.counters["game_start_to_first_redirected_ms"] = game_ms;
  state.counters["ordinary_start_to_first_direct_ms"] = ordinary_ms;
  std::printf("non-game UDP send: %.0f ns without, %.0f ns with the programs (ratio %.4f)\n", median(udp_off),
              median(udp_on), udp_ratio);
  std::printf("non-game TCP connect: %.0f ns without, %.0f ns with the programs (ratio %.4f)\n", median(tcp_off),
              median(tcp_on), tcp_ratio);
  for (const auto& [name, ns] : program_ns) {
    state.counters[name + "_ns_per_run"] = ns;
    std::printf("program %s: %.0f ns per run\n", name.c_str(), ns);
  }
  std::printf("game start to first redirected datagram: %.2f ms (an ordinary copy to its first datagram: %.2f ms)\n",
              game_ms, ordinary_ms);
}
BENCHMARK(BM_RedirectCostAndFirstDatagram)->Iterations(1)->Unit(benchmark::kSecond);
