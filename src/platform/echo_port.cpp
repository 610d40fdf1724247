/*
 * Turns received ICMP and ICMPv6 messages into answers for the caller's own echoes. read_v4 and
 * read_v6 read each message into a Said, and EchoMatcher finds the waiting echo it answers, keyed
 * by identifier on the wire and sequence. The matcher expects calls in this order: expect before
 * each send, forget when that send fails, offer for each received message, and expire from time to
 * time. EchoPort::receive waits on a port's handle until an answer comes, and round_trip picks the
 * kernel stamp or the monotonic time.
 */
#include "platform/echo_port.hpp"

#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/icmp.hpp"

namespace pelnira::platform::icmp {

namespace {

// Only a bare fixed IPv6 header is accepted in a quoted packet; quotes with extension headers are
// rejected.
constexpr size_t kV6HeaderSize = 40;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolIcmpV6 = 58;
// Fragmentation needed: the router's next-hop MTU is in the header's second word.
constexpr uint8_t kFragmentationNeeded = 4;

// What a received message says, before it is known to be about one of ours.
struct Said {
  AnswerKind kind = AnswerKind::EchoReply;
  uint8_t code = 0;
  IpAddr echo_target;  // where the echo it answers went
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  std::optional<uint32_t> next_hop_mtu;
  std::span<const uint8_t> data;  // an echo reply's payload
};

std::optional<Said> read_v4(std::span<const uint8_t> datagram, const IpAddr& from) {
  auto ip = parse_ipv4(datagram);
  if (!ip || ip->protocol != kProtocolIcmp) return std::nullopt;
  // A raw socket gets messages the kernel has not checked.
  auto m = parse_message(ip->payload, /*verify=*/true);
  if (!m) return std::nullopt;
  Said s;
  s.code = m->code;
  if (m->type == kEchoReply) {
    if (m->code != 0) return std::nullopt;
    // A reply's sender is taken as the echo's target; offer then compares it with the target the
    // echo was sent to.
    s.echo_target = from;
    s.identifier = m->identifier;
    s.sequence = m->sequence;
    s.data = m->body;
    return s;
  }
  auto quoted = quoted_echo(*m);
  if (!quoted) return std::nullopt;
  // Any message whose quote quoted_echo accepts but that is not time exceeded counts as
  // unreachable.
  s.kind = m->type == kTimeExceeded ? AnswerKind::TimeExceeded : AnswerKind::Unreachable;
  const auto dest = quoted->destination.to_bytes();
  std::copy(dest.begin(), dest.end(), s.echo_target.bytes.begin());
  s.identifier = quoted->identifier;
  s.sequence = quoted->sequence;
  // In fragmentation-needed the MTU is the low half of the second word, read here as sequence. For
  // example, 1400 gives 1400, while 0 means the router gave none and leaves it empty.
  if (m->type == kDestinationUnreachable && m->code == kFragmentationNeeded && m->sequence != 0)
    s.next_hop_mtu = m->sequence;
  return s;
}

std::optional<Said> read_v6(std::span<const uint8_t> bytes, const IpAddr& from) {
  // The kernel checks an ICMPv6 raw socket's checksums itself.
  auto m = parse_message(bytes, /*verify=*/false);
  if (!m) return std::nullopt;
  Said s;
  s.code = m->code;
  if (m->type == kV6EchoReply) {
    if (m->code != 0) return std::nullopt;
    s.echo_target = from;
    s.identifier = m->identifier;
    s.sequence = m->sequence;
    s.data = m->body;
    return s;
  }
  if (m->type != kV6Unreachable && m->type != kV6PacketTooBig && m->type != kV6TimeExceeded) return std::nullopt;
  // The quoted packet: our IPv6 header (no extension headers) and the echo request's header.
  const auto q = m->body;
  // Needs the fixed header plus an ICMP header, version nibble 6 and next header 58 at byte 6.
  if (q.size() < kV6HeaderSize + kHeaderSize || (q[0] >> 4) != 6 || q[6] != kProtocolIcmpV6) return std::nullopt;
  auto echo = parse_message(q.subspan(kV6HeaderSize), /*verify=*/false);
  if (!echo || echo->type != kV6EchoRequest) return std::nullopt;
  s.kind = m->type == kV6TimeExceeded ? AnswerKind::TimeExceeded
           : m->type == kV6PacketTooBig ? AnswerKind::PacketTooBig
                                        : AnswerKind::Unreachable;
  s.echo_target.v6 = true;
  // Bytes 24 to 39 of the quoted IPv6 header are its destination address, the echo's target.
  std::copy(q.begin() + 24, q.begin() + 40, s.echo_target.bytes.begin());
  s.identifier = echo->identifier;
  s.sequence = echo->sequence;
  // The MTU is the header's whole second word.
  if (m->type == kV6PacketTooBig) s.next_hop_mtu = uint32_t{m->identifier} << 16 | m->sequence;
  return s;
}

uint16_t draw_identifier() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id)
    id = static_cast<uint16_t>(EchoClock::now().time_since_epoch().count() >> 10);
  return id;
}

}  // namespace

