/*
 * Converts between the values of one echo or one answer (icmp::Echo, icmp::EchoAnswer) and the
 * fixed-size EchoMessage, both ways. send_message and echo_of form the pair for a Send message,
 * and answer_message and answer_of the pair for an Answer. Fields that a message kind does not use
 * keep EchoMessage's zero defaults.
 */
#include "platform/sim/net/rights/echo_protocol.hpp"

#include <algorithm>
#include <cstring>

namespace pelnira::platform::sim::rights {

namespace {
// An IPv4 address fills only the first four of the message's 16 address bytes; the other twelve
// keep their zero initializer.
size_t address_bytes(bool v6) { return v6 ? 16 : 4; }
}  // namespace

EchoMessage send_message(const icmp::Echo& echo, bool v6) {
  EchoMessage m;
  m.op = static_cast<uint32_t>(EchoOp::Send);
  std::memcpy(m.address, echo.target.bytes.data(), address_bytes(v6));
  m.identifier = echo.identifier;
  m.sequence = echo.sequence;
  m.size = echo.size;
  m.pattern = echo.pattern;
  m.ttl = echo.ttl;
  m.tos = echo.tos;
  m.dont_fragment = echo.dont_fragment ? 1 : 0;
  // A negative time-out is clamped before the unsigned cast, so -5 ms goes out as 0 instead of a
  // huge wait.
  m.timeout_ms = static_cast<uint32_t>(std::max<int64_t>(echo.timeout.count(), 0));
  return m;
}

icmp::Echo echo_of(const EchoMessage& m, bool v6) {
  icmp::Echo e;
  e.target.v6 = v6;
  std::memcpy(e.target.bytes.data(), m.address, address_bytes(v6));
  e.identifier = m.identifier;
  e.sequence = m.sequence;
  e.size = m.size;
  e.pattern = m.pattern;
  e.ttl = m.ttl;
  e.tos = m.tos;
  e.dont_fragment = m.dont_fragment != 0;
  e.timeout = std::chrono::milliseconds(m.timeout_ms);
  return e;
}

EchoMessage answer_message(const icmp::EchoAnswer& a, bool v6) {
  EchoMessage m;
  m.op = static_cast<uint32_t>(EchoOp::Answer);
  std::memcpy(m.address, a.from.bytes.data(), address_bytes(v6));
  m.identifier = a.identifier;
  m.sequence = a.sequence;
  m.kind = static_cast<uint8_t>(a.kind);
  m.code = a.code;
  // No MTU goes out as 0. answer_of reads 0 back as none, so a real MTU of 0 cannot be told apart
  // from none.
  m.next_hop_mtu = a.next_hop_mtu.value_or(0);
  m.round_trip_ns = static_cast<uint64_t>(std::max<int64_t>(a.round_trip.count(), 0));
  return m;
}

icmp::EchoAnswer answer_of(const EchoMessage& m, bool v6) {
  icmp::EchoAnswer a;
  a.kind = static_cast<icmp::AnswerKind>(m.kind);
  a.code = m.code;
  a.from.v6 = v6;
  std::memcpy(a.from.bytes.data(), m.address, address_bytes(v6));
  a.identifier = m.identifier;
  a.sequence = m.sequence;
  a.round_trip = std::chrono::nanoseconds(m.round_trip_ns);
  // Only a nonzero value sets the optional, mirroring answer_message's 0-for-none.
  if (m.next_hop_mtu) a.next_hop_mtu = m.next_hop_mtu;
  return a;
}

}  // namespace pelnira::platform::sim::rights
