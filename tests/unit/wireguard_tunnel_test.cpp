// Two of our peers talking in memory: handshake, transport both ways, rekeying and timers driven
// by an injected clock, replay refusal, cookie replies under load, and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "test_support/packets.hpp"
#include "test_support/wg_keys.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/handshake.hpp"
#include "wireguard/replay.hpp"
#include "wireguard/tunnel.hpp"

namespace wg = pelnira::wireguard;
namespace hs = pelnira::wireguard::handshake;
using namespace std::chrono_literals;

namespace pelnira::wireguard {
// A failed comparison names the error.
static void PrintTo(Error e, std::ostream* os) { *os << error_name(e); }
}  // namespace pelnira::wireguard

using pelnira::test::public_of;
using pelnira::test::random_key;
using wg::ResultKind;

namespace {

std::vector<uint8_t> tunnel_packet(size_t payload, uint8_t fill, uint8_t src_last = 1) {
  return pelnira::test::ipv4_packet(payload, fill, {10, 0, 0, src_last}, {10, 0, 0, 99});
}
using pelnira::test::ipv6_packet;

using Datagram = std::vector<uint8_t>;


struct TunnelPeer {
  std::unique_ptr<wg::Tunnel> tunnel;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);

  // The outcome of one call, with its bytes copied out of the working buffer.
  struct Out {
    ResultKind kind;
    wg::Error error;
    Datagram data;
  };
  static Out copy(const wg::TunnResult& r) { return {r.kind, r.error, Datagram(r.data.begin(), r.data.end())}; }
  Out encap(const std::vector<uint8_t>& p) { return copy(tunnel->encapsulate(p, buf)); }
  Out decap(const Datagram& d) { return copy(tunnel->decapsulate(std::nullopt, d, buf)); }
  Out timers() { return copy(tunnel->update_timers(buf)); }
};

class WireguardPair : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(std::shared_ptr<wg::RateLimiter> responder_limiter = nullptr, std::optional<uint16_t> keepalive = {},
            std::optional<wg::Key> psk = {}) {
    clock = std::make_shared<pelnira::util::ManualClock>();
    a_priv = random_key();
    b_priv = random_key();
    wg::Options oa;
    oa.clock = clock;
    wg::Options ob;
    ob.clock = clock;
    ob.rate_limiter = std::move(responder_limiter);
    auto ta = wg::Tunnel::create(a_priv, public_of(b_priv), psk, keepalive, 1, oa);
    auto tb = wg::Tunnel::create(b_priv, public_of(a_priv), psk, std::nullopt, 2, ob);
    ASSERT_TRUE(ta.ok() && tb.ok());
    a.tunnel = std::move(ta.value());
    b.tunnel = std::move(tb.value());
  }

  // A initiates with an empty packet; returns after B has seen A's confirming keepalive.
  void handshake() {
    auto init = a.encap({});
    ASSERT_EQ(init.kind, ResultKind::write_to_network);
    ASSERT_EQ(init.data.size(), hs::kInitiationLen);
    auto resp = b.decap(init.data);
    ASSERT_EQ(resp.kind, ResultKind::write_to_network);
    ASSERT_EQ(resp.data.size(), hs::kResponseLen);
    auto ka = a.decap(resp.data);
    ASSERT_EQ(ka.kind, ResultKind::write_to_network);
    ASSERT_EQ(ka.data.size(), hs::kTransportMinLen);
    ASSERT_EQ(b.decap(ka.data).kind, ResultKind::done);
  }

  std::shared_ptr<pelnira::util::ManualClock> clock;
  wg::Key a_priv{}, b_priv{};
  TunnelPeer a, b;
};

}  // namespace

