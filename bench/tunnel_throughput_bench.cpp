// Our tunnel beside wireguard-go's, in one run and against one relay: three namespaces, "ours"
// (our session and adapter on a TUN device), "wgo" (a wireguard-go client) and the relay
// (wireguard-go), each client on its own veth to the relay. Prints, per figure, our value,
// wireguard-go's and the ratio: TCP both ways, UDP at 200 and 500 Mbit/s with loss, ping RTT
// average and p99 through each tunnel and over the bare veth, and client CPU seconds per GB of
// TCP carried. Each figure is taken from the two clients in turn, so both see the same load. The
// relay's side gets large socket buffers, so that it is not what limits either client; the
// counters after the table say where packets were dropped.
// PELNIRA_BENCH_SECONDS sets each iperf3 run's length (default 5). Needs root; skipped otherwise.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "test_support/client_tunnel.hpp"
#include "util/json.hpp"

using pelnira::test::CommandResult;
using pelnira::test::NetNamespace;
using pelnira::test::RelayTopology;
namespace wgc = pelnira::wireguard::crypto;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWgoOuter = "10.202.0.1";
constexpr const char* kRelayOuterForWgo = "10.202.0.2";

int seconds() {
  const char* v = std::getenv("PELNIRA_BENCH_SECONDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 5;
}

struct Iperf {
  double bps = 0;        // received by the far end
  double bytes = 0;      // carried
  double lost_pct = -1;  // UDP only
};

// One iperf3 run from `ns` to `server` (port 5201 unless given); retried while the server is
// not yet listening. This iperf3 exits 0 when it cannot connect and says so only in its JSON, so
// a report with an "error" is a failed try, not a result of nothing.
Iperf iperf(RelayTopology& t, NetNamespace& ns, const std::string& server, std::vector<std::string> extra,
            const std::string& port = "5201") {
  std::vector<std::string> argv = {"iperf3", "-c", server, "-p", port, "-t", std::to_string(seconds()), "-4", "-J"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string last_error;
  for (int i = 0; i < 50; ++i) {
    auto r = t.run_in(ns, argv);
    auto j = pelnira::util::json::parse(r.output, nullptr, false);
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
                                                                                 : r.output.substr(0, 200);
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "iperf3 %s from %s gave no result in 50 tries; the last: %s\n", server.c_str(),
               ns.name().c_str(), last_error.c_str());
  return {};
}

// The relay's UDP socket as `ss -m` sees it: what its receive buffer is, and how many datagrams
// it dropped for want of room. -1 when not found.
struct SocketMemory {
  double rcvbuf = -1, drops = -1;
};
SocketMemory relay_socket(RelayTopology& t) {
  const auto r = t.run_in(t.relay(), {"ss", "-Huamn", "-4", "sport", "=", ":" + std::to_string(RelayTopology::kRelayPort)});
  static const std::regex rb(R"(\brb([0-9]+))"), d(R"(\bd([0-9]+)\))");
  SocketMemory m;
  std::smatch g;
  if (std::regex_search(r.output, g, rb)) m.rcvbuf = std::stod(g[1]);
  if (std::regex_search(r.output, g, d)) m.drops = std::stod(g[1]);
  return m;
}

// Forces large buffers on the relay's UDP sockets. wireguard-go keeps the system's default
// (208 KiB here, as `ss -m` shows), which drops the bursts of either client; the per-namespace
// defaults cannot be raised from inside a namespace on this kernel, and the host's must not be
// touched. So each socket gets its own: a duplicate of it is taken with pidfd_getfd and set with
// SO_RCVBUFFORCE and SO_SNDBUFFORCE. Returns how many sockets were set.
int force_relay_buffers(pid_t pid, int bytes) {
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

struct Rtt {
  double avg_ms = 0, p99_ms = 0;
};

// Round-trip times of 300 pings 10 ms apart, in ms.
std::vector<double> ping_times(RelayTopology& t, NetNamespace& ns, const std::string& target) {
  auto r = t.run_in(ns, {"ping", "-c", "300", "-i", "0.01", "-W", "1", "-s", "56", target});
  std::vector<double> times;
  static const std::regex re("time=([0-9.]+) ms");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), re), end; it != end; ++it) {
    times.push_back(std::stod((*it)[1]));
  }
  return times;
}

