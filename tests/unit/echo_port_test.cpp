// The echo port's matching (real ICMP and ICMPv6 bytes in, the answers to our own echoes out:
// each at most once, not after its time-out, to its owner, with the caller's identifier), and the
// network helper's bounds on what a session may have it send, and the values a session's
// messages carry.
#include <gtest/gtest.h>

#include "platform/echo_port.hpp"
#include "platform/icmp.hpp"
#include "platform/sim/net/rights/echo_protocol.hpp"
#include "platform/sim/net/rights/echo_service.hpp"
#include "test_support/fake_trace_path.hpp"

using namespace std::chrono;
using pelnira::test::FakeTracePath;

namespace pelnira::platform::icmp {
namespace {

namespace rights = sim::rights;

// Parses an address literal and dereferences the result; every string this file passes is a valid
// address.
IpAddr ip(const std::string& s) { return *IpAddr::parse(s); }

// An ICMP (or ICMPv6, checksum left to the kernel) message of that type.
std::vector<uint8_t> message(uint8_t type, uint16_t id, uint16_t seq, size_t size, uint8_t pattern = 0) {
  // Builds an echo request with `size` bytes of `pattern`, overwrites its first byte with `type`
  // (0 reply, 8 request, 129 ICMPv6 reply), then has the checksum computed again over the changed
  // message.
  auto m = build_echo_request(id, seq, std::vector<uint8_t>(size, pattern));
  m[0] = type;
  return FakeTracePath::with_checksum(m);
}

// The echo every test starts from: identifier 0x1234, sequence 33434, 56 bytes, one second to
// wait; tests change single fields from here.
Echo echo_to(const std::string& target, uint16_t sequence = 33434) {
  Echo e;
  e.target = ip(target);
  e.identifier = 0x1234;
  e.sequence = sequence;
  e.size = 56;
  e.timeout = milliseconds(1000);
  return e;
}

// A matcher waiting for `e` only, and the identifier its echo left with. That is one of the
// matcher's drawing, so that another socket's traffic with the caller's identifier is told
// apart: one in 65536 draws gives the caller's, and is drawn again.
struct OneEcho {
  // Registers the echo for owner 7 and keeps the identifier the matcher put on the wire; cases
  // offer their bytes against that identifier.
  explicit OneEcho(const Echo& e, bool v6 = false) : matcher(v6), sent(SentAt::now()) {
    wire = matcher.expect(e, 7, sent);
    // If the draw equals the caller's identifier, the echo is forgotten and drawn once more, at
    // most twice, so the wire identifier differs from 0x1234 and the "caller's identifier" cases
    // can tell the two apart.
    for (int again = 0; again < 2 && wire == e.identifier; ++again) {
      matcher.forget(wire, e.sequence);
      wire = matcher.expect(e, 7, sent);
    }
  }
  // Offers the bytes as coming from `from`, with no kernel time stamp, `after` past the send on
  // the monotonic clock (1 ms by default, well inside the one-second wait).
  std::optional<std::pair<uint64_t, EchoAnswer>> offer(const std::vector<uint8_t>& bytes, const std::string& from,
                                                      milliseconds after = milliseconds(1)) {
    return matcher.offer(bytes, ip(from), std::nullopt, sent.steady + after);
  }
  EchoMatcher matcher;
  SentAt sent;
  uint16_t wire = 0;
};

TEST(EchoMatcher, AnswersOnlyOurOwnEchoesOnceWithTheCallersIdentifier) {
  const std::string target = "10.9.9.9", router = "10.9.1.1", other = "10.7.7.7";
  const IpAddr src = ip("10.9.0.1");
  const Echo e = echo_to(target);
  // A router's error about a datagram to `dst` whose first bytes are `quoted`.
  auto error = [&](uint8_t type, uint8_t code, const std::string& dst, std::vector<uint8_t> quoted, uint8_t proto = 1,
                   uint16_t mtu = 0) {
    // The 8-byte ICMP error header: type, code, a zero checksum, then two unused bytes and the
    // next-hop MTU big-endian in bytes 6 and 7 (1400 gives 0x05, 0x78).
    std::vector<uint8_t> icmp = {type, code, 0, 0, 0, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)};
    // The quoted datagram: from our source to `dst`, carrying `quoted` with protocol `proto` (1 is
    // ICMP, 17 makes it UDP).
    auto inner = FakeTracePath::ipv4(src, ip(dst), quoted, proto);
    icmp.insert(icmp.end(), inner.begin(), inner.end());
    // The error gets its ICMP checksum and is wrapped in a datagram from the router back to our
    // source.
    return FakeTracePath::ipv4(ip(router), src, FakeTracePath::with_checksum(icmp));
  };
  // The first bytes of an echo request (or of another message of that `type`).
  auto probe = [](uint16_t id, uint16_t seq = 33434, uint8_t type = 8) {
    auto m = message(type, id, seq, 56);
    // Keeps only the first 8 bytes, the ICMP header with type, code, checksum, identifier and
    // sequence, as a router's quote would.
    return std::vector<uint8_t>(m.begin(), m.begin() + 8);
  };
  auto reply = [&](const std::string& from, uint16_t id, size_t size = 56, uint8_t pattern = 0, uint8_t type = 0,
                   uint8_t proto = 1) {
    // A whole IPv4 datagram from `from` to our source; the defaults make it a 56-byte echo reply
    // of zeros with sequence 33434, matching `e`.
    return FakeTracePath::ipv4(ip(from), src, message(type, id, 33434, size, pattern), proto);
  };
  struct Case {
    const char* name;
    // The bytes are built from the wire identifier, which is only known once the case's matcher
    // has drawn it.
    std::function<std::vector<uint8_t>(uint16_t wire)> bytes;
    std::string from;
    // No kind means the bytes must be turned away and the echo left waiting.
    std::optional<AnswerKind> kind;
    uint8_t code = 0;
    std::optional<uint32_t> mtu = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"time exceeded quoting our echo", [&](uint16_t w) { return error(11, 0, target, probe(w)); },
       router, AnswerKind::TimeExceeded},
      {"unreachable quoting our echo", [&](uint16_t w) { return error(3, 3, target, probe(w)); },
       router, AnswerKind::Unreachable, 3},
      {"fragmentation needed, with the next hop's MTU",
       [&](uint16_t w) { return error(3, 4, target, probe(w), 1, 1400); }, router,
       AnswerKind::Unreachable, 4, 1400},
      {"quoting the caller's identifier: another socket's echo",
       [&](uint16_t) { return error(11, 0, target, probe(e.identifier)); }, router, std::nullopt},
      {"quoting another sequence", [&](uint16_t w) { return error(11, 0, target, probe(w, 33435)); },
       router, std::nullopt},
      {"quoting another destination", [&](uint16_t w) { return error(11, 0, other, probe(w)); },
       router, std::nullopt},
      {"quoting a UDP datagram", [&](uint16_t w) { return error(11, 0, target, probe(w), 17); },
       router, std::nullopt},
      {"quoting an echo reply", [&](uint16_t w) { return error(11, 0, target, probe(w, 33434, 0)); },
       router, std::nullopt},
      {"a quote cut short",
       [&](uint16_t w) {
         auto p = error(11, 0, target, probe(w));
         // Drops the last 20 bytes: the 8 quoted echo bytes and the tail of the inner header, so
         // there is nothing left to match.
         p.resize(p.size() - 20);
         return p;
       },
       router, std::nullopt},
      {"an error with a wrong checksum",
       [&](uint16_t w) {
         auto p = error(11, 0, target, probe(w));
         // Flips one bit inside the outer datagram after its checksum was computed, so the message
         // no longer verifies.
         p[22] ^= 1;
         return p;
       },
       router, std::nullopt},
      {"echo reply from the target", [&](uint16_t w) { return reply(target, w); }, target, AnswerKind::EchoReply},
      {"echo reply from elsewhere", [&](uint16_t w) { return reply(other, w); }, other, std::nullopt},
      {"echo reply with the caller's identifier: another socket's",
       [&](uint16_t) { return reply(target, e.identifier); }, target, std::nullopt},
      {"echo reply carrying other data", [&](uint16_t w) { return reply(target, w, 56, 0x41); }, target, std::nullopt},
      {"echo reply of another size", [&](uint16_t w) { return reply(target, w, 48); }, target, std::nullopt},
      {"our own echo request on loopback", [&](uint16_t w) { return reply(target, w, 56, 0, 8); }, target,
       std::nullopt},
      {"not ICMP", [&](uint16_t w) { return reply(target, w, 56, 0, 0, 17); }, target, std::nullopt},
      {"runt", [&](uint16_t) { return std::vector<uint8_t>{0x45, 0, 0}; }, target, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh matcher per case, so no case answers or forgets another's echo.
    OneEcho one(e);
    const auto bytes = c.bytes(one.wire);
    auto got = one.offer(bytes, c.from);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) {
      // A refused message must not use up or drop the waiting echo.
      EXPECT_EQ(one.matcher.waiting(7), 1u) << "still waiting";
      continue;
    }
    // Owner 7 is the one `OneEcho` passed to `expect`.
    EXPECT_EQ(got->first, 7u);
    const EchoAnswer& a = got->second;
    EXPECT_EQ(a.kind, *c.kind);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.from, ip(c.from));
    // The answer carries the caller's 0x1234, not the identifier that went on the wire.
    EXPECT_EQ(a.identifier, e.identifier);
    EXPECT_EQ(a.sequence, e.sequence);
    EXPECT_EQ(a.next_hop_mtu, c.mtu);
    // The same bytes offered again find nothing, since the first match removed the echo.
    EXPECT_FALSE(one.offer(bytes, c.from)) << "an echo is answered once";
    EXPECT_EQ(one.matcher.waiting(7), 0u);
  }
}

