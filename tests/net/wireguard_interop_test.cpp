// Our WireGuard peer against Debian's wireguard-go, configured with wg, across a veth pair
// between two fresh network namespaces. Our side is a plain UDP socket; the test itself plays
// the inner host, answering and sending ICMP echoes through the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "test_support/missing_part.hpp"
#include "test_support/packets.hpp"
#include "test_support/relay_topology.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/handshake.hpp"
#include "wireguard/tunnel.hpp"

namespace wg = pelnira::wireguard;
using pelnira::test::Child;
using pelnira::test::RelayTopology;
using pelnira::test::run;
using namespace std::chrono_literals;

namespace {

constexpr pelnira::test::Ipv4Bytes kOurInner = {10, 99, 0, 1};
constexpr pelnira::test::Ipv4Bytes kRelayInner = {10, 99, 0, 2};

// Each test gets a fresh topology, a new random key pair, and a UDP socket bound in our namespace
// and connected to the relay's outer address.
class WireguardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
    // When wireguard-go or wg is not installed, the test is reported through PELNIRA_MISSING
    // instead of failing.
    if (auto missing = pelnira::test::missing_tools({"wireguard-go", "wg"}); !missing.empty())
      PELNIRA_MISSING(missing + " not installed");
    // setup returns an empty string on success, otherwise the error text.
    ASSERT_EQ(topo_.setup(), "");
    wg::crypto::random_bytes(our_priv_);
    // Our public key is derived from the random private key with X25519.
    wg::crypto::x25519_public(our_pub_.data(), our_priv_.data());

    // Our UDP socket lives in our namespace.
    sock_ = topo_.ours().in([] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, RelayTopology::kOurOuter, &a.sin_addr);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
      return fd + 1;  // 0 means the namespace could not be entered
    }) - 1;
    // Three cases all leave sock_ at -1: a failed socket or bind returns 0, and so does a
    // namespace that cannot be entered. A good descriptor, such as 7, returns as 8 and becomes 7
    // again.
    ASSERT_GE(sock_, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &len);
    // Binding without a port lets the kernel pick one. The relay needs that port as our endpoint
    // when it initiates.
    our_port_ = ntohs(local.sin_port);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(RelayTopology::kRelayPort);
    inet_pton(AF_INET, RelayTopology::kRelayOuter, &relay.sin_addr);
    // Connecting lets plain send and recv reach only the relay, and makes the socket take
    // datagrams from the relay alone.
    ASSERT_EQ(connect(sock_, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
    // A 100 ms receive timeout makes each pump_once return, so the loops can check their
    // deadlines.
    timeval tv{0, 100'000};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void TearDown() override {
    if (sock_ >= 0) close(sock_);
  }

  // Configures the relay's interface; with_endpoint lets the relay initiate towards us.
  void configure_relay(bool with_endpoint, const std::optional<wg::Key>& psk = std::nullopt) {
    std::optional<std::string> endpoint;
    // The endpoint is given as "address:port", e.g. our outer address followed by ":" and
    // our_port_.
    if (with_endpoint) endpoint = std::string(RelayTopology::kOurOuter) + ":" + std::to_string(our_port_);
    ASSERT_TRUE(topo_.configure_relay(our_pub_, endpoint, psk));
  }

  std::unique_ptr<wg::Tunnel> make_tunnel(const std::optional<wg::Key>& psk = std::nullopt) {
    auto t = wg::Tunnel::create(our_priv_, topo_.relay_public(), psk, std::nullopt, 0);
    EXPECT_TRUE(t.ok());
    return std::move(t.value());
  }

  void send(const wg::TunnResult& r) {
    // Passes only if the whole datagram went out in one send.
    ASSERT_EQ(::send(sock_, r.data.data(), r.data.size(), 0), static_cast<ssize_t>(r.data.size()));
  }

  // Receives one datagram and handles it as the session's receive thread does: replies are
  // sent, the queue is flushed after them, and inner packets go to on_packet.
  template <typename F>
  void pump_once(wg::Tunnel& t, F&& on_packet) {
    // On a timeout recv returns a negative count, and the call does nothing.
    const ssize_t n = recv(sock_, in_.data(), in_.size(), 0);
    if (n < 0) return;
    auto r = t.decapsulate(std::nullopt, std::span<const uint8_t>(in_.data(), static_cast<size_t>(n)), out_);
    if (r.kind == wg::ResultKind::write_to_network) {
      send(r);
      // After a reply goes out, decapsulating an empty input drains the queued packets. This is
      // how the echo request queued behind the handshake initiation gets sent once the response
      // arrives.
      for (auto f = t.decapsulate(std::nullopt, {}, out_); f.kind == wg::ResultKind::write_to_network;
           f = t.decapsulate(std::nullopt, {}, out_)) {
        send(f);
      }
    } else if (r.kind == wg::ResultKind::write_to_tunnel_v4) {
      on_packet(std::vector<uint8_t>(r.data.begin(), r.data.end()));
    } else if (r.kind == wg::ResultKind::error) {
      // An error fails the test but does not stop the loop.
      ADD_FAILURE() << "decapsulate: " << r.error_name();
    }
  }

  RelayTopology topo_;
  wg::Key our_priv_{}, our_pub_{};
  int sock_ = -1;
  uint16_t our_port_ = 0;
  // Both buffers hold 65535 bytes, which fits any UDP datagram.
  std::vector<uint8_t> in_ = std::vector<uint8_t>(65535), out_ = std::vector<uint8_t>(65535);
};

bool is_echo(const std::vector<uint8_t>& p, uint8_t type, const pelnira::test::Ipv4Bytes& src) {
  // This assumes a 20-byte IPv4 header. Byte 9 = 1 means ICMP, byte 20 is the ICMP type and bytes
  // 12–15 are the source address; 28 bytes are the IP and ICMP headers together.
  return p.size() >= 28 && p[9] == 1 && p[20] == type && std::equal(src.begin(), src.end(), p.begin() + 12);
}

}  // namespace

