#pragma once
// The benches' shared topology: our tunnel beside a wireguard-go client, both to one
// wireguard-go relay. Three namespaces: "ours" (our session and adapter on a TUN device, and the
// bare veth to the relay), "wgo" (a wireguard-go client on a veth of its own) and the relay. The
// relay's sockets get large buffers and the relay the top of the scheduler, so that it is not
// what limits either client. Also the helpers both benches measure with: iperf3 runs and CPU
// time of a process or of our packet threads.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/client_tunnel.hpp"
#include "test_support/wg_keys.hpp"
#include "util/json.hpp"

namespace pelnira::bench {

using test::NetNamespace;
using test::RelayTopology;

// A positive whole number from the environment, or the default.
inline int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// /proc/loadavg's first three figures.
inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// User plus system CPU seconds of a process, or of one of its threads, from its stat file.
inline double stat_cpu(const std::filesystem::path& stat) {
  std::ifstream f(stat);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
inline double process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds (user and system, to the nanosecond, from the scheduler's own account) of the
// live threads of a process, or of those of them that carry one of `names`.
inline double threads_cpu(pid_t pid, std::initializer_list<std::string_view> names = {}) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (names.size() != 0 && std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) sum += ns / 1e9;
  }
  return sum;
}
// Our tunnel's five packet threads, in this process.
inline double tunnel_cpu() {
  return threads_cpu(getpid(), {"wintun-read", "wintun-write", "wg-encap", "wg-decap", "wg-timer"});
}

struct Iperf {
  double bps = 0;        // received by the far end
  double bytes = 0;      // carried
  double lost_pct = -1;  // UDP only
};

// The iperf3 command line for a run of `seconds` from a client to `server`.
inline std::vector<std::string> iperf_argv(const std::string& server, const std::string& port, int seconds,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"iperf3", "-c", server, "-p", port, "-t", std::to_string(seconds), "-4", "-J"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// One iperf3 run from `ns` to `server`; retried while the server is not yet listening. This
// iperf3 exits 0 when it cannot connect and says so only in its JSON, so a report with an
// "error" is a failed try, not a result of nothing.
inline Iperf iperf(RelayTopology& t, NetNamespace& ns, const std::string& server, int seconds,
                   const std::vector<std::string>& extra, const std::string& port = "5201") {
  const auto argv = iperf_argv(server, port, seconds, extra);
  std::string last_error;
  for (int i = 0; i < 50; ++i) {
    auto r = t.run_in(ns, argv);
    auto j = util::json::parse(r.output, nullptr, false);
    if (r.status == 0 && j.is_object() && !j.contains("error") && j.contains("end")) {
      Iperf out;
      const auto& end = j["end"];
      // TCP reports what arrived in sum_received; UDP (depending on the iperf3 version) there
      // or in sum, with the receiver's loss.
      for (const char* key : {"sum", "sum_received"}) {
        if (!end.contains(key)) continue;
        const auto& sum = end[key];
        out.bps = sum.value("bits_per_second", out.bps);
        out.bytes = sum.value("bytes", out.bytes);
        out.lost_pct = sum.value("lost_percent", out.lost_pct);
      }
      return out;
    }
    last_error = j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>()
                                                                                 : r.all.substr(0, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "iperf3 %s from %s gave no result in 50 tries; the last: %s\n", server.c_str(),
               ns.name().c_str(), last_error.c_str());
  return {};
}

// Forces large buffers on a process's UDP sockets. wireguard-go keeps the system's default
// (208 KiB here, as `ss -m` shows), which drops the bursts of either client; the per-namespace
// defaults cannot be raised from inside a namespace on this kernel, and the host's must not be
// touched. So each socket gets its own: a duplicate of it is taken with pidfd_getfd and set with
// SO_RCVBUFFORCE and SO_SNDBUFFORCE. Returns how many sockets were set.
inline int force_udp_buffers(pid_t pid, int bytes) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return 0;
  int set = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry.path().filename().c_str()), 0));
    if (fd < 0) continue;
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof domain;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    if (type == SOCK_DGRAM && (domain == AF_INET || domain == AF_INET6) &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0) {
      ++set;
    }
    close(fd);
  }
  close(pidfd);
  return set;
}

// A process (in a session of its own) at the top of the scheduler: its session's group (where
// the kernel groups tasks by session) and each of its threads at nice -20. Threads it starts
// later inherit the level.
inline bool raise_process(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ofstream(proc + "/autogroup") << "-20\n";
  bool any = false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    any |= setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(task.path().filename().c_str())), -20) == 0;
  }
  return any;
}

class SideBySide {
 public:
  static constexpr const char* kWgoOuter = "10.202.0.1";
  static constexpr const char* kRelayOuterForWgo = "10.202.0.2";

  // Empty on success, otherwise why it could not be set up.
  std::string setup() {
    t.relay_own_session = true;
    if (auto e = t.setup(); !e.empty()) return e;
    const std::string s = test::unique_suffix();
    wgo_ns = std::make_unique<NetNamespace>("pelnira-tun-" + s + "-c");
    const std::string va = "pwa" + s, vb = "pwb" + s;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
        {"ip", "link", "set", va, "netns", wgo_ns->name()},
        {"ip", "link", "set", vb, "netns", t.relay().name()},
        {"ip", "-n", wgo_ns->name(), "addr", "add", std::string(kWgoOuter) + "/24", "dev", va},
        {"ip", "-n", t.relay().name(), "addr", "add", std::string(kRelayOuterForWgo) + "/24", "dev", vb},
        {"ip", "-n", wgo_ns->name(), "link", "set", va, "up"},
        {"ip", "-n", t.relay().name(), "link", "set", vb, "up"},
    };
    for (const auto& step : steps) {
      if (test::run(step).status != 0) return "setup step failed: " + step[0] + " " + step[1] + " " + step[2];
    }
    const auto our_priv = test::random_key(), wgo_priv = test::random_key();
    if (!t.configure_relay(test::public_of(our_priv)) || !t.add_relay_peer(test::public_of(wgo_priv), "10.99.0.3/32")) {
      return "relay configuration failed";
    }
    if (force_udp_buffers(t.relay_pid(), 8 << 20) == 0) return "the relay's socket buffers could not be raised";
    // The relay stands for a server elsewhere: the load of this machine is the clients' to bear.
    if (!raise_process(t.relay_pid())) return "the relay's priority could not be raised";
    if (auto failed = ours.start(t, our_priv); !failed.empty()) return failed;
    const std::string ifname = "pwc" + s;
    wgo = t.start_wireguard_go(*wgo_ns, ifname);
    if (!wgo || !t.configure(*wgo_ns, ifname, wgo_priv, std::nullopt, t.relay_public(), "10.99.0.0/24",
                             std::string(kRelayOuterForWgo) + ":51820", "10.99.0.3/24")) {
      return "wireguard-go client did not come up";
    }
    t.run_in(*wgo_ns, {"ip", "link", "set", ifname, "mtu", "1380"});  // the MTU our adapter gets
    return {};
  }

  RelayTopology t;
  std::unique_ptr<NetNamespace> wgo_ns;
  test::ClientTunnel ours;
  std::unique_ptr<test::Child> wgo;
};

}  // namespace pelnira::bench