TEST(EchoMatcher, Ipv6ErrorsAndReplies) {
  const Echo e = echo_to("fd00:9::9");
  const std::string router = "fd00:1::1";
  auto quoting = [&](uint8_t type, uint32_t word, uint16_t wire, const std::string& dst) {
    // The 8-byte ICMPv6 header: type, code, checksum, then a 32-bit word that Packet Too Big (type
    // 2) uses for the MTU.
    std::vector<uint8_t> m = {type, 0, 0, 0, static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                              static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    // A 40-byte IPv6 header: version 6 in the top nibble of byte 0, next header 58 (ICMPv6) in
    // byte 6, and the destination in bytes 24 to 39; the source stays zero.
    std::vector<uint8_t> ip6(40, 0);
    ip6[0] = 0x60;
    ip6[6] = 58;
    const auto d = ip(dst).bytes;
    std::copy(d.begin(), d.end(), ip6.begin() + 24);
    m.insert(m.end(), ip6.begin(), ip6.end());
    // The quote is the matcher's own request for this wire identifier, so the quoted bytes are
    // exactly what was sent.
    const auto probe = EchoMatcher::request_bytes(true, e, wire);
    m.insert(m.end(), probe.begin(), probe.end());
    return m;
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(uint16_t)> bytes;
    std::string from;
    std::optional<AnswerKind> kind;
    std::optional<uint32_t> mtu = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"time exceeded", [&](uint16_t w) { return quoting(3, 0, w, "fd00:9::9"); }, router, AnswerKind::TimeExceeded},
      {"packet too big, with the MTU", [&](uint16_t w) { return quoting(2, 1280, w, "fd00:9::9"); }, router,
       AnswerKind::PacketTooBig, 1280},
      {"unreachable", [&](uint16_t w) { return quoting(1, 0, w, "fd00:9::9"); }, router, AnswerKind::Unreachable},
      {"quoting another destination", [&](uint16_t w) { return quoting(3, 0, w, "fd00:9::8"); }, router, std::nullopt},
      {"echo reply from the target", [&](uint16_t w) { return message(129, w, e.sequence, 56); }, "fd00:9::9",
       AnswerKind::EchoReply},
      {"echo reply from a router", [&](uint16_t w) { return message(129, w, e.sequence, 56); }, router, std::nullopt},
      {"an IPv4 sender", [&](uint16_t w) { return message(129, w, e.sequence, 56); }, "10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneEcho one(e, /*v6=*/true);
    // Unlike the IPv4 cases, bare ICMPv6 messages with no outer IP header are offered; the sender
    // is known only from `from`.
    auto got = one.offer(c.bytes(one.wire), c.from);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->second.kind, *c.kind);
    EXPECT_EQ(got->second.next_hop_mtu, c.mtu);
    EXPECT_EQ(got->second.identifier, e.identifier);
  }
}

