// Our tunnel beside wireguard-go's, in one run and against one relay (the topology of
// side_by_side.hpp). Prints, per figure, our value, wireguard-go's and the ratio: TCP both ways,
// UDP at 200 and 500 Mbit/s with loss, ping RTT average and p99 through each tunnel and over the
// bare veth, and client CPU seconds per GB of TCP carried. Each figure is taken from the two
// clients in turn, so both see the same load; the load average is printed with the table. The
// counters after the table say where packets were dropped.
// PELNIRA_BENCH_SECONDS sets each iperf3 run's length (default 5). Needs root; skipped otherwise.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <tuple>

#include "side_by_side.hpp"

using pelnira::test::NetNamespace;
using pelnira::test::RelayTopology;

namespace {

using pelnira::bench::iperf;
using pelnira::bench::process_cpu;

int seconds() { return pelnira::bench::env_count("PELNIRA_BENCH_SECONDS", 5); }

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
    pelnira::bench::SideBySide sbs;
    if (auto e = sbs.setup(); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    auto& t = sbs.t;
    auto& wgo_ns = *sbs.wgo_ns;
    auto& ours = sbs.ours;
    const pid_t wgo = sbs.wgo->pid();
    const std::string load_before = pelnira::bench::load_average();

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
      double c0 = pelnira::bench::tunnel_cpu();
      const auto a = iperf(t, t.ours(), relay_inner, seconds(), extra);
      ours_cpu += pelnira::bench::tunnel_cpu() - c0;
      ours_bytes += a.bytes;
      c0 = process_cpu(wgo);
      const auto b = iperf(t, wgo_ns, relay_inner, seconds(), extra);
      wgo_cpu += process_cpu(wgo) - c0;
      wgo_bytes += b.bytes;
      r.ours = a.bps / 1e6;
      r.wgo = b.bps / 1e6;
      r.bare = iperf(t, t.ours(), RelayTopology::kRelayOuter, seconds(), extra, "5202").bps / 1e6;
      rows.push_back(r);
    };
    tcp("TCP upload Mbit/s", {});
    tcp("TCP download Mbit/s", {"-R"});
    for (const char* rate : {"200M", "500M"}) {
      // -w gives the iperf3 server's socket in the relay's namespace room for a burst (its default
      // of 208 KiB dropped most of what was lost); the same for both clients.
      const std::vector<std::string> udp = {"-u", "-b", rate, "-l", "1300", "-w", "4M"};
      const auto a = iperf(t, t.ours(), relay_inner, seconds(), udp);
      const auto b = iperf(t, wgo_ns, relay_inner, seconds(), udp);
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
    std::printf("\nload average %s before, %s after\n", load_before.c_str(), pelnira::bench::load_average().c_str());
    print(rows, state);
  }
}
BENCHMARK(BM_TunnelSideBySide)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