TEST_F(WireguardPair, HandshakeQueuesFirstPacketAndCarriesTrafficBothWays) {
  const auto p1 = tunnel_packet(100, 0xa1), p2 = tunnel_packet(3, 0xa2);
  auto init = a.encap(p1);
  ASSERT_EQ(init.kind, ResultKind::write_to_network);
  EXPECT_EQ(init.data.size(), hs::kInitiationLen);
  // While the handshake is in flight a second packet is queued too, and nothing is sent.
  EXPECT_EQ(a.encap(p2).kind, ResultKind::done);

  clock->advance(7ms);
  auto resp = b.decap(init.data);
  ASSERT_EQ(resp.kind, ResultKind::write_to_network);
  // The responder must not send before the initiator used the session: its packet waits.
  const auto r1 = tunnel_packet(10, 0xb1);
  auto held = b.encap(r1);
  EXPECT_EQ(held.kind, ResultKind::done);

  clock->advance(7ms);
  auto keepalive = a.decap(resp.data);
  ASSERT_EQ(keepalive.kind, ResultKind::write_to_network);
  EXPECT_EQ(keepalive.data.size(), hs::kTransportMinLen);
  // The queued packets come out one at a time on empty decapsulations, then done.
  auto q1 = a.decap({});
  auto q2 = a.decap({});
  ASSERT_EQ(q1.kind, ResultKind::write_to_network);
  ASSERT_EQ(q2.kind, ResultKind::write_to_network);
  EXPECT_EQ(a.decap({}).kind, ResultKind::done);
  EXPECT_EQ(a.tunnel->stats().estimated_rtt_ms, 14u);

  EXPECT_EQ(b.decap(keepalive.data).kind, ResultKind::done);
  auto got1 = b.decap(q1.data);
  ASSERT_EQ(got1.kind, ResultKind::write_to_tunnel_v4);
  EXPECT_EQ(got1.data, p1);
  auto got2 = b.decap(q2.data);
  ASSERT_EQ(got2.kind, ResultKind::write_to_tunnel_v4);
  EXPECT_EQ(got2.data, p2);

  // Now confirmed, the responder's queued packet goes out with its timers.
  auto flushed = b.timers();
  ASSERT_EQ(flushed.kind, ResultKind::write_to_network);
  auto back = a.decap(flushed.data);
  ASSERT_EQ(back.kind, ResultKind::write_to_tunnel_v4);
  EXPECT_EQ(back.data, r1);

  const auto v6 = ipv6_packet(200);
  auto out6 = b.encap(v6);
  ASSERT_EQ(out6.kind, ResultKind::write_to_network);
  EXPECT_EQ(out6.data.size() % 16, 0u);  // padded
  auto in6 = a.decap(out6.data);
  ASSERT_EQ(in6.kind, ResultKind::write_to_tunnel_v6);
  EXPECT_EQ(in6.data, v6);

  const auto sa = a.tunnel->stats(), sb = b.tunnel->stats();
  EXPECT_EQ(sa.tx_bytes, sb.rx_bytes);
  EXPECT_EQ(sb.tx_bytes, sa.rx_bytes);
  EXPECT_EQ(sa.tx_bytes, hs::kInitiationLen + hs::kTransportMinLen + q1.data.size() + q2.data.size());
  ASSERT_TRUE(sa.time_since_last_handshake.has_value());
  EXPECT_EQ(*sa.time_since_last_handshake, 0ns);
  EXPECT_EQ(sa.estimated_loss, 0.0f);
}

TEST_F(WireguardPair, PresharedKeyMustMatch) {
  wg::Key psk;
  psk.fill(7);
  make(nullptr, std::nullopt, psk);
  handshake();
  auto d = a.encap(tunnel_packet(5, 1));
  EXPECT_EQ(b.decap(d.data).kind, ResultKind::write_to_tunnel_v4);

  // One side without the key: the response does not authenticate.
  wg::Options o;
  o.clock = clock;
  a.tunnel = std::move(wg::Tunnel::create(a_priv, public_of(b_priv), psk, std::nullopt, 1, o).value());
  b.tunnel = std::move(wg::Tunnel::create(b_priv, public_of(a_priv), std::nullopt, std::nullopt, 2, o).value());
  auto resp = b.decap(a.encap({}).data);
  ASSERT_EQ(resp.kind, ResultKind::write_to_network);
  auto r = a.decap(resp.data);
  ASSERT_EQ(r.kind, ResultKind::error);
  EXPECT_EQ(r.error, wg::Error::invalid_aead_tag);
}