TEST(EchoMatcher, TimeOutsOwnersAndRoundTrips) {
  const IpAddr src = ip("10.9.0.1");
  auto reply_to = [&](const Echo& e, uint16_t wire) {
    return FakeTracePath::ipv4(e.target, src, message(0, wire, e.sequence, e.size));
  };
  // Past its time-out an echo is answered no more, and counts no more.
  {
    Echo e = echo_to("10.9.9.9");
    e.timeout = milliseconds(100);
    OneEcho one(e);
    // Offered 150 ms after a send with a 100 ms wait: nothing is answered, and the late offer also
    // removes the echo.
    EXPECT_FALSE(one.offer(reply_to(e, one.wire), "10.9.9.9", milliseconds(150)));
    EXPECT_EQ(one.matcher.waiting(7), 0u);
    OneEcho two(e);
    // `expire` at 99 ms keeps the echo and at 101 ms drops it, so the wait is measured from
    // `sent.steady`.
    two.matcher.expire(two.sent.steady + milliseconds(99));
    EXPECT_EQ(two.matcher.waiting(7), 1u);
    two.matcher.expire(two.sent.steady + milliseconds(101));
    EXPECT_EQ(two.matcher.waiting(7), 0u);
  }
  // Two owners' echoes with the same sequence to the same target: each answer to its own, and
  // none for an owner that is gone.
  {
    EchoMatcher m(false);
    const Echo e = echo_to("10.9.9.9");
    const auto sent = SentAt::now();
    // Three owners send the same echo to the same target; each gets its own wire identifier, which
    // is what tells their replies apart.
    const uint16_t w1 = m.expect(e, 1, sent), w2 = m.expect(e, 2, sent), w3 = m.expect(e, 3, sent);
    EXPECT_NE(w1, w2);
    EXPECT_EQ(m.waiting(1), 1u);
    // Replies are offered out of order, so matching goes by wire identifier, not by the order of
    // sends.
    EXPECT_EQ(m.offer(reply_to(e, w2), e.target, std::nullopt, sent.steady)->first, 2u);
    EXPECT_EQ(m.offer(reply_to(e, w1), e.target, std::nullopt, sent.steady)->first, 1u);
    m.forget_owner(3);
    EXPECT_FALSE(m.offer(reply_to(e, w3), e.target, std::nullopt, sent.steady));
  }
  // The round trip is the kernel's stamp less the send's wall-clock time, unless the monotonic
  // clock contradicts it (a clock step): then it is the time of the reading.
  struct Case {
    timespec stamp;
    milliseconds want;
  };
  // The send's wall clock is 100.0 s and the reading is 10 ms later by the monotonic clock. A
  // stamp of 100.004 gives 4 ms. 100.020 gives 20 ms, more than the 10 ms that passed, so 10 ms.
  // 99.990 lies before the send, so 10 ms as well.
  for (const Case c : {Case{{100, 4'000'000}, milliseconds(4)}, Case{{100, 20'000'000}, milliseconds(10)},
                       Case{{99, 990'000'000}, milliseconds(10)}}) {
    EchoMatcher m(false);
    const Echo e = echo_to("10.9.9.9");
    SentAt sent;
    sent.steady = EchoClock::now();
    sent.real = {100, 0};
    const uint16_t w = m.expect(e, 0, sent);
    auto a = m.offer(reply_to(e, w), e.target, c.stamp, sent.steady + milliseconds(10));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->second.round_trip, c.want) << c.stamp.tv_sec << "." << c.stamp.tv_nsec;
  }
}

