// The traceroute engine over a simulated path: rounds and per-hop statistics. (What answers a
// probe is the echo port's matching: echo_port_test.cpp.)
#include <gtest/gtest.h>

#include "platform/icmp.hpp"
#include "platform/traceroute.hpp"
#include "test_support/fake_trace_path.hpp"

using namespace std::chrono;
using pelnira::test::FakeHop;
using pelnira::test::FakeTracePath;

namespace pelnira::platform::traceroute {
namespace {

// Dereferences the parse result unchecked, so it is only used on literals that are valid
// addresses.
IpAddr ip(const std::string& s) { return *IpAddr::parse(s); }

// An ICMP message of that type, with its checksum.
std::vector<uint8_t> echo(uint8_t type, uint16_t id, uint16_t seq, size_t size) {
  // Builds an echo request and then overwrites its type byte. This invalidates the checksum, so
  // with_checksum recomputes it over the changed message.
  auto m = pelnira::platform::icmp::build_echo_request(id, seq, std::vector<uint8_t>(size, 0));
  m[0] = type;
  return FakeTracePath::with_checksum(m);
}

// The address reader of traces and of the path MTU probe's target takes whole texts only.
TEST(TracerouteAddress, ReadsWholeTextsOnly) {
  // Parsing round-trips both families. An embedded NUL, trailing text, a trailing space or an
  // empty string are all rejected, so only a text that is entirely an address parses.
  EXPECT_EQ(IpAddr::parse("10.0.0.1")->to_string(), "10.0.0.1");
  EXPECT_EQ(IpAddr::parse("2001:db8::1")->to_string(), "2001:db8::1");
  for (const std::string& text : {std::string("127.0.0.1\0zzz", 13), std::string("::1\0", 4), std::string("\0", 1),
                                  std::string("192.0.2.1 "), std::string("")})
    EXPECT_FALSE(IpAddr::parse(text)) << text;
}

TEST(TracerouteHopTable, StatisticsOfOneHop) {
  // After four probes on one hop, three samples remain, the oldest having been dropped.
  HopTable t(3);
  t.add_probe(2, ip("10.0.0.1"), milliseconds(10));
  auto h = t.snapshot().hops;
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].ttl, 2);
  EXPECT_FALSE(h[0].jitter);  // one reply: no jitter yet
  EXPECT_EQ(h[0].last, h[0].best);
  EXPECT_EQ(h[0].best, h[0].worst);

  // A lost probe counts as sent but not received, and it leaves an empty sample.
  t.add_probe(2, std::nullopt, std::nullopt);
  t.add_probe(2, ip("10.0.0.2"), milliseconds(4));
  t.add_probe(2, ip("10.0.0.1"), milliseconds(7));
  // Adds empty rows for TTL 1 and TTL 3 around the existing TTL 2, so the snapshot lists three
  // hops in TTL order.
  t.cover(1, 3);
  h = t.snapshot().hops;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].ttl, 1);
  EXPECT_EQ(h[0].sent, 0u);
  const HopStats& s = h[1];
  // Four sent and three replies totalling 10+4+7=21ms; last is 7, best 4 and worst 10. Addresses
  // are kept once each in the order first seen.
  EXPECT_EQ(s.sent, 4u);
  EXPECT_EQ(s.recv, 3u);
  EXPECT_EQ(s.total, milliseconds(21));
  EXPECT_EQ(s.last, milliseconds(7));
  EXPECT_EQ(s.best, milliseconds(4));
  EXPECT_EQ(s.worst, milliseconds(10));
  EXPECT_EQ(s.jitter, milliseconds(3));  // |7 - 4|: the lost probe in between is not a reply
  EXPECT_EQ(s.addrs, (std::vector<IpAddr>{ip("10.0.0.1"), ip("10.0.0.2")}));
  EXPECT_EQ(s.samples.size(), 3u);  // the oldest sample went
  EXPECT_FALSE(s.samples[0]);
  // Drops every hop above TTL 1.
  t.truncate_after(1);
  EXPECT_EQ(t.snapshot().hops.size(), 1u);
}

