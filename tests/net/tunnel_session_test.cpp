// Our WireGuard session and Wintun adapter on a real TUN device, against wireguard-go as the
// relay in another namespace: handshake, ping and TCP both ways, and the relay's own counters.
#include <unistd.h>

#include <gtest/gtest.h>

#include "services/tunnel/wfp_callout/wireguard.hpp"
#include "test_support/client_tunnel.hpp"
#include "test_support/missing_part.hpp"

using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::services::net::SocketAddr;
using pelnira::test::RelayTopology;
using namespace std::chrono_literals;
namespace wgc = pelnira::wireguard::crypto;

namespace {

class TunnelSessionNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
    if (auto missing = pelnira::test::missing_tools({"wireguard-go"}); !missing.empty())
      PELNIRA_MISSING(missing + " is not installed");
    ASSERT_EQ(topo_.setup(), "");
    wgc::random_bytes(priv_);
    wgc::x25519_public(pub_.data(), priv_.data());
    running_->store(true);
  }

  std::unique_ptr<WireGuardSession> session_to(const std::string& endpoint, const wgc::Key& peer, std::string* error) {
    std::unique_ptr<WireGuardSession> s;
    *error = topo_.ours().in([&]() -> std::string {
      auto r = WireGuardSession::create(priv_, peer, std::nullopt, *SocketAddr::parse(endpoint), 25,
                                        running_, counters_, slot_);
      if (!r.ok()) return r.error();
      s = std::move(*r);
      return {};
    });
    return s;
  }

  RelayTopology topo_;
  wgc::Key priv_{}, pub_{};
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TunnelCounters> counters_ = std::make_shared<TunnelCounters>();
  std::shared_ptr<QualitySlot> slot_ = std::make_shared<QualitySlot>();
};

}  // namespace

TEST_F(TunnelSessionNet, HandshakePingAndTcpBothWaysThroughTheTunDevice) {
  ASSERT_TRUE(topo_.configure_relay(pub_));
  pelnira::test::ClientTunnel client;
  const std::string failed = client.start(topo_, priv_);
  ASSERT_EQ(failed, "");
  auto& session = client.session;
  EXPECT_EQ(client.adapter->alias(), "Pelnira Tunnel");

  // The device took the address, MTU and routes the tools were given.
  const auto link = topo_.run_in(topo_.ours(), {"ip", "-o", "addr", "show", "dev", "pelnira-tunnel"});
  EXPECT_NE(link.output.find("10.99.0.1/24"), std::string::npos) << link.output;
  EXPECT_NE(topo_.run_in(topo_.ours(), {"ip", "link", "show", "pelnira-tunnel"}).output.find("mtu 1380"), std::string::npos);
  // Its queue is sized for latency, 1000 packets, with TCP segments of at most 8 KB.
  const auto details = topo_.run_in(topo_.ours(), {"ip", "-d", "link", "show", "pelnira-tunnel"}).output;
  EXPECT_NE(details.find("qlen 1000"), std::string::npos) << details;
  EXPECT_NE(details.find("gso_max_size 8192 "), std::string::npos) << details;
  const auto routes = topo_.run_in(topo_.ours(), {"ip", "route"}).output;
  EXPECT_NE(routes.find("default dev pelnira-tunnel"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.201.0.2 via 10.201.0.2"), std::string::npos) << routes;

  EXPECT_EQ(topo_.run_in(topo_.ours(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.99.0.2"}).status, 0);
  EXPECT_EQ(topo_.run_in(topo_.relay(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.99.0.1"}).status, 0);
  // Nothing is lost at this rate, so both ends count the same bytes, handshake included.
  {
    auto st = session->protocol_stats();
    const auto view = topo_.relay_view_when(pub_, [&](const auto& v) {
      st = session->protocol_stats();
      return v.rx == st.tx_bytes && v.tx == st.rx_bytes;
    });
    ASSERT_TRUE(view.found);
    EXPECT_GT(view.latest_handshake, 0u);
    EXPECT_EQ(view.rx, st.tx_bytes);
    EXPECT_EQ(view.tx, st.rx_bytes);
  }

  auto& server = topo_.spawn_in(topo_.relay(), {"iperf3", "-s", "-B", "10.99.0.2"});
  ASSERT_TRUE(server.started());
  pelnira::test::CommandResult up, down;
  for (int i = 0; i < 50; ++i) {  // until the server listens
    up = topo_.run_in(topo_.ours(), {"iperf3", "-c", "10.99.0.2", "-n", "8M", "-4"});
    if (up.status == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(up.status, 0) << up.all;
  down = topo_.run_in(topo_.ours(), {"iperf3", "-c", "10.99.0.2", "-n", "8M", "-4", "-R"});
  EXPECT_EQ(down.status, 0) << down.all;

  client.stop();
  std::this_thread::sleep_for(100ms);  // anything still on the wire
  EXPECT_GT(client.counters->pkts_out.load(), 5000u);
  EXPECT_GT(client.counters->pkts_in.load(), 5000u);
  // At full rate a socket buffer may overflow on the way: a receiver never counts more than
  // its sender handed out.
  const auto st = session->protocol_stats();
  const auto view = topo_.relay_view_when(pub_, [&](const auto& v) { return v.tx >= st.rx_bytes; });
  EXPECT_LE(view.rx, st.tx_bytes);
  EXPECT_GE(view.tx, st.rx_bytes);
  EXPECT_GT(view.rx, 4'000'000u);  // the upload went through
  EXPECT_GT(view.tx, 8'000'000u);  // and the download
}

TEST_F(TunnelSessionNet, EndpointThatNeverAnswersTimesOutAfterFiveSeconds) {
  ASSERT_TRUE(topo_.configure_relay(pub_));
  wgc::Key stranger;
  wgc::random_bytes(stranger);  // the relay drops initiations meant for another key, silently
  std::string error;
  auto s = session_to("10.201.0.2:51820", stranger, &error);
  ASSERT_TRUE(s) << error;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = s->handshake();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WireGuard handshake timed out after 5s");
  EXPECT_EQ(r.error_kind(), pelnira::util::ErrorKind::Handshake);
  // At least the deadline on this machine's clock; that it is not longer is held on a clock of
  // the test's own (wireguard_session_link_test), where a busy machine cannot make it late.
  EXPECT_GE(took, 5s);
}

TEST_F(TunnelSessionNet, ClosedPortFailsAtOnce) {
  std::string error;
  auto s = session_to("10.201.0.2:51999", topo_.relay_public(), &error);
  ASSERT_TRUE(s) << error;
  auto r = s->handshake();
  ASSERT_FALSE(r.ok());
  // The refusal itself, not the deadline's text: it did not wait for the deadline.
  EXPECT_EQ(r.error(), "Socket recv error during handshake: Connection refused (os error 111)");
  EXPECT_EQ(r.error_kind(), pelnira::util::ErrorKind::Handshake);
}