TEST_F(WireguardPair, ReplayedDatagramsAreRefused) {
  handshake();
  auto d = a.encap(tunnel_packet(40, 3));
  ASSERT_EQ(b.decap(d.data).kind, ResultKind::write_to_tunnel_v4);
  auto again = b.decap(d.data);
  ASSERT_EQ(again.kind, ResultKind::error);
  EXPECT_EQ(again.error, wg::Error::duplicate_counter);

  // A replayed initiation is refused by its timestamp.
  clock->advance(130s);
  ASSERT_EQ(a.encap(tunnel_packet(1, 1)).kind, ResultKind::write_to_network);
  auto rekey = a.timers();
  ASSERT_EQ(rekey.data.size(), hs::kInitiationLen);
  ASSERT_EQ(b.decap(rekey.data).kind, ResultKind::write_to_network);
  auto replay = b.decap(rekey.data);
  ASSERT_EQ(replay.kind, ResultKind::error);
  EXPECT_EQ(replay.error, wg::Error::wrong_tai64n_timestamp);
}

TEST_F(WireguardPair, OutOfOrderWithinWindowIsAcceptedAndLossIsEstimated) {
  handshake();
  std::vector<Datagram> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(a.encap(tunnel_packet(8, static_cast<uint8_t>(i))).data);
  // Counters: 0 was the keepalive; these carry 1..10. Deliver 10, then 1..7 backwards; 8, 9 lost.
  ASSERT_EQ(b.decap(sent[9]).kind, ResultKind::write_to_tunnel_v4);
  for (int i = 6; i >= 0; --i) ASSERT_EQ(b.decap(sent[i]).kind, ResultKind::write_to_tunnel_v4) << i;
  EXPECT_FLOAT_EQ(b.tunnel->stats().estimated_loss, 2.0f / 11.0f);
}

