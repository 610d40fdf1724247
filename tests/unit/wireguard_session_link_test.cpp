// The WireGuard session over an in-memory link whose network the test plays: datagrams lost,
// late, duplicated or reordered on the way, and sends and receives that the system refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "framework/log.hpp"
#include "services/tunnel/wfp_callout/wireguard.hpp"
#include "test_support/eventually.hpp"
#include "test_support/memory_bind.hpp"
#include "test_support/packets.hpp"
#include "test_support/wg_keys.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/tunnel.hpp"

namespace wg = pelnira::wireguard;
namespace flog = pelnira::framework::log;
using namespace pelnira::services::tunnel::wfp_callout;
using namespace std::chrono_literals;
using pelnira::test::eventually;
using pelnira::test::MemoryLink;
using pelnira::util::RecvStatus;
using pelnira::util::TrySend;

namespace {

Packet ipv4_packet(size_t payload, uint8_t fill) {
  return pelnira::test::ipv4_packet(payload, fill, {10, 99, 0, 2}, {10, 99, 0, 1});
}

class SessionOverMemoryLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wg::crypto::init());
    priv_ = pelnira::test::random_key();
    relay_priv_ = pelnira::test::random_key();
    relay_ = std::move(
        wg::Tunnel::create(relay_priv_, pelnira::test::public_of(priv_), std::nullopt, std::nullopt, 7, {}).value());
    running_->store(true);
  }
  void TearDown() override {
    if (session_) session_->stop();
  }

  std::unique_ptr<WireGuardSession> make(WireGuardSession::Options o = {}) {
    o.open_bind = link_->opener();
    auto s = WireGuardSession::create(priv_, pelnira::test::public_of(relay_priv_), std::nullopt,
                                      *pelnira::services::net::SocketAddr::parse("10.201.0.2:51820"), std::nullopt,
                                      running_, counters_, slot_, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // What the relay makes of one datagram from the session.
  wg::TunnResult at_relay(const MemoryLink::Datagram& d) { return relay_->decapsulate(std::nullopt, d, relay_out_); }
  // Handshake with the relay answering, then the key confirmation the session sends: after it,
  // the relay may send too. Threads running, channels at hand.
  void connect() {
    session_ = make();
    ASSERT_TRUE(session_);
    auto done = std::async(std::launch::async, [&] { return session_->handshake(); });
    auto init = link_->take_sent();
    ASSERT_TRUE(init);
    auto response = at_relay(*init);
    ASSERT_EQ(response.kind, wg::ResultKind::write_to_network);
    link_->deliver({response.data.begin(), response.data.end()});
    ASSERT_TRUE(done.get().ok());
    auto confirm = link_->take_sent();
    ASSERT_TRUE(confirm);
    ASSERT_EQ(at_relay(*confirm).kind, wg::ResultKind::done);
    std::tie(out_tx_, out_rx_) = pelnira::util::bounded_channel<Packet>(256);
    std::tie(in_tx_, in_rx_) = pelnira::util::bounded_channel<Packet>(256);
    ASSERT_TRUE(session_->start_threads(std::move(out_rx_), std::move(in_tx_)).ok());
  }
  // How many times the log says a send was refused for want of buffer space.
  static long refused_send_lines(flog::Capture& cap) {
    const auto lines = cap.messages();
    return std::count(lines.begin(), lines.end(), "[wireguard] encap send error: No buffer space available (os error 105)");
  }
  // The next `count` datagrams the session sent, opened at the relay: each packet's fill byte.
  std::vector<uint8_t> fill_bytes_at_relay(size_t count) {
    std::vector<uint8_t> fills;
    for (size_t i = 0; i < count; ++i) {
      auto d = link_->take_sent();
      if (!d) {
        ADD_FAILURE() << "datagram " << i << " never came";
        break;
      }
      auto r = at_relay(*d);
      if (r.kind != wg::ResultKind::write_to_tunnel_v4) {
        ADD_FAILURE() << "datagram " << i << " did not open as an IPv4 packet";
        break;
      }
      fills.push_back(r.data[20]);
    }
    return fills;
  }
  MemoryLink::Datagram from_relay(const Packet& p) {
    auto r = relay_->encapsulate(p, relay_out_);
    EXPECT_EQ(r.kind, wg::ResultKind::write_to_network);
    return {r.data.begin(), r.data.end()};
  }

  std::shared_ptr<MemoryLink> link_ = std::make_shared<MemoryLink>(10ms);
  wg::Key priv_{}, relay_priv_{};
  std::unique_ptr<wg::Tunnel> relay_;
  std::vector<uint8_t> relay_out_ = std::vector<uint8_t>(65535);
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TunnelCounters> counters_ = std::make_shared<TunnelCounters>();
  std::shared_ptr<QualitySlot> slot_ = std::make_shared<QualitySlot>();
  std::unique_ptr<WireGuardSession> session_;
  PacketSender out_tx_, in_tx_;
  PacketReceiver out_rx_, in_rx_;
};

}  // namespace