TEST(EchoMatcher, RequestsOnTheWire) {
  Echo e = echo_to("10.9.9.9", 7);
  e.size = 3;
  e.pattern = 0xab;
  const auto v4 = EchoMatcher::request_bytes(false, e, 0x4321);
  // IPv4: type 8, code 0, checksum, identifier 0x4321 and sequence 7 big-endian, then three 0xab
  // bytes.
  EXPECT_EQ(v4, FakeTracePath::with_checksum({8, 0, 0, 0, 0x43, 0x21, 0, 7, 0xab, 0xab, 0xab}));
  // A message carrying a correct checksum sums to zero over all its bytes.
  EXPECT_EQ(checksum(v4), 0);
  const auto v6 = EchoMatcher::request_bytes(true, e, 0x4321);
  // ICMPv6: type 128 with the checksum left zero for the kernel to fill in.
  EXPECT_EQ(v6, (std::vector<uint8_t>{128, 0, 0, 0, 0x43, 0x21, 0, 7, 0xab, 0xab, 0xab}));
}

// What the network helper sends for a session: one host's address of the session's family, a
// bounded size and wait.
TEST(EchoService, RefusesWhatIsNoEchoToOneHost) {
  struct Case {
    std::string target;
    bool v6;
    uint16_t size;
    milliseconds timeout;
    // The expected refusal is a prefix of the message, so any text after it may vary.
    std::string refusal;  // empty: sent
  };
  const std::string group = "only one host's address is pinged";
  // The first four cases are the bounds that still pass: 1472 bytes, 5000 ms, a size of 0 and a
  // wait of 1 ms; 1473 bytes, 0 ms and 5001 ms just past them are refused.
  const std::vector<Case> cases = {
      {"10.9.9.9", false, 32, milliseconds(3000), ""},
      {"127.0.0.1", false, 1472, milliseconds(5000), ""},
      {"fd00::1", true, 36, milliseconds(1000), ""},
      {"::1", true, 0, milliseconds(1), ""},
      {"0.0.0.0", false, 32, milliseconds(3000), "that address is no host's"},
      {"0.1.2.3", false, 32, milliseconds(3000), "that address is no host's"},
      {"224.0.0.1", false, 32, milliseconds(3000), group},
      {"239.255.255.250", false, 32, milliseconds(3000), group},
      {"240.0.0.1", false, 32, milliseconds(3000), group},
      {"255.255.255.255", false, 32, milliseconds(3000), group},
      {"::", true, 32, milliseconds(3000), "that address is no host's"},
      {"ff02::1", true, 32, milliseconds(3000), group},
      {"::ffff:10.9.9.9", true, 32, milliseconds(3000), "an IPv4 address goes by IPv4"},
      {"10.9.9.9", true, 32, milliseconds(3000), "the session is for IPv6"},
      {"fd00::1", false, 32, milliseconds(3000), "the session is for IPv4"},
      {"10.9.9.9", false, 1473, milliseconds(3000), "an echo carries 1472 bytes at most"},
      {"10.9.9.9", false, 32, milliseconds(0), "an echo is waited for 5000 ms at most"},
      {"10.9.9.9", false, 32, milliseconds(5001), "an echo is waited for 5000 ms at most"},
  };
  for (const auto& c : cases) {
    Echo e = echo_to(c.target);
    e.size = c.size;
    e.timeout = c.timeout;
    // No value means the echo would be sent; otherwise it holds the reason given to the session.
    const auto why = rights::echo_refusal(e, c.v6);
    if (c.refusal.empty())
      EXPECT_FALSE(why) << c.target << ": " << *why;
    else
      EXPECT_TRUE(why && why->starts_with(c.refusal)) << c.target << " size " << c.size << ": " << why.value_or("sent");
  }
}