TEST(WireguardReplayWindow, SlidesAndForgets) {
  wg::ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(5000));
  EXPECT_EQ(w.check(5000 - wg::ReplayWindow::kSize), wg::ReplayWindow::Verdict::out_of_window);
  EXPECT_TRUE(w.accept(5000 - wg::ReplayWindow::kSize + 1));
  EXPECT_EQ(w.check(4999), wg::ReplayWindow::Verdict::fresh);
  EXPECT_TRUE(w.accept(4999));
  EXPECT_EQ(w.check(4999), wg::ReplayWindow::Verdict::duplicate);
  // A jump of more than the whole bitmap clears it without touching the new counter's neighbours.
  EXPECT_TRUE(w.accept(1'000'000));
  EXPECT_TRUE(w.accept(999'999));
  EXPECT_EQ(w.check(wg::kRejectAfterMessages), wg::ReplayWindow::Verdict::out_of_window);
}

TEST_F(WireguardPair, RekeysAfterRekeyTimeAndKeepsOldSessionReadable) {
  handshake();
  clock->advance(wg::Tunnel::kRekeyAfterTime + 1s);
  // Data still flows on the old session, and the send asks the timers for a new handshake.
  auto old_data = a.encap(tunnel_packet(10, 1));
  ASSERT_EQ(old_data.data.size(), hs::kTransportMinLen + 32);  // 30 bytes padded to 32
  auto init = a.timers();
  ASSERT_EQ(init.kind, ResultKind::write_to_network);
  ASSERT_EQ(init.data.size(), hs::kInitiationLen);
  auto resp = b.decap(init.data);
  ASSERT_EQ(resp.kind, ResultKind::write_to_network);
  auto ka = a.decap(resp.data);
  ASSERT_EQ(ka.kind, ResultKind::write_to_network);
  EXPECT_EQ(*a.tunnel->stats().time_since_last_handshake, 0ns);

  auto new_data = a.encap(tunnel_packet(10, 2));
  // Different receiver index: the new session.
  EXPECT_NE(std::memcmp(&new_data.data[4], &old_data.data[4], 4), 0);
  EXPECT_EQ(b.decap(ka.data).kind, ResultKind::done);
  EXPECT_EQ(b.decap(new_data.data).kind, ResultKind::write_to_tunnel_v4);
  // The datagram sent on the previous session still decrypts.
  EXPECT_EQ(b.decap(old_data.data).kind, ResultKind::write_to_tunnel_v4);
  // No further rekey is asked for.
  EXPECT_EQ(a.timers().kind, ResultKind::done);

  // A session past REJECT_AFTER_TIME is not used: sending starts a handshake instead.
  clock->advance(wg::Tunnel::kRejectAfterTime);
  auto fresh = a.encap(tunnel_packet(10, 3));
  EXPECT_EQ(fresh.data.size(), hs::kInitiationLen);
}

TEST_F(WireguardPair, ResponderReceivingOnOldSessionTriggersInitiatorRekey) {
  handshake();
  clock->advance(wg::Tunnel::kRejectAfterTime - wg::Tunnel::kKeepaliveTimeout - wg::Tunnel::kRekeyTimeout);
  // Only B sends: A, the initiator, notices the age on receipt.
  auto d = b.encap(tunnel_packet(4, 4));
  ASSERT_EQ(a.decap(d.data).kind, ResultKind::write_to_tunnel_v4);
  EXPECT_EQ(a.timers().data.size(), hs::kInitiationLen);
}

TEST_F(WireguardPair, RetriesEveryRekeyTimeoutAndGivesUpAfterAttemptTime) {
  auto first = a.encap(tunnel_packet(10, 1));
  ASSERT_EQ(first.data.size(), hs::kInitiationLen);
  EXPECT_EQ(a.timers().kind, ResultKind::done);
  clock->advance(wg::Tunnel::kRekeyTimeout - 1ms);
  EXPECT_EQ(a.timers().kind, ResultKind::done);
  clock->advance(335ms);  // beyond the largest jitter
  auto retry = a.timers();
  ASSERT_EQ(retry.data.size(), hs::kInitiationLen);
  EXPECT_NE(retry.data, first.data);  // a new ephemeral key each time

  int sent = 2;
  for (int i = 0; i < 200; ++i) {
    clock->advance(500ms);
    auto r = a.timers();
    if (r.kind == ResultKind::write_to_network) ++sent;
    if (r.kind == ResultKind::error) {
      EXPECT_EQ(r.error, wg::Error::connection_expired);
      break;
    }
  }
  EXPECT_GE(sent, 17);
  EXPECT_LE(sent, 19);
  EXPECT_EQ(a.timers().kind, ResultKind::done);
  // Something new to send starts another attempt; the old queue was dropped.
  auto again = a.encap(tunnel_packet(10, 2));
  ASSERT_EQ(again.data.size(), hs::kInitiationLen);
  auto resp = b.decap(again.data);
  ASSERT_EQ(a.decap(resp.data).kind, ResultKind::write_to_network);
  ASSERT_EQ(a.decap({}).kind, ResultKind::write_to_network);
  EXPECT_EQ(a.decap({}).kind, ResultKind::done);
}

TEST_F(WireguardPair, KeepalivesAndWipingFollowTheTimers) {
  handshake();
  // B received data and sent nothing back: after KEEPALIVE_TIMEOUT it sends a keepalive.
  ASSERT_EQ(b.decap(a.encap(tunnel_packet(10, 1)).data).kind, ResultKind::write_to_tunnel_v4);
  clock->advance(wg::Tunnel::kKeepaliveTimeout - 1ms);
  EXPECT_EQ(b.timers().kind, ResultKind::done);
  clock->advance(1ms);
  auto ka = b.timers();
  ASSERT_EQ(ka.data.size(), hs::kTransportMinLen);
  EXPECT_EQ(a.decap(ka.data).kind, ResultKind::done);
  EXPECT_EQ(b.timers().kind, ResultKind::done);

  // A sent data that got no answer for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: a new handshake.
  (void)a.encap(tunnel_packet(10, 2));
  clock->advance(wg::Tunnel::kKeepaliveTimeout + wg::Tunnel::kRekeyTimeout);
  EXPECT_EQ(a.timers().data.size(), hs::kInitiationLen);

  // Nothing for three times REJECT_AFTER_TIME: every key is wiped.
  clock->advance(3 * wg::Tunnel::kRejectAfterTime);
  (void)b.timers();
  EXPECT_FALSE(b.tunnel->stats().time_since_last_handshake.has_value());
  EXPECT_EQ(b.encap(tunnel_packet(1, 1)).data.size(), hs::kInitiationLen);
}

TEST_F(WireguardPair, PersistentKeepaliveKeepsSending) {
  make(nullptr, uint16_t{25});
  // With no session, the persistent keepalive starts the handshake.
  auto init = a.timers();
  ASSERT_EQ(init.data.size(), hs::kInitiationLen);
  auto resp = b.decap(init.data);
  ASSERT_EQ(a.decap(resp.data).data.size(), hs::kTransportMinLen);
  clock->advance(24s);
  EXPECT_EQ(a.timers().kind, ResultKind::done);
  clock->advance(1s);
  auto ka = a.timers();
  ASSERT_EQ(ka.data.size(), hs::kTransportMinLen);
  EXPECT_EQ(b.decap(ka.data).kind, ResultKind::done);
}

TEST_F(WireguardPair, CookieReplyUnderLoadThenHandshakeWithMac2) {
  // A limit of zero keeps the responder permanently under load.
  make(std::make_shared<wg::RateLimiter>(0, clock));
  auto init = a.encap(tunnel_packet(10, 1));
  ASSERT_EQ(init.data.size(), hs::kInitiationLen);
  const auto src = wg::SourceAddress::v4({192, 0, 2, 1}, 51820);
  std::vector<uint8_t> buf(65535);
  auto r = b.tunnel->decapsulate(src, init.data, buf);
  ASSERT_EQ(r.kind, ResultKind::write_to_network);
  ASSERT_EQ(r.data.size(), hs::kCookieReplyLen);
  EXPECT_EQ(r.data[0], 3);
  const Datagram cookie(r.data.begin(), r.data.end());
  // A forged or corrupted cookie reply does not authenticate.
  Datagram bad = cookie;
  bad[40] ^= 1;
  EXPECT_EQ(a.decap(bad).error, wg::Error::invalid_aead_tag);
  EXPECT_EQ(a.decap(cookie).kind, ResultKind::done);
  EXPECT_EQ(a.tunnel->stats().rx_bytes, hs::kCookieReplyLen);

  // The retry carries mac2 and gets through; from another address it would not.
  clock->advance(wg::Tunnel::kRekeyTimeout + 334ms);
  auto retry = a.timers();
  ASSERT_EQ(retry.data.size(), hs::kInitiationLen);
  auto other = b.tunnel->decapsulate(wg::SourceAddress::v4({192, 0, 2, 2}, 51820), retry.data, buf);
  EXPECT_EQ(other.data.size(), hs::kCookieReplyLen);
  auto resp = b.tunnel->decapsulate(src, retry.data, buf);
  ASSERT_EQ(resp.kind, ResultKind::write_to_network);
  ASSERT_EQ(resp.data.size(), hs::kResponseLen);
  const Datagram response(resp.data.begin(), resp.data.end());
  ASSERT_EQ(a.decap(response).kind, ResultKind::write_to_network);
  auto queued = a.decap({});
  ASSERT_EQ(queued.kind, ResultKind::write_to_network);
}

TEST_F(WireguardPair, MalformedDatagramsAreErrorsOfEveryLength) {
  handshake();
  std::mt19937 rng(42);
  std::vector<uint8_t> out(65535);
  for (size_t len = 1; len <= 300; ++len) {
    for (uint8_t type = 0; type <= 5; ++type) {
      Datagram d(len);
      for (auto& x : d) x = static_cast<uint8_t>(rng());
      d[0] = type;
      if (len > 3) d[1] = d[2] = d[3] = 0;
      auto r = b.tunnel->decapsulate(std::nullopt, d, out);
      EXPECT_EQ(r.kind, ResultKind::error) << "len " << len << " type " << int(type);
    }
  }
  // A small destination buffer is an error, not an overflow.
  auto d = a.encap(tunnel_packet(100, 9));
  std::vector<uint8_t> tiny(40);
  auto r = b.tunnel->decapsulate(std::nullopt, d.data, tiny);
  EXPECT_EQ(r.error, wg::Error::destination_buffer_too_small);
  EXPECT_EQ(a.tunnel->encapsulate(tunnel_packet(100, 9), tiny).error, wg::Error::destination_buffer_too_small);
  // A valid transport datagram whose plaintext is not an IP packet.
  std::vector<uint8_t> junk(30, 0x11);
  auto j = a.encap(junk);
  EXPECT_EQ(b.decap(j.data).error, wg::Error::invalid_packet);
  // An IPv4 header claiming more bytes than were sent.
  auto lie = tunnel_packet(10, 1);
  lie[3] = 200;
  EXPECT_EQ(b.decap(a.encap(lie).data).error, wg::Error::invalid_packet);
}

TEST_F(WireguardPair, HandshakeFromAnotherKeyOrWithBadMacIsRefused) {
  auto init = a.encap({});
  Datagram bad_mac = init.data;
  bad_mac[120] ^= 1;
  EXPECT_EQ(b.decap(bad_mac).error, wg::Error::invalid_mac);

  // C knows B's public key but is not B's peer.
  const auto c_priv = random_key();
  wg::Options o;
  o.clock = clock;
  TunnelPeer c;
  c.tunnel = std::move(wg::Tunnel::create(c_priv, public_of(b_priv), std::nullopt, std::nullopt, 3, o).value());
  EXPECT_EQ(b.decap(c.encap({}).data).error, wg::Error::wrong_key);
  // A low-order peer key is refused at creation.
  EXPECT_FALSE(wg::Tunnel::create(c_priv, wg::Key{}, std::nullopt, std::nullopt, 3, o).ok());
}

TEST_F(WireguardPair, SplitPathSealsAndOpensOutsideTheStateInAnyOrder) {
  // Before a session exists nothing is reserved: encapsulate queues and starts the handshake.
  EXPECT_FALSE(a.tunnel->reserve_send(40, 65535));
  handshake();
  const auto p1 = tunnel_packet(100, 1), p2 = tunnel_packet(200, 2);
  auto t1 = a.tunnel->reserve_send(p1.size(), 65535);
  auto t2 = a.tunnel->reserve_send(p2.size(), 65535);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t2->counter, t1->counter + 1);
  // A packet that would not fit the output reserves nothing.
  EXPECT_FALSE(a.tunnel->reserve_send(65535, 65535));
  // Sealed last-reserved first, as two threads may: both arrive, through decapsulate too.
  std::vector<uint8_t> buf2(65535);
  const auto d2 = TunnelPeer::copy(wg::Tunnel::seal(*t2, p2, buf2));
  const auto d1 = TunnelPeer::copy(wg::Tunnel::seal(*t1, p1, a.buf));
  ASSERT_EQ(d1.kind, ResultKind::write_to_network);
  EXPECT_EQ(a.tunnel->stats().tx_bytes, 148u + 32u + d1.data.size() + d2.data.size());

  wg::Tunnel::OpenTicket ticket;
  wg::TunnResult rejected;
  ASSERT_EQ(b.tunnel->begin_open(d2.data, ticket, rejected), wg::Tunnel::OpenStep::open);
  std::vector<uint8_t> plain(d2.data.size() - 32);
  ASSERT_TRUE(wg::Tunnel::open(ticket, d2.data, plain));
  auto r = b.tunnel->finish_open(ticket, d2.data.size(), plain);
  ASSERT_EQ(r.kind, ResultKind::write_to_tunnel_v4);
  EXPECT_EQ(Datagram(r.data.begin(), r.data.end()), p2);
  EXPECT_EQ(b.decap(d1.data).kind, ResultKind::write_to_tunnel_v4);

  // The same message opened twice in parallel: the second finish refuses it.
  const auto d3 = a.encap(tunnel_packet(10, 3));
  wg::Tunnel::OpenTicket x, y;
  ASSERT_EQ(b.tunnel->begin_open(d3.data, x, rejected), wg::Tunnel::OpenStep::open);
  ASSERT_EQ(b.tunnel->begin_open(d3.data, y, rejected), wg::Tunnel::OpenStep::open);
  std::vector<uint8_t> px(d3.data.size() - 32), py(d3.data.size() - 32);
  ASSERT_TRUE(wg::Tunnel::open(x, d3.data, px) && wg::Tunnel::open(y, d3.data, py));
  EXPECT_EQ(b.tunnel->finish_open(x, d3.data.size(), px).kind, ResultKind::write_to_tunnel_v4);
  auto again = b.tunnel->finish_open(y, d3.data.size(), py);
  EXPECT_EQ(again.kind, ResultKind::error);
  EXPECT_EQ(again.error, wg::Error::duplicate_counter);
  // A tampered message fails to open; handshake messages are not for this path.
  auto bad = a.encap(tunnel_packet(10, 4)).data;
  bad.back() ^= 1;
  ASSERT_EQ(b.tunnel->begin_open(bad, x, rejected), wg::Tunnel::OpenStep::open);
  EXPECT_FALSE(wg::Tunnel::open(x, bad, px));
  EXPECT_EQ(b.tunnel->begin_open(Datagram(148, 1), x, rejected), wg::Tunnel::OpenStep::not_transport);
}

