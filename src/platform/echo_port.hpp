#pragma once
// The system's echo call: ICMP and ICMPv6 echo requests sent with the options the caller gives
// (TTL, type of service, don't-fragment, size), and back only the answers that belong to the
// caller's own echoes, as values: an echo reply from the target, or a router's time-exceeded,
// unreachable or packet-too-big that quotes the echo. No packet's bytes reach the caller.
//
// On Windows this is IcmpSendEcho2 / Icmp6SendEcho2 with IP_OPTION_INFORMATION. On Linux it is a
// raw ICMP socket of the process that holds the network's rights: this one (a root start), or
// the network helper of a start for a user, which sends the echoes itself and passes the answers
// on over an echo session (platform/sim/net/raw_echo.hpp, platform/sim/net/rights/).
#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ip_addr.hpp"
#include "util/result.hpp"

namespace pelnira::platform::icmp {

using EchoClock = std::chrono::steady_clock;

// One echo request as the system's echo call takes it.
struct Echo {
  IpAddr target;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  uint16_t size = 0;    // payload bytes, each of them `pattern`
  uint8_t pattern = 0;
  uint8_t ttl = 0;      // 0: the system's default
  uint8_t tos = 0;      // type of service (IPv6: traffic class)
  bool dont_fragment = false;
  std::chrono::milliseconds timeout{3000};  // how long its answer is waited for
};

enum class AnswerKind : uint8_t { EchoReply = 1, TimeExceeded = 2, Unreachable = 3, PacketTooBig = 4 };

// What answered one of the caller's echoes: the caller's own identifier and sequence, who
// answered, and the round trip from the send to the kernel's receive time stamp.
struct EchoAnswer {
  AnswerKind kind = AnswerKind::EchoReply;
  uint8_t code = 0;
  IpAddr from;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  std::chrono::nanoseconds round_trip{0};
  std::optional<uint32_t> next_hop_mtu;  // fragmentation needed, packet too big
};

// Echoes of one family. Used from one thread at a time.
class EchoPort {
 public:
  virtual ~EchoPort() = default;
  virtual bool v6() const = 0;
  // Sends one echo; the system's refusal in words ("Message too long (os error 90)" when the
  // kernel already knows a smaller path MTU and don't-fragment is set), or the helper's.
  virtual util::Status send(const Echo& echo) = 0;
  // The next answer that has come, without waiting; none when nothing has (yet).
  virtual std::optional<EchoAnswer> take() = 0;
  // A descriptor that becomes readable when `take` may have more, for poll or an event loop.
  virtual int wait_handle() const = 0;
  // Nothing can come any more: the socket failed, or the helper's session closed.
  virtual bool ended() const = 0;
  // "raw" for a socket of this process, "helper" for a session of the network helper's.
  virtual std::string_view kind() const = 0;

  // Waits at most `timeout` for the next answer.
  std::optional<EchoAnswer> receive(std::chrono::milliseconds timeout);
};

// An echo port of the process that holds the network's rights: this one, or the network helper
// of a start for a user; the system's refusal.
util::Result<std::unique_ptr<EchoPort>> open_echo_port(bool v6);

// When an echo left: both clocks, read right before its send. The wall clock is what the
// kernel's receive stamps are in; the monotonic one bounds them against a clock step.
struct SentAt {
  EchoClock::time_point steady;
  timespec real{};
  static SentAt now();
};

// The round trip of an echo sent at `sent` whose answer is read at `now`, the kernel's receive
// stamp `stamp` where it has one: the stamp, unless the monotonic clock contradicts it (a clock
// step in between), else the time until this reading.
std::chrono::nanoseconds round_trip(const SentAt& sent, const std::optional<timespec>& stamp,
                                    EchoClock::time_point now);

// The echoes a port waits answers for, and the one reading of received messages that finds the
// echo a message answers. Each echo goes out with an identifier of the matcher's own drawing, so
// that no other socket's traffic (another user's pings with the caller's identifier) is taken for
// an answer, and the caller's identifier and sequence come back in the answer. An echo is
// answered at most once, and not after its time-out.
class EchoMatcher {
 public:
  explicit EchoMatcher(bool v6) : v6_(v6) {}

  // Notes `echo` of `owner`, about to be sent: the identifier it goes out with.
  uint16_t expect(const Echo& echo, uint64_t owner, const SentAt& sent);
  // An echo whose send failed waits no more.
  void forget(uint16_t wire_identifier, uint16_t sequence);
  // One received message from `from`: for IPv4 the datagram with its IP header (as a raw socket
  // gives it), for IPv6 the ICMPv6 message alone; `stamp` the kernel's receive time. The
  // answer and its owner, when it answers a waiting echo.
  std::optional<std::pair<uint64_t, EchoAnswer>> offer(std::span<const uint8_t> message, const IpAddr& from,
                                                      const std::optional<timespec>& stamp, EchoClock::time_point now);
  // Forgets the echoes whose time-out has passed.
  void expire(EchoClock::time_point now);
  void forget_owner(uint64_t owner);
  size_t waiting(uint64_t owner) const;

  // The echo request on the wire: header and payload; IPv4's checksum filled in (the kernel
  // fills ICMPv6's).
  static std::vector<uint8_t> request_bytes(bool v6, const Echo& echo, uint16_t wire_identifier);

 private:
  struct Waiting {
    uint64_t owner = 0;
    IpAddr target;
    uint16_t identifier = 0;
    uint16_t size = 0;
    uint8_t pattern = 0;
    SentAt sent;
    EchoClock::time_point expires;
  };
  bool v6_;
  std::map<std::pair<uint16_t, uint16_t>, Waiting> waiting_;  // by identifier on the wire and sequence
};

}  // namespace pelnira::platform::icmp