TEST_F(WireguardInterop, OurSideInitiatesAndPingsTheRelay) {
  configure_relay(false);
  auto t = make_tunnel();
  const std::vector<uint8_t> payload(56, 0x5a);
  int replies = 0;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    // Type 8 is an echo request, here with id 0x77 and the loop's sequence number.
    auto r = t->encapsulate(pelnira::test::icmp_echo(8, kOurInner, kRelayInner, 0x77, seq, payload), out_);
    ASSERT_EQ(r.kind, wg::ResultKind::write_to_network) << r.error_name();
    // The first packet waits in the queue behind the handshake initiation.
    if (seq == 1) {
      EXPECT_EQ(r.data.size(), wg::handshake::kInitiationLen);
    }
    send(r);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int before = replies;
    while (replies == before && std::chrono::steady_clock::now() < deadline) {
      pump_once(*t, [&](std::vector<uint8_t> p) {
        // p[27] is the low byte of the sequence number, which is enough since seq stays at 3 or
        // below. The 56-byte payload must come back unchanged after the 28 header bytes.
        if (is_echo(p, 0, kRelayInner) && p[27] == seq && std::equal(payload.begin(), payload.end(), p.begin() + 28)) {
          ++replies;
        }
      });
    }
    // Exactly one reply must be counted for each request sent.
    ASSERT_EQ(replies, seq) << "no echo reply for " << seq;
  }
  const auto st = t->stats();
  EXPECT_TRUE(st.time_since_last_handshake.has_value());
  EXPECT_TRUE(st.estimated_rtt_ms.has_value());
  EXPECT_EQ(st.estimated_loss, 0.0f);

  // Both ends count whole UDP payloads, handshake messages included, so the figures agree.
  const auto view =
      topo_.relay_view_when(our_pub_, [&](const auto& v) { return v.rx == st.tx_bytes && v.tx == st.rx_bytes; });
  ASSERT_TRUE(view.found);
  EXPECT_GT(view.latest_handshake, 0u);
  EXPECT_GT(view.rx, 0u);
  EXPECT_GT(view.tx, 0u);
  EXPECT_EQ(view.rx, st.tx_bytes);
  EXPECT_EQ(view.tx, st.rx_bytes);
}

TEST_F(WireguardInterop, RelayInitiatesWithPresharedKeyAndOurSideAnswers) {
  wg::Key psk;
  wg::crypto::random_bytes(psk);
  // Giving the relay our endpoint lets it start the handshake itself, with the shared preshared
  // key.
  configure_relay(true, psk);
  auto t = make_tunnel(psk);
  // The relay namespace sends three pings to our inner address, 0.2 s apart, each waiting up to 3
  // s.
  Child ping({"ip", "netns", "exec", topo_.relay().name(), "ping", "-c", "3", "-i", "0.2", "-W", "3", "10.99.0.1"});
  ASSERT_TRUE(ping.started());
  int requests = 0, code = -1;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!ping.finished(&code) && std::chrono::steady_clock::now() < deadline) {
    pump_once(*t, [&](std::vector<uint8_t> p) {
      if (!is_echo(p, 8, kRelayInner)) return;
      ++requests;
      std::vector<uint8_t> payload(p.begin() + 28, p.end());
      // The id and sequence are read big-endian from ICMP bytes 24–27. They go back unchanged with
      // the same payload, so ping counts each reply.
      const uint16_t id = uint16_t(p[24] << 8 | p[25]), seq = uint16_t(p[26] << 8 | p[27]);
      auto r = t->encapsulate(pelnira::test::icmp_echo(0, kOurInner, kRelayInner, id, seq, payload), out_);
      ASSERT_EQ(r.kind, wg::ResultKind::write_to_network) << r.error_name();
      EXPECT_NE(r.data.size(), wg::handshake::kInitiationLen);  // the relay's session is ours to send on, no handshake of our own
      send(r);
    });
  }
  // code stays -1 if ping did not finish within the 15 s deadline.
  EXPECT_EQ(code, 0) << "ping from the relay did not get its replies";
  EXPECT_EQ(requests, 3);
  // One more receive takes in anything still in flight before the counters are compared.
  pump_once(*t, [](std::vector<uint8_t>) {});  // anything still in flight
  const auto st = t->stats();
  EXPECT_TRUE(st.time_since_last_handshake.has_value());
  EXPECT_TRUE(st.estimated_rtt_ms.has_value());

  const auto view =
      topo_.relay_view_when(our_pub_, [&](const auto& v) { return v.rx == st.tx_bytes && v.tx == st.rx_bytes; });
  ASSERT_TRUE(view.found);
  EXPECT_GT(view.latest_handshake, 0u);
  EXPECT_GT(view.rx, 0u);
  // As in the first test, both ends count whole UDP payloads, so sent and received totals must
  // mirror each other.
  EXPECT_EQ(view.rx, st.tx_bytes);
  EXPECT_EQ(view.tx, st.rx_bytes);
}