TEST_F(WireguardPair, TicketOfARetiredSessionIsRefusedAtFinish) {
  handshake();
  const auto old_data = a.encap(tunnel_packet(10, 1));
  wg::Tunnel::OpenTicket ticket;
  wg::TunnResult rejected;
  ASSERT_EQ(b.tunnel->begin_open(old_data.data, ticket, rejected), wg::Tunnel::OpenStep::open);
  // Two rekeys meanwhile push the ticket's session out of current and previous.
  for (int i = 0; i < 2; ++i) {
    clock->advance(wg::Tunnel::kRekeyAfterTime + 1s);
    a.encap(tunnel_packet(10, 2));
    auto init = a.timers();
    ASSERT_EQ(init.data.size(), 148u);
    auto ka = a.decap(b.decap(init.data).data);
    ASSERT_EQ(b.decap(ka.data).kind, ResultKind::done);
  }
  std::vector<uint8_t> plain(old_data.data.size() - 32);
  ASSERT_TRUE(wg::Tunnel::open(ticket, old_data.data, plain));
  auto r = b.tunnel->finish_open(ticket, old_data.data.size(), plain);
  EXPECT_EQ(r.kind, ResultKind::error);
  EXPECT_EQ(r.error, wg::Error::wrong_index);
}

// Every error by the name the program logs it under.
TEST(WireguardErrors, LoggedNames) {
  const std::pair<wg::Error, std::string_view> names[] = {
      {wg::Error::destination_buffer_too_small, "DestinationBufferTooSmall"},
      {wg::Error::invalid_packet, "InvalidPacket"},
      {wg::Error::invalid_mac, "InvalidMac"},
      {wg::Error::invalid_aead_tag, "InvalidAeadTag"},
      {wg::Error::wrong_key, "WrongKey"},
      {wg::Error::wrong_index, "WrongIndex"},
      {wg::Error::invalid_counter, "InvalidCounter"},
      {wg::Error::duplicate_counter, "DuplicateCounter"},
      {wg::Error::wrong_tai64n_timestamp, "WrongTai64nTimestamp"},
      {wg::Error::connection_expired, "ConnectionExpired"},
      {wg::Error::crypto_failure, "CryptoFailure"},
  };
  for (const auto& [e, name] : names) EXPECT_EQ(wg::error_name(e), name);
}
