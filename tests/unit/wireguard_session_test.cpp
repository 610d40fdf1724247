// The WireGuard session over real loopback sockets, against a relay played by our own protocol
// library on a socket of the test's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "framework/log.hpp"
#include "services/tunnel/wfp_callout/wireguard.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/handshake.hpp"
#include "wireguard/tunnel.hpp"
#include "test_support/eventually.hpp"
#include "test_support/loop_relay.hpp"
#include "test_support/packets.hpp"

namespace wg = pelnira::wireguard;
namespace flog = pelnira::framework::log;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::services::net::SocketAddr;
using namespace std::chrono_literals;
using pelnira::test::eventually;
using pelnira::test::LoopRelay;
using pelnira::test::public_of;
using pelnira::test::random_key;

namespace {

Packet inner_packet(size_t payload, uint8_t fill) {
  return pelnira::test::ipv4_packet(payload, fill, {10, 99, 0, 2}, {10, 99, 0, 1});
}

class WireGuardSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wg::crypto::init());
    priv_ = random_key();
    running_->store(true);
  }

  std::unique_ptr<WireGuardSession> make(const LoopRelay& relay, WireGuardSession::Options o = {}) {
    return make_to(relay.endpoint(), relay.public_key(), std::move(o));
  }
  std::unique_ptr<WireGuardSession> make_to(const SocketAddr& ep, const wg::Key& peer, WireGuardSession::Options o) {
    auto s = WireGuardSession::create(priv_, peer, std::nullopt, ep, std::nullopt, running_,
                                      counters_, slot_, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(*s) : nullptr;
  }

  wg::Key priv_{};
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TunnelCounters> counters_ = std::make_shared<TunnelCounters>();
  std::shared_ptr<QualitySlot> slot_ = std::make_shared<QualitySlot>();
};

}  // namespace

TEST_F(WireGuardSessionTest, HandshakeThenPacketsBothWaysAndStopLogsExitLines) {
  LoopRelay relay(public_of(priv_));
  relay.start();
  flog::Capture cap;
  auto s = make(relay);
  ASSERT_TRUE(s);
  ASSERT_TRUE(cap.contains("[wireguard] socket connected to " + relay.endpoint().to_string() + " (rcvbuf=Ok("));
  ASSERT_TRUE(s->handshake().ok());
  EXPECT_TRUE(cap.contains("[wireguard] handshake completed"));

  auto [out_tx, out_rx] = pelnira::util::bounded_channel<Packet>(256);
  auto [in_tx, in_rx] = pelnira::util::bounded_channel<Packet>(256);
  ASSERT_TRUE(s->start_threads(std::move(out_rx), std::move(in_tx)).ok());

  for (int i = 0; i < 5; ++i) ASSERT_EQ(out_tx.try_send(inner_packet(100, uint8_t(i))), pelnira::util::TrySend::sent);
  ASSERT_TRUE(eventually([&] { return relay.inner_packets == 5; }));
  // The sender counts a packet once its send has returned, which can be after the relay has it.
  EXPECT_TRUE(eventually([&] { return counters_->pkts_out.load() == 5; })) << counters_->pkts_out.load();

  const auto sent = inner_packet(300, 0x42);
  relay.send_packet(sent);
  Packet got;
  ASSERT_EQ(in_rx.recv_timeout(got, 2s), pelnira::util::RecvStatus::item);
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(eventually([&] { return counters_->pkts_in.load() == 1; })) << counters_->pkts_in.load();
  EXPECT_EQ(counters_->chan_drops_in.load(), 0u);

  // A datagram the protocol rejects is counted, not fatal.
  relay.send_raw(std::vector<uint8_t>(64, 0x04));
  ASSERT_TRUE(eventually([&] { return counters_->decap_errs.load() == 1; }));

  s->stop();
  EXPECT_FALSE(running_->load());
  const auto lines = cap.messages();
  auto at = [&](std::string_view text) {
    return std::find(lines.begin(), lines.end(), std::string(text)) - lines.begin();
  };
  const auto stopped = at("[wireguard] session stopped");
  ASSERT_LT(stopped, static_cast<long>(lines.size()));
  for (auto exit_line : {"[wireguard] encap thread exiting", "[wireguard] decap thread exiting",
                         "[wireguard] timer thread exiting"}) {
    EXPECT_LT(at(exit_line), stopped) << exit_line;
  }
  // A second stop finds no threads and only says so again.
  s->stop();
  const auto after = cap.messages();
  EXPECT_EQ(std::count(after.begin(), after.end(), "[wireguard] session stopped"), 2);
}