// Gathers what one run produced: each round as the callback saw it, the final snapshot, and the
// error from creation or from running.
struct Traced {
  std::vector<Round> rounds;
  Snapshot snapshot;
  std::optional<std::string> error;
};

Traced trace(std::unique_ptr<FakeTracePath> path, uint64_t rounds, uint8_t max_inflight = 24) {
  Config c = pelnira::test::quick_config(Config{});
  c.target = path->target();
  c.max_rounds = rounds;
  c.max_inflight = max_inflight;
  Traced out;
  // A creation error returns at once with no rounds and an empty snapshot.
  auto tracer = Tracer::create(c, std::move(path));
  if (!tracer) {
    out.error = tracer.error();
    return out;
  }
  // The callback runs once per finished round. The snapshot is read even when run failed, so a
  // test sees the statistics gathered up to the failure.
  auto s = (*tracer)->run([&](const Round& r) { out.rounds.push_back(r); });
  if (!s) out.error = s.error();
  out.snapshot = (*tracer)->snapshot();
  return out;
}

TEST(Tracer, ChainStopsAtTheTarget) {
  auto path = std::make_unique<FakeTracePath>(
      std::vector<FakeHop>{{"10.1.0.1", microseconds(300)}, {std::nullopt}, {"10.3.0.1", microseconds(900)}},
      "10.9.9.9", microseconds(1500));
  // Another program's echo reply from the target must not count as ours.
  path->add_noise(FakeTracePath::ipv4(*IpAddr::parse("10.9.9.9"), FakeTracePath::target_src(), echo(0, 4242, 33434, 8)),
                  "10.9.9.9");
  // Three rounds, so each of the four hops is probed three times.
  auto t = trace(std::move(path), 3);
  ASSERT_FALSE(t.error) << *t.error;
  ASSERT_EQ(t.rounds.size(), 3u);

  // Round one probes up to the in-flight limit; what went past the target is skipped.
  const Round& r1 = t.rounds[0];
  EXPECT_EQ(r1.largest_ttl, 4);
  // Round one holds a slot for each TTL up to 30. Probes past TTL 4 are skipped or never sent once
  // the target has answered.
  ASSERT_EQ(r1.probes.size(), 30u);
  EXPECT_EQ(r1.probes[0].state, ProbeState::Complete);
  EXPECT_EQ(r1.probes[1].state, ProbeState::Awaited);
  EXPECT_EQ(r1.probes[3].state, ProbeState::Complete);
  EXPECT_EQ(r1.probes[4].state, ProbeState::Skipped);
  for (size_t i = 4; i < r1.probes.size(); ++i)
    EXPECT_TRUE(r1.probes[i].state == ProbeState::Skipped || r1.probes[i].state == ProbeState::NotSent) << i;
  // Later rounds go no further than the target.
  EXPECT_EQ(t.rounds[1].probes.size(), 4u);
  EXPECT_EQ(t.rounds[2].largest_ttl, 4);

  const auto& hops = t.snapshot.hops;
  ASSERT_EQ(hops.size(), 4u);
  const std::vector<std::string> want = {"10.1.0.1", "", "10.3.0.1", "10.9.9.9"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hops[i].ttl, i + 1);
    EXPECT_EQ(hops[i].sent, 3u);
    if (want[i].empty()) {
      // The silent hop keeps its three sends but has no address, no replies and no best time.
      EXPECT_TRUE(hops[i].addrs.empty());
      EXPECT_EQ(hops[i].recv, 0u);
      EXPECT_FALSE(hops[i].best);
      continue;
    }
    ASSERT_EQ(hops[i].addrs.size(), 1u);
    EXPECT_EQ(hops[i].addrs[0].to_string(), want[i]);
    EXPECT_EQ(hops[i].recv, 3u);
    EXPECT_TRUE(hops[i].jitter);
  }
  // The simulated delays order the hops' times.
  EXPECT_LT(*hops[0].best, *hops[2].best);
  EXPECT_LT(*hops[2].best, *hops[3].best);
  EXPECT_GE(*hops[3].best, microseconds(1500));
}

