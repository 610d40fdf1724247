#pragma once
// Our side of a RelayTopology: the Wintun adapter on a TUN device in "ours" (tools answered by
// the stand-ins on a machine state of its own) and the WireGuard session to the relay, handshaken
// and with its threads running, as the connect sequence brings them up.
#include <fstream>
#include <memory>
#include <string>

#include "platform/sim/machine_state.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "services/tunnel/wfp_callout/wintun_adapter.hpp"
#include "services/tunnel/wfp_callout/wireguard.hpp"
#include "test_support/relay_topology.hpp"

namespace pelnira::test {

struct ClientTunnel {
  using WintunAdapter = services::tunnel::wfp_callout::WintunAdapter;
  using WireGuardSession = services::tunnel::wfp_callout::WireGuardSession;
  using Packet = services::tunnel::wfp_callout::Packet;

  services::tunnel::wfp_callout::RunningFlag running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<services::tunnel::wfp_callout::TunnelCounters> counters =
      std::make_shared<services::tunnel::wfp_callout::TunnelCounters>();
  std::shared_ptr<services::tunnel::wfp_callout::QualitySlot> slot =
      std::make_shared<services::tunnel::wfp_callout::QualitySlot>();
  std::unique_ptr<WintunAdapter> adapter;
  std::unique_ptr<WireGuardSession> session;

  // Empty on success, otherwise the failing step's text.
  std::string start(RelayTopology& t, const wireguard::crypto::Key& priv) {
    const auto dll = t.dir() / "wintun.dll";  // the stand-in only needs the file to be there
    std::ofstream(dll) << "";
    auto [out_tx, out_rx] = util::bounded_channel<Packet>(256);
    auto [in_tx, in_rx] = util::bounded_channel<Packet>(256);
    // Named captures: clang 14 cannot capture structured bindings.
    return t.ours().in([&, &out_tx = out_tx, &out_rx = out_rx, &in_tx = in_tx, &in_rx = in_rx]() -> std::string {
      WintunAdapter::Options o;
      o.runner = std::make_shared<platform::sim::SimProcessRunner>(
          std::make_shared<platform::sim::MachineState>(t.dir() / "machine"),
          std::make_shared<platform::ChildProcessRunner>());
      auto a = WintunAdapter::start(dll.string(), {10, 99, 0, 1}, 24, {10, 201, 0, 2}, out_tx, in_rx, counters,
                                    running, o);
      if (!a.ok()) return a.error();
      adapter = std::move(*a);
      auto s = WireGuardSession::create(priv, t.relay_public(), std::nullopt,
                                        *services::net::SocketAddr::parse("10.201.0.2:51820"), 25,
                                        running, counters, slot);
      if (!s.ok()) return s.error();
      session = std::move(*s);
      if (auto h = session->handshake(); !h.ok()) return h.error();
      if (auto st = session->start_threads(std::move(out_rx), std::move(in_tx)); !st.ok()) return st.error();
      return {};
    });
  }

  void stop() {
    if (session) session->stop();
    if (adapter) adapter->stop();
  }
};

}  // namespace pelnira::test
