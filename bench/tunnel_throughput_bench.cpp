// TCP throughput through the tunnel (iperf3, 3 s upload) in two identical topologies: our
// session and adapter on a TUN device as the client, then wireguard-go as the client; both
// against wireguard-go as the relay. Needs root; skipped otherwise.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "test_support/client_tunnel.hpp"
#include "util/json.hpp"

using pelnira::test::RelayTopology;
namespace wgc = pelnira::wireguard::crypto;

namespace {

// Bits per second received by the server, or 0 when the run failed.
double iperf_upload(RelayTopology& t) {
  auto& server = t.spawn_in(t.relay(), {"iperf3", "-s", "-B", RelayTopology::kRelayInner});
  if (!server.started()) return 0;
  for (int i = 0; i < 50; ++i) {
    auto r = t.run_in(t.ours(), {"iperf3", "-c", RelayTopology::kRelayInner, "-t", "3", "-4", "-J"});
    if (r.status == 0) {
      auto j = pelnira::util::json::parse(r.output, nullptr, false);
      if (j.is_discarded()) return 0;
      return j["end"]["sum_received"]["bits_per_second"].get<double>();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A fresh topology whose relay knows the client key `priv`; null (and the benchmark skipped) on failure.
std::unique_ptr<RelayTopology> topology(benchmark::State& state, wgc::Key& priv) {
  auto t = std::make_unique<RelayTopology>();
  if (auto e = t->setup(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return nullptr;
  }
  wgc::Key pub;
  wgc::random_bytes(priv);
  wgc::x25519_public(pub.data(), priv.data());
  if (!t->configure_relay(pub)) {
    state.SkipWithError("relay configuration failed");
    return nullptr;
  }
  return t;
}

double ours(benchmark::State& state) {
  wgc::Key priv;
  auto t = topology(state, priv);
  if (!t) return 0;
  pelnira::test::ClientTunnel client;
  if (auto failed = client.start(*t, priv); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return 0;
  }
  const double bps = iperf_upload(*t);
  client.stop();
  state.counters["ours_drops_out"] = static_cast<double>(client.counters->chan_drops_out.load());
  return bps;
}

double wireguard_go(benchmark::State& state) {
  wgc::Key priv;
  auto t = topology(state, priv);
  if (!t) return 0;
  const std::string ifname = "pwc" + pelnira::test::unique_suffix();
  auto client = t->start_wireguard_go(t->ours(), ifname);
  if (!client || !t->configure(t->ours(), ifname, priv, std::nullopt, t->relay_public(), "10.99.0.0/24",
                               std::string("10.201.0.2:51820"), "10.99.0.1/24")) {
    state.SkipWithError("wireguard-go client did not come up");
    return 0;
  }
  t->run_in(t->ours(), {"ip", "link", "set", ifname, "mtu", "1380"});  // the MTU our adapter gets
  return iperf_upload(*t);
}

void BM_TunnelTcpThroughput(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN)");
    return;
  }
  double a = 0, b = 0;
  for (auto _ : state) {
    a = ours(state);
    b = wireguard_go(state);
  }
  state.counters["ours_Mbit_s"] = a / 1e6;
  state.counters["wireguard_go_Mbit_s"] = b / 1e6;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_TunnelTcpThroughput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
