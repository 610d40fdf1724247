#pragma once
// What the program and its network helper say over an echo session: a sequenced packet socket
// of its own per session, one family (IPv4 or IPv6) each, given to the program by the helper
// (Op::EchoSession). Every message has one fixed size and begins with the version and the
// operation, which stay where they are in every version; a helper answers a message of another
// version or size with OtherVersion in its own version and does nothing else.
//
// The program asks for echoes as values (where to, identifier, sequence, size, TTL, type of
// service, don't-fragment, how long to wait); the helper builds each packet itself and says
// whether it went out, then passes back each answer to one of the session's echoes as values.
// No packet's bytes cross the session either way.
#include <cstddef>
#include <cstdint>

#include "platform/echo_port.hpp"

namespace pelnira::platform::sim::rights {

inline constexpr uint32_t kEchoVersion = 1;

enum class EchoOp : uint32_t {
  Send = 1,          // program → helper: one echo
  Sent = 2,          // helper → program: that echo (identifier, sequence) went out
  NotSent = 3,       // helper → program: it did not; error is the system's errno, or 0 and text the refusal
  Answer = 4,        // helper → program: an answer to one of the session's echoes
  OtherVersion = 5,  // helper → program: a message of another version or size, in the helper's version
};

inline constexpr size_t kEchoTextBytes = 240;

struct EchoMessage {
  uint32_t version = kEchoVersion;
  uint32_t op = 0;               // EchoOp
  uint8_t address[16] = {};      // Send: the target; Answer: who answered. IPv4 in the first four bytes.
  uint16_t identifier = 0;       // the program's, in every message about an echo
  uint16_t sequence = 0;
  uint16_t size = 0;             // Send: payload bytes
  uint8_t pattern = 0;           // Send: every payload byte
  uint8_t ttl = 0;               // Send: 0 for the system's default
  uint8_t tos = 0;               // Send: type of service (IPv6: traffic class)
  uint8_t dont_fragment = 0;     // Send
  uint8_t kind = 0;              // Answer: icmp::AnswerKind
  uint8_t code = 0;              // Answer: the ICMP code
  uint32_t timeout_ms = 0;       // Send: how long the answer is waited for
  uint32_t next_hop_mtu = 0;     // Answer: 0 where none was given
  int32_t error = 0;             // NotSent
  uint64_t round_trip_ns = 0;    // Answer: from the send to the kernel's receive stamp
  char text[kEchoTextBytes] = {};  // NotSent: the refusal, NUL-terminated
};
static_assert(sizeof(EchoMessage) == 296, "the session's messages have one size, without padding");

// The values of one echo and of one answer, both ways, for a session of that family: the one
// place that says which field of a message carries which value.
EchoMessage send_message(const icmp::Echo& echo, bool v6);
icmp::Echo echo_of(const EchoMessage& m, bool v6);
EchoMessage answer_message(const icmp::EchoAnswer& a, bool v6);
icmp::EchoAnswer answer_of(const EchoMessage& m, bool v6);

}  // namespace pelnira::platform::sim::rights