TEST(Tracer, LossAndSendFailures) {
  // TTL 1 can never be sent and half of TTL 2's probes are dropped, while TTL 3 is the target.
  auto path = std::make_unique<FakeTracePath>(std::vector<FakeHop>{{"10.1.0.1"}, {"10.2.0.1"}}, "10.9.9.9");
  path->drop_every(2, 2);  // half of TTL 2's probes
  path->fail_ttl(1);
  auto t = trace(std::move(path), 4);
  ASSERT_FALSE(t.error);
  const auto& hops = t.snapshot.hops;
  ASSERT_EQ(hops.size(), 3u);
  // A failed send is marked Failed in the round but is not counted as sent.
  EXPECT_EQ(hops[0].sent, 0u);  // a probe that could not be sent is not counted
  EXPECT_EQ(t.rounds[0].probes[0].state, ProbeState::Failed);
  EXPECT_EQ(hops[1].sent, 4u);
  // Over four rounds, TTL 2 sent four probes and got two replies, while the target answered all
  // four.
  EXPECT_EQ(hops[1].recv, 2u);
  EXPECT_EQ(hops[2].recv, 4u);
}

TEST(Tracer, NothingSendableFailsTheRun) {
  // No hops, and every send fails.
  auto path = std::make_unique<FakeTracePath>(std::vector<FakeHop>{}, "10.9.9.9");
  path->fail_all();
  auto t = trace(std::move(path), 3);
  ASSERT_TRUE(t.error);
  // When no probe at all can be sent, run fails with the send error and delivers no round.
  EXPECT_EQ(*t.error, "cannot send a probe: Network is unreachable (os error 101)");
  EXPECT_TRUE(t.rounds.empty());
}

TEST(Tracer, SilentPathKeepsTheInFlightLimit) {
  // Forty silent hops with at most five probes in flight. No reply ever frees a slot, so only TTLs
  // 1 to 5 are sent and the other 25 slots of round one stay unsent.
  std::vector<FakeHop> silent(40, FakeHop{std::nullopt});
  auto t = trace(std::make_unique<FakeTracePath>(silent, "10.9.9.9"), 2, 5);
  ASSERT_FALSE(t.error);
  ASSERT_EQ(t.rounds.size(), 2u);
  unsigned awaited = 0, not_sent = 0;
  for (const auto& p : t.rounds[0].probes) {
    awaited += p.state == ProbeState::Awaited;
    not_sent += p.state == ProbeState::NotSent;
  }
  EXPECT_EQ(awaited, 5u);
  EXPECT_EQ(not_sent, 25u);
  EXPECT_EQ(t.rounds[0].largest_ttl, 5);
  ASSERT_EQ(t.snapshot.hops.size(), 5u);
  // Hop 5 was probed once in each of the two rounds and never answered.
  EXPECT_EQ(t.snapshot.hops[4].sent, 2u);
  EXPECT_EQ(t.snapshot.hops[4].recv, 0u);
}

TEST(Tracer, ConfigurationErrorsHaveTexts) {
  // Configuration checks happen in Tracer::create, before any probe, and each failure has a text
  // naming the value and its bound.
  Config c;
  c.target = ip("10.9.9.9");
  c.first_ttl = 0;
  auto t = Tracer::create(c, std::make_unique<FakeTracePath>(std::vector<FakeHop>{}, "10.9.9.9"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "first TTL 0 must lie between 1 and the maximum TTL 30");
  c.first_ttl = 1;
  // With the TTL fixed, the packet size check is the one that fails.
  c.packet_size = 20;
  t = Tracer::create(c, std::make_unique<FakeTracePath>(std::vector<FakeHop>{}, "10.9.9.9"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "packet size 20 is below 28");
}

}  // namespace

}  // namespace pelnira::platform::traceroute