Rtt summarize(std::vector<double> times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  Rtt out;
  for (double v : times) out.avg_ms += v;
  out.avg_ms /= static_cast<double>(times.size());
  out.p99_ms = times[std::min(times.size() - 1, static_cast<size_t>(static_cast<double>(times.size()) * 0.99))];
  return out;
}

// User plus system CPU seconds so far: of this process (our tunnel's threads run here) or of
// another one.
double own_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double process_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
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

struct Row {
  std::string name;
  double ours = 0, wgo = 0, bare = -1;
  bool higher_is_better = true;
};

void print(const std::vector<Row>& rows, benchmark::State& state) {
  std::printf("\n%-26s %12s %12s %8s %12s\n", "figure", "ours", "wireguard-go", "ratio", "bare veth");
  for (const auto& r : rows) {
    const double ratio = r.wgo > 0 ? r.ours / r.wgo : 0;
    char bare[32] = "";
    if (r.bare >= 0) std::snprintf(bare, sizeof bare, "%12.2f", r.bare);
    std::printf("%-26s %12.2f %12.2f %8.2f %12s\n", r.name.c_str(), r.ours, r.wgo, ratio, bare);
    state.counters[r.name + " ratio"] = ratio;
  }
  std::printf("(ratio = ours / wireguard-go; for loss, RTT and CPU lower is better)\n\n");
  std::fflush(stdout);
}