TEST_F(SessionOverMemoryLink, LostLateReorderedAndDuplicatedDatagramsFromTheRelay) {
  connect();
  std::vector<MemoryLink::Datagram> sent;
  for (uint8_t i = 0; i < 10; ++i) sent.push_back(from_relay(ipv4_packet(100, i)));
  // Backwards, with 3 and 4 lost on the way, then 5 once more and 3 late.
  const std::vector<uint8_t> order = {9, 8, 7, 6, 5, 2, 1, 0, 5, 3};
  for (uint8_t i : order) link_->deliver(sent[i]);

  std::vector<uint8_t> arrived;
  Packet got;
  while (in_rx_.recv_timeout(got, 500ms) == RecvStatus::item) {
    ASSERT_EQ(got.size(), 120u);
    arrived.push_back(got[20]);
  }
  // Each packet once, in the order it came: the session neither reorders nor waits for gaps.
  EXPECT_EQ(arrived, (std::vector<uint8_t>{9, 8, 7, 6, 5, 2, 1, 0, 3}));
  EXPECT_EQ(counters_->pkts_in.load(), 9u);
  EXPECT_EQ(counters_->decap_errs.load(), 1u);  // the duplicate
  EXPECT_EQ(counters_->chan_drops_in.load(), 0u);
}

TEST_F(SessionOverMemoryLink, RefusedSendsAreCountedAndLoggedAndTheRestGoOut) {
  connect();
  flog::Capture cap;
  link_->fail_sends(ENOBUFS, 2);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(out_tx_.try_send(ipv4_packet(60, i)), TrySend::sent);
  EXPECT_EQ(fill_bytes_at_relay(4), (std::vector<uint8_t>{2, 3, 4, 5}));
  // The sender counts what a send took once the send has returned, after the relay has it; the
  // refusals came before.
  EXPECT_TRUE(eventually([&] { return counters_->pkts_out.load() == 4; })) << counters_->pkts_out.load();
  EXPECT_EQ(counters_->send_errs.load(), 2u);
  EXPECT_EQ(refused_send_lines(cap), 2);
}

TEST_F(SessionOverMemoryLink, ARunOfReceiveErrorsIsLoggedAtItsStartAndTrafficThenFlows) {
  connect();
  flog::Capture cap;
  link_->fail_receives(ECONNREFUSED, 4);
  ASSERT_TRUE(eventually([&] { return cap.contains("[wireguard] decap recv error #3: Connection refused (os error 111)"); }));
  link_->deliver(from_relay(ipv4_packet(40, 7)));
  Packet got;
  ASSERT_EQ(in_rx_.recv_timeout(got, 2s), RecvStatus::item);
  EXPECT_EQ(got[20], 7);
  EXPECT_TRUE(cap.contains("[wireguard] decap recv error #1: Connection refused (os error 111)"));
  EXPECT_TRUE(cap.contains("[wireguard] decap recv error #2: Connection refused (os error 111)"));
  EXPECT_FALSE(cap.contains("[wireguard] decap recv error #4: Connection refused (os error 111)"));
}