TEST(EchoService, RateIsASecondsWorthAtOnceThenEvenlyRefilled) {
  // 100 echoes a second: the first second's worth may go at once, and one more is allowed every 10
  // ms after that.
  rights::EchoRate rate(100);
  const auto t0 = EchoClock::now();
  int allowed = 0;
  // At a single instant, 100 of 150 tries pass.
  for (int i = 0; i < 150; ++i) allowed += rate.allow(t0);
  EXPECT_EQ(allowed, 100);
  // 9 ms refills less than one echo, 10 ms exactly one, and that one is used by the first try at
  // that instant.
  EXPECT_FALSE(rate.allow(t0 + milliseconds(9)));
  EXPECT_TRUE(rate.allow(t0 + milliseconds(10)));
  EXPECT_FALSE(rate.allow(t0 + milliseconds(10)));
  // A long pause fills it to one second's worth, no more.
  allowed = 0;
  // Five seconds would refill 500, but the bucket holds 100 at most.
  for (int i = 0; i < 150; ++i) allowed += rate.allow(t0 + seconds(5));
  EXPECT_EQ(allowed, 100);
}

TEST(EchoSession, MessagesCarryEveryValueOfAnEchoAndAnAnswer) {
  // Each value is set to an edge of its range (sequence 65535, 1472 bytes, TTL 255) and must come
  // back unchanged through a message for both families.
  for (const bool v6 : {false, true}) {
    Echo e;
    e.target = ip(v6 ? "fd00:9::9" : "10.9.8.7");
    e.identifier = 0xbeef;
    e.sequence = 65535;
    e.size = 1472;
    e.pattern = 0xa5;
    e.ttl = 255;
    e.tos = 0xb8;
    e.dont_fragment = true;
    e.timeout = milliseconds(4321);
    const auto sent = rights::send_message(e, v6);
    EXPECT_EQ(sent.op, static_cast<uint32_t>(rights::EchoOp::Send));
    const Echo back = rights::echo_of(sent, v6);
    EXPECT_EQ(back.target, e.target);
    EXPECT_EQ(std::tie(back.identifier, back.sequence, back.size, back.pattern, back.ttl, back.tos),
              std::tie(e.identifier, e.sequence, e.size, e.pattern, e.ttl, e.tos));
    EXPECT_TRUE(back.dont_fragment);
    EXPECT_EQ(back.timeout, e.timeout);

    EchoAnswer a;
    a.kind = v6 ? AnswerKind::PacketTooBig : AnswerKind::Unreachable;
    a.code = 4;
    a.from = ip(v6 ? "fd00:1::1" : "10.1.1.1");
    a.identifier = 0xbeef;
    a.sequence = 7;
    a.round_trip = nanoseconds(12'345'678);
    a.next_hop_mtu = 1280;
    const auto said = rights::answer_message(a, v6);
    EXPECT_EQ(said.op, static_cast<uint32_t>(rights::EchoOp::Answer));
    const EchoAnswer got = rights::answer_of(said, v6);
    EXPECT_EQ(got.kind, a.kind);
    EXPECT_EQ(got.from, a.from);
    EXPECT_EQ(std::tie(got.code, got.identifier, got.sequence), std::tie(a.code, a.identifier, a.sequence));
    EXPECT_EQ(got.round_trip, a.round_trip);
    EXPECT_EQ(got.next_hop_mtu, a.next_hop_mtu);
    a.next_hop_mtu.reset();
    // An answer with no MTU must also come back with none, not a zero.
    EXPECT_FALSE(rights::answer_of(rights::answer_message(a, v6), v6).next_hop_mtu);
  }
}

}  // namespace
}  // namespace pelnira::platform::icmp