TEST_F(WireGuardSessionTest, FullInboundChannelCountsBothPacketAndDrop) {
  LoopRelay relay(public_of(priv_));
  relay.start();
  auto s = make(relay);
  ASSERT_TRUE(s && s->handshake().ok());
  auto [out_tx, out_rx] = pelnira::util::bounded_channel<Packet>(256);
  auto [in_tx, in_rx] = pelnira::util::bounded_channel<Packet>(2);  // nobody takes from it
  ASSERT_TRUE(s->start_threads(std::move(out_rx), std::move(in_tx)).ok());
  // The relay may send once our keepalive confirmed the session.
  ASSERT_TRUE(eventually([&] { return relay.datagrams >= 2; }));
  for (int i = 0; i < 5; ++i) relay.send_packet(inner_packet(40, uint8_t(i)));
  // A packet is counted before it is offered to the channel, its drop after.
  EXPECT_TRUE(eventually([&] { return counters_->pkts_in.load() == 5 && counters_->chan_drops_in.load() == 3; }))
      << counters_->pkts_in.load() << " in, " << counters_->chan_drops_in.load() << " dropped";
  s->stop();
}

TEST_F(WireGuardSessionTest, RejectedDatagramDuringHandshakeIsLoggedAndTheWaitGoesOn) {
  // The relay first answers with junk, then with its real response.
  LoopRelay relay(public_of(priv_));
  std::atomic<bool> junk_sent{false};
  relay.start([&](const wg::TunnResult& r) {
    if (r.kind == wg::ResultKind::write_to_network && !junk_sent.exchange(true)) relay.send_raw({1, 0, 0, 0, 9});
  });
  flog::Capture cap;
  auto s = make(relay);
  ASSERT_TRUE(s->handshake().ok());
  EXPECT_TRUE(cap.contains("[wireguard] handshake decapsulate error: InvalidPacket"));
}

TEST_F(WireGuardSessionTest, CookieReplyIsNotACompletedHandshake) {
  // A relay under load answers every initiation with a cookie reply only.
  auto clock = std::make_shared<pelnira::util::ManualClock>();
  LoopRelay relay(public_of(priv_), std::make_shared<wg::RateLimiter>(0));
  std::atomic<bool> cookie_sent{false};
  relay.start([&](const wg::TunnResult& r) {
    if (r.kind == wg::ResultKind::write_to_network && r.data.size() == wg::handshake::kCookieReplyLen) cookie_sent = true;
  });
  WireGuardSession::Options o;
  o.clock = clock;
  auto s = make(relay, o);
  std::thread mover([&] {
    // Once the cookie is on its way, let the session's clock run past its deadline.
    eventually([&] { return cookie_sent.load(); });
    std::this_thread::sleep_for(300ms);
    clock->advance(6s);
  });
  auto r = s->handshake();
  mover.join();
  ASSERT_TRUE(cookie_sent.load());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WireGuard handshake timed out after 5s");
}