TEST_F(SessionOverMemoryLink, LostInitiationTimesTheHandshakeOutOnTheSessionsClock) {
  auto clock = std::make_shared<pelnira::util::ManualClock>();
  WireGuardSession::Options o;
  o.clock = clock;
  session_ = make(o);
  ASSERT_TRUE(session_);
  auto done = std::async(std::launch::async, [&] { return session_->handshake(); });
  ASSERT_TRUE(link_->take_sent());  // and lost: the relay never sees it
  // The session's time moves on in steps until it gives up, and no step is skipped: each step
  // waits until the session has read the clock after it (two receives ended since the step: the
  // second began after the step, behind a reading of the clock), however late a busy machine
  // runs the session's thread.
  auto waited = 0ms;
  while (done.wait_for(0ms) == std::future_status::timeout && waited < 10s) {
    clock->advance(50ms);
    waited += 50ms;
    const size_t receives = link_->receive_batches().size();
    EXPECT_TRUE(eventually([&] {
      return done.wait_for(0ms) == std::future_status::ready || link_->receive_batches().size() >= receives + 2;
    }));
  }
  // The deadline is read just after the initiation goes out, before or after the first step.
  EXPECT_GE(waited, 5s);
  EXPECT_LE(waited, 5050ms);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WireGuard handshake timed out after 5s");
}

TEST_F(SessionOverMemoryLink, PacketsWaitingTogetherGoInOneSendAndARefusedOneAmongThemCountsAlone) {
  connect();
  flog::Capture cap;
  // The first packet is held in its send, so the next seven wait in the channel behind it.
  link_->hold_sends();
  ASSERT_EQ(out_tx_.try_send(ipv4_packet(60, 0)), TrySend::sent);
  ASSERT_TRUE(eventually([&] { return link_->sends_waiting() == 1; }));
  for (uint8_t i = 1; i < 8; ++i) ASSERT_EQ(out_tx_.try_send(ipv4_packet(60, i)), TrySend::sent);
  link_->fail_sends(ENOBUFS, 1, 3);  // 0, 1 and 2 go; 3 is refused
  link_->let_go_sends();

  EXPECT_EQ(fill_bytes_at_relay(7), (std::vector<uint8_t>{0, 1, 2, 4, 5, 6, 7}));
  // Counted once the last send has returned (see above).
  EXPECT_TRUE(eventually([&] { return counters_->pkts_out.load() == 7; })) << counters_->pkts_out.load();
  EXPECT_EQ(counters_->send_errs.load(), 1u);
  // The held one alone; then the seven in one call, which stops at the refused one; then the
  // four after it.
  const auto batches = link_->send_batches();
  ASSERT_GE(batches.size(), 3u);
  EXPECT_EQ(std::vector<size_t>(batches.end() - 3, batches.end()), (std::vector<size_t>{1, 2, 4}));
  EXPECT_EQ(refused_send_lines(cap), 1);
}

TEST_F(SessionOverMemoryLink, DatagramsArrivingTogetherAreTakenInOneReceiveAndHandledInOrder) {
  connect();
  // A new handshake from the relay among the packets: it is answered at once, and the packets
  // after it still open with the keys in use.
  auto relay2 = std::move(
      wg::Tunnel::create(relay_priv_, pelnira::test::public_of(priv_), std::nullopt, std::nullopt, 9, {}).value());
  std::vector<uint8_t> buf(65535);
  auto init = relay2->encapsulate(ipv4_packet(10, 99), buf);
  ASSERT_EQ(init.kind, wg::ResultKind::write_to_network);
  const auto p1 = from_relay(ipv4_packet(100, 1));
  link_->deliver_together({from_relay(ipv4_packet(100, 0)), MemoryLink::Datagram(40, 0xee),
                           {init.data.begin(), init.data.end()}, p1, p1, from_relay(ipv4_packet(100, 2))});

  std::vector<uint8_t> arrived;
  Packet got;
  while (in_rx_.recv_timeout(got, 500ms) == RecvStatus::item) arrived.push_back(got[20]);
  EXPECT_EQ(arrived, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(counters_->pkts_in.load(), 3u);
  EXPECT_EQ(counters_->decap_errs.load(), 2u);  // the stray bytes and the duplicate
  const auto receives = link_->receive_batches();
  EXPECT_NE(std::find(receives.begin(), receives.end(), 6u), receives.end());
  auto answer = link_->take_sent();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], 2);  // a handshake response
  EXPECT_NE(relay2->decapsulate(std::nullopt, *answer, buf).kind, wg::ResultKind::error);
}