std::optional<EchoAnswer> EchoPort::receive(std::chrono::milliseconds timeout) {
  const auto deadline = EchoClock::now() + timeout;
  for (;;) {
    // Answers already queued come back before any poll; a port that has ended returns none only
    // once nothing is left to take.
    if (auto a = take()) return a;
    if (ended()) return std::nullopt;
    // The remainder is rounded up, so a fraction of a millisecond still polls for 1 ms rather than
    // 0. EINTR and a timed-out or readable poll all loop back to take.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - EchoClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{wait_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
  }
}

SentAt SentAt::now() {
  SentAt s;
  s.steady = EchoClock::now();
  ::clock_gettime(CLOCK_REALTIME, &s.real);
  return s;
}

std::chrono::nanoseconds round_trip(const SentAt& sent, const std::optional<timespec>& stamp,
                                    EchoClock::time_point now) {
  const std::chrono::nanoseconds elapsed = now - sent.steady;
  if (!stamp) return elapsed;
  const auto stamped = std::chrono::seconds(stamp->tv_sec - sent.real.tv_sec) +
                       std::chrono::nanoseconds(stamp->tv_nsec - sent.real.tv_nsec);
  // The stamp counts only inside [0, elapsed]. For example, sent at 10.000 s wall time, stamped at
  // 10.002 s, with 3 ms elapsed gives 2 ms. A clock step that makes it negative or longer gives
  // elapsed.
  return stamped >= std::chrono::nanoseconds(0) && stamped <= elapsed ? stamped : elapsed;
}

uint16_t EchoMatcher::expect(const Echo& echo, uint64_t owner, const SentAt& sent) {
  uint16_t wire = draw_identifier();
  // A clash with a waiting (identifier, sequence) redraws up to 8 times, then steps the identifier
  // by one, wrapping from 65535 to 0, until the key is free.
  for (int tries = 0; waiting_.count({wire, echo.sequence}); ++tries)
    wire = tries < 8 ? draw_identifier() : static_cast<uint16_t>(wire + 1);
  // The caller's identifier, target and payload shape are kept for matching; expires is the send's
  // steady time plus the echo's timeout.
  Waiting& w = waiting_[{wire, echo.sequence}];
  w.owner = owner;
  w.target = echo.target;
  w.identifier = echo.identifier;
  w.size = echo.size;
  w.pattern = echo.pattern;
  w.sent = sent;
  w.expires = sent.steady + echo.timeout;
  return wire;
}

void EchoMatcher::forget(uint16_t wire_identifier, uint16_t sequence) { waiting_.erase({wire_identifier, sequence}); }

std::optional<std::pair<uint64_t, EchoAnswer>> EchoMatcher::offer(std::span<const uint8_t> message, const IpAddr& from,
                                                                 const std::optional<timespec>& stamp,
                                                                 EchoClock::time_point now) {
  // A message from the other family is never read.
  if (from.v6 != v6_) return std::nullopt;
  auto said = v6_ ? read_v6(message, from) : read_v4(message, from);
  if (!said) return std::nullopt;
  auto it = waiting_.find({said->identifier, said->sequence});
  if (it == waiting_.end()) return std::nullopt;
  const Waiting& w = it->second;
  // An expired entry is dropped when found, so a late answer is neither returned nor left waiting.
  if (now > w.expires) {
    waiting_.erase(it);
    return std::nullopt;
  }
  // A wrong target leaves the echo waiting, so a message that only shares its identifier and
  // sequence does not use it up.
  if (said->echo_target != w.target) return std::nullopt;
  // An echo reply carries back what the echo carried.
  if (said->kind == AnswerKind::EchoReply &&
      (said->data.size() != w.size ||
       !std::all_of(said->data.begin(), said->data.end(), [&](uint8_t b) { return b == w.pattern; })))
    return std::nullopt;
  EchoAnswer a;
  a.kind = said->kind;
  a.code = said->code;
  a.from = from;
  // The answer carries the caller's identifier, not the one drawn for the wire.
  a.identifier = w.identifier;
  a.sequence = said->sequence;
  a.next_hop_mtu = said->next_hop_mtu;
  a.round_trip = round_trip(w.sent, stamp, now);
  const uint64_t owner = w.owner;
  // Erasing the entry makes a second answer to the same echo find nothing.
  waiting_.erase(it);
  return std::pair{owner, a};
}

void EchoMatcher::expire(EchoClock::time_point now) {
  // Strict >, as in offer: an answer arriving exactly at expires is still accepted.
  std::erase_if(waiting_, [&](const auto& e) { return now > e.second.expires; });
}

void EchoMatcher::forget_owner(uint64_t owner) {
  std::erase_if(waiting_, [&](const auto& e) { return e.second.owner == owner; });
}

size_t EchoMatcher::waiting(uint64_t owner) const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return e.second.owner == owner; }));
}

std::vector<uint8_t> EchoMatcher::request_bytes(bool v6, const Echo& echo, uint16_t wire_identifier) {
  // Size 0 gives a bare header; build_echo_request returns an IPv4 echo request with its checksum.
  const std::vector<uint8_t> payload(echo.size, echo.pattern);
  auto m = build_echo_request(wire_identifier, echo.sequence, payload);
  if (v6) {
    // The same layout as an ICMPv6 echo request; the kernel fills in its checksum.
    m[0] = kV6EchoRequest;
    m[2] = m[3] = 0;
  }
  return m;
}

}  // namespace pelnira::platform::icmp
