// TCP throughput through the tunnel (iperf3, 3 s upload) in two identical topologies: our
// session and adapter on a TUN device as the client, then wireguard-go as the client; both
// against wireguard-go as the relay. Needs root; skipped otherwise.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>

#include "platform/sim/machine_state.hpp"
#include "platform/sim/windows_tools.hpp"
#include "services/tunnel/wfp_callout/wintun_adapter.hpp"
#include "services/tunnel/wfp_callout/wireguard.hpp"
#include "test_support/relay_topology.hpp"
#include "util/json.hpp"

using namespace pelnira::services::tunnel::wfp_callout;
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

double ours(benchmark::State& state) {
  RelayTopology t;
  if (auto e = t.setup(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return 0;
  }
  wgc::Key priv, pub;
  wgc::random_bytes(priv);
  wgc::x25519_public(pub.data(), priv.data());
  if (!t.configure_relay(pub)) return 0;
  const auto dll = t.dir() / "wintun.dll";
  std::ofstream(dll) << "";
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto counters = std::make_shared<TunnelCounters>();
  auto slot = std::make_shared<QualitySlot>();
  auto [out_tx, out_rx] = pelnira::util::bounded_channel<Packet>(256);
  auto [in_tx, in_rx] = pelnira::util::bounded_channel<Packet>(256);
  std::unique_ptr<WintunAdapter> adapter;
  std::unique_ptr<WireGuardSession> session;
  const std::string failed = t.ours().in([&]() -> std::string {
    WintunAdapter::Options o;
    o.runner = std::make_shared<pelnira::platform::sim::SimProcessRunner>(
        std::make_shared<pelnira::platform::sim::MachineState>(t.dir() / "machine"),
        std::make_shared<pelnira::platform::ChildProcessRunner>());
    auto a = WintunAdapter::start(dll.string(), {10, 99, 0, 1}, 24, {10, 201, 0, 2}, out_tx, in_rx, counters, running, o);
    if (!a.ok()) return a.error();
    adapter = std::move(*a);
    auto s = WireGuardSession::create(priv, t.relay_public(), std::nullopt,
                                      *pelnira::services::net::SocketAddr::parse("10.201.0.2:51820"), {10, 99, 0, 1},
                                      25, running, counters, slot);
    if (!s.ok()) return s.error();
    session = std::move(*s);
    if (auto h = session->handshake(); !h.ok()) return h.error();
    if (auto st = session->start_threads(std::move(out_rx), std::move(in_tx)); !st.ok()) return st.error();
    return {};
  });
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return 0;
  }
  const double bps = iperf_upload(t);
  session->stop();
  adapter->stop();
  state.counters["ours_drops_out"] = static_cast<double>(counters->chan_drops_out.load());
  return bps;
}

double wireguard_go(benchmark::State& state) {
  RelayTopology t;
  if (auto e = t.setup(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return 0;
  }
  wgc::Key priv, pub;
  wgc::random_bytes(priv);
  wgc::x25519_public(pub.data(), priv.data());
  if (!t.configure_relay(pub)) return 0;
  const std::string ifname = "pwc" + pelnira::test::unique_suffix();
  auto client = t.start_wireguard_go(t.ours(), ifname);
  if (!client || !t.configure(t.ours(), ifname, priv, std::nullopt, t.relay_public(), "10.99.0.0/24",
                              std::string("10.201.0.2:51820"), "10.99.0.1/24")) {
    state.SkipWithError("wireguard-go client did not come up");
    return 0;
  }
  t.run_in(t.ours(), {"ip", "link", "set", ifname, "mtu", "1380"});
  return iperf_upload(t);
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