TEST_F(WireGuardSessionTest, ClosedPortFailsTheHandshakeAtOnce) {
  SocketAddr closed;
  close(pelnira::test::bind_loopback_udp(closed));  // nothing listens there now
  auto s = make_to(closed, public_of(random_key()), {});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = s->handshake();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Socket recv error during handshake: Connection refused (os error 111)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(WireGuardSessionTest, TimerStoresQualitySamplesOnlyWhileRunning) {
  LoopRelay relay(public_of(priv_));
  relay.start();
  WireGuardSession::Options o;
  // A sample every round, and rounds long enough that the flag is cleared while the timer
  // thread sleeps in the round after a sample: that round's sample comes after the flag.
  o.timer_period = 20ms;
  o.quality_every_rounds = 1;
  auto s = make(relay, o);
  ASSERT_TRUE(s->handshake().ok());
  auto [out_tx, out_rx] = pelnira::util::bounded_channel<Packet>(256);
  auto [in_tx, in_rx] = pelnira::util::bounded_channel<Packet>(256);
  ASSERT_TRUE(s->start_threads(std::move(out_rx), std::move(in_tx)).ok());
  auto sample = [&] {
    std::lock_guard l(slot_->mutex);
    return slot_->sample;
  };
  ASSERT_TRUE(eventually([&] { return sample() && sample()->win.has_value(); }));
  EXPECT_TRUE(sample()->hs_age_s.has_value());
  EXPECT_GT(sample()->tx_bytes, 0u);

  // Just after a new sample, the running flag clears (as a stop request does) and the slot is
  // emptied (as a disconnect does) while the threads still run; then they are joined.
  const uint64_t last = sample()->sampled_at_ms;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard l(slot_->mutex);
        if (!slot_->sample || slot_->sample->sampled_at_ms == last) return false;
        running_->store(false);
        slot_->sample.reset();
        return true;
      },
      5s));
  s->stop();
  EXPECT_FALSE(sample().has_value());
}

TEST_F(WireGuardSessionTest, QualityWindowsKeepTheirLengthWhenTheWallClockSteps) {
  // Neither time line moves by itself; the wall clock is then set back an hour in one step.
  auto clock = std::make_shared<pelnira::util::ManualClock>();
  LoopRelay relay(public_of(priv_));
  relay.start();
  WireGuardSession::Options o;
  o.clock = clock;
  o.timer_period = 1ms;
  o.quality_every_rounds = 100;  // a sample about every 100 ms, so the poll below sees each one
  auto s = make(relay, o);
  ASSERT_TRUE(s->handshake().ok());
  auto [out_tx, out_rx] = pelnira::util::bounded_channel<Packet>(256);
  auto [in_tx, in_rx] = pelnira::util::bounded_channel<Packet>(256);
  ASSERT_TRUE(s->start_threads(std::move(out_rx), std::move(in_tx)).ok());
  auto sample = [&] {
    std::lock_guard l(slot_->mutex);
    return slot_->sample;
  };
  ASSERT_TRUE(eventually([&] { return sample().has_value(); }));
  const uint64_t before = sample()->sampled_at_ms;
  clock->set_system(clock->now_system() - std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return sample() && sample()->sampled_at_ms != before; }));
  const auto after = sample();
  EXPECT_EQ(after->sampled_at_ms, before - 3'600'000);
  ASSERT_TRUE(after->win.has_value());
  EXPECT_EQ(after->win->ms, 0u);  // no monotonic time passed; it used to wrap to about 1.8e19
  s->stop();
}

TEST_F(WireGuardSessionTest, ThreadThatCannotStartFailsTheStartAndJoinsTheOthers) {
  LoopRelay relay(public_of(priv_));
  relay.start();
  for (std::string refused : {"wg-encap", "wg-decap", "wg-timer"}) {
    running_->store(true);
    WireGuardSession::Options o;
    o.spawn = [refused](std::string_view name, std::function<void()> body) -> pelnira::util::Result<std::thread> {
      if (name == refused) return pelnira::util::err("Resource temporarily unavailable (os error 11)");
      return spawn_os_thread(name, std::move(body));
    };
    flog::Capture cap;
    auto s = make(relay, o);
    auto [out_tx, out_rx] = pelnira::util::bounded_channel<Packet>(256);
    auto [in_tx, in_rx] = pelnira::util::bounded_channel<Packet>(256);
    auto r = s->start_threads(std::move(out_rx), std::move(in_tx));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to spawn " + refused + " thread");
    EXPECT_FALSE(running_->load());
    // The threads that did start have already ended.
    if (refused != "wg-encap") {
      EXPECT_TRUE(cap.contains("[wireguard] encap thread exiting"));
    }
    if (refused == "wg-timer") {
      EXPECT_TRUE(cap.contains("[wireguard] decap thread exiting"));
    }
  }
}