void BM_TunnelSideBySide(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN)");
    return;
  }
  for (auto _ : state) {
    RelayTopology t;
    if (auto e = t.setup(); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    // The second client's namespace, on its own veth to the relay.
    const std::string s = pelnira::test::unique_suffix();
    NetNamespace wgo_ns("pelnira-tun-" + s + "-c");
    const std::string va = "pwa" + s, vb = "pwb" + s;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
        {"ip", "link", "set", va, "netns", wgo_ns.name()},
        {"ip", "link", "set", vb, "netns", t.relay().name()},
        {"ip", "-n", wgo_ns.name(), "addr", "add", std::string(kWgoOuter) + "/24", "dev", va},
        {"ip", "-n", t.relay().name(), "addr", "add", std::string(kRelayOuterForWgo) + "/24", "dev", vb},
        {"ip", "-n", wgo_ns.name(), "link", "set", va, "up"},
        {"ip", "-n", t.relay().name(), "link", "set", vb, "up"},
    };
    for (const auto& step : steps) {
      if (pelnira::test::run(step).status != 0) {
        state.SkipWithError(("setup step failed: " + step[0] + " " + step[1] + " " + step[2]).c_str());
        return;
      }
    }

    wgc::Key our_priv, our_pub, wgo_priv, wgo_pub;
    wgc::random_bytes(our_priv);
    wgc::x25519_public(our_pub.data(), our_priv.data());
    wgc::random_bytes(wgo_priv);
    wgc::x25519_public(wgo_pub.data(), wgo_priv.data());
    if (!t.configure_relay(our_pub) || !t.add_relay_peer(wgo_pub, "10.99.0.3/32")) {
      state.SkipWithError("relay configuration failed");
      return;
    }
    if (force_relay_buffers(t.relay_pid(), 8 << 20) == 0) {
      state.SkipWithError("the relay's socket buffers could not be raised");
      return;
    }
    pelnira::test::ClientTunnel ours;
    if (auto failed = ours.start(t, our_priv); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    const std::string ifname = "pwc" + s;
    auto wgo = t.start_wireguard_go(wgo_ns, ifname);
    if (!wgo || !t.configure(wgo_ns, ifname, wgo_priv, std::nullopt, t.relay_public(), "10.99.0.0/24",
                             std::string(kRelayOuterForWgo) + ":51820", "10.99.0.3/24")) {
      state.SkipWithError("wireguard-go client did not come up");
      return;
    }
    t.run_in(wgo_ns, {"ip", "link", "set", ifname, "mtu", "1380"});  // the MTU our adapter gets

    auto& inner = t.spawn_in(t.relay(), {"iperf3", "-s", "-B", RelayTopology::kRelayInner});
    auto& outer = t.spawn_in(t.relay(), {"iperf3", "-s", "-p", "5202"});
    if (!inner.started() || !outer.started() || !t.listening(t.relay(), "5201") || !t.listening(t.relay(), "5202")) {
      state.SkipWithError("iperf3 server did not start");
      return;
    }
    const std::string relay_inner = RelayTopology::kRelayInner;
    const std::string relay_outer = RelayTopology::kRelayOuter;
    std::vector<Row> rows;
    double ours_cpu = 0, wgo_cpu = 0, ours_bytes = 0, wgo_bytes = 0;
    auto tcp = [&](const std::string& name, std::vector<std::string> extra) {
      Row r{name};
      double c0 = own_cpu();
      const auto a = iperf(t, t.ours(), relay_inner, extra);
      ours_cpu += own_cpu() - c0;
      ours_bytes += a.bytes;
      c0 = process_cpu(wgo->pid());
      const auto b = iperf(t, wgo_ns, relay_inner, extra);
      wgo_cpu += process_cpu(wgo->pid()) - c0;
      wgo_bytes += b.bytes;
      r.ours = a.bps / 1e6;
      r.wgo = b.bps / 1e6;
      r.bare = iperf(t, t.ours(), RelayTopology::kRelayOuter, extra, "5202").bps / 1e6;
      rows.push_back(r);
    };
    tcp("TCP upload Mbit/s", {});
    tcp("TCP download Mbit/s", {"-R"});
    for (const char* rate : {"200M", "500M"}) {
      // -w gives the iperf3 server's socket in the relay's namespace room for a burst (its default
      // of 208 KiB dropped most of what was lost); the same for both clients.
      const std::vector<std::string> udp = {"-u", "-b", rate, "-l", "1300", "-w", "4M"};
      const auto a = iperf(t, t.ours(), relay_inner, udp);
      const auto b = iperf(t, wgo_ns, relay_inner, udp);
      rows.push_back({std::string("UDP ") + rate + " Mbit/s", a.bps / 1e6, b.bps / 1e6});
      rows.push_back({std::string("UDP ") + rate + " loss %", a.lost_pct, b.lost_pct, -1, false});
    }
    // A few rounds taken in turn and pooled: a single run of pings per path swung by half a
    // millisecond from one bench run to the next with whatever the machine did meanwhile.
    constexpr int kPingRounds = 4;
    std::vector<double> bare_times, ours_times, wgo_times;
    for (int round = 0; round < kPingRounds; ++round) {
      for (auto [times, ns, target] : {std::tuple{&bare_times, &t.ours(), &relay_outer},
                                       std::tuple{&ours_times, &t.ours(), &relay_inner},
                                       std::tuple{&wgo_times, &wgo_ns, &relay_inner}}) {
        const auto got = ping_times(t, *ns, *target);
        times->insert(times->end(), got.begin(), got.end());
      }
    }
    const auto bare = summarize(bare_times), pa = summarize(ours_times), pb = summarize(wgo_times);
    rows.push_back({"ping avg ms", pa.avg_ms, pb.avg_ms, bare.avg_ms, false});
    rows.push_back({"ping p99 ms", pa.p99_ms, pb.p99_ms, bare.p99_ms, false});
    rows.push_back({"ping avg added ms", pa.avg_ms - bare.avg_ms, pb.avg_ms - bare.avg_ms, -1, false});
    rows.push_back({"ping p99 added ms", pa.p99_ms - bare.p99_ms, pb.p99_ms - bare.p99_ms, -1, false});
    rows.push_back({"client CPU s/GB", ours_bytes > 0 ? ours_cpu / (ours_bytes / 1e9) : 0,
                    wgo_bytes > 0 ? wgo_cpu / (wgo_bytes / 1e9) : 0, -1, false});
    const auto relay_memory = relay_socket(t);
    // What our TUN device could not queue for the adapter's reader.
    double tun_tx_dropped = -1;
    const auto link = pelnira::util::json::parse(
        t.run_in(t.ours(), {"ip", "-j", "-s", "link", "show", "dev", "pelnira-tunnel"}).output, nullptr, false);
    if (link.is_array() && !link.empty() && link[0].contains("stats64")) {
      tun_tx_dropped = link[0]["stats64"]["tx"].value("dropped", -1.0);
    }
    ours.stop();
    state.counters["ours_send_errs"] = static_cast<double>(ours.counters->send_errs.load());
    state.counters["ours_tun_tx_dropped"] = tun_tx_dropped;
    state.counters["relay_rcvbuf"] = relay_memory.rcvbuf;
    state.counters["relay_socket_drops"] = relay_memory.drops;
    state.counters["ours_chan_drops_out"] = static_cast<double>(ours.counters->chan_drops_out.load());
    state.counters["ours_chan_drops_in"] = static_cast<double>(ours.counters->chan_drops_in.load());
    print(rows, state);
  }
}
BENCHMARK(BM_TunnelSideBySide)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
