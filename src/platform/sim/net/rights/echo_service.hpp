#pragma once
// The network helper's echoes, for the program of a start for a user, which may open no raw
// socket: the helper sends each echo itself over raw sockets of its own and passes back only the
// answers to the program's own echoes, as values (echo_protocol.hpp). A raw socket handed over
// would let any process of the user (code of theirs may run inside the program) forge packets
// and read every ICMP packet of the machine, other users' pings included.
//
// Each session is a socket pair of its own; the service serves them all on a thread of its own.
// It answers only messages whose kernel credentials carry the program's pid (a copy of a
// session's socket in any other process gets nothing), builds every packet itself (never
// IP_HDRINCL: the kernel sets the source and the protocol), sends only echo requests to a
// unicast address, and is bounded: sessions at once, echoes waiting per session, echoes a
// second in all, payload size and time-out. A session ends when its socket closes, and its
// waiting echoes with it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/echo_port.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

inline constexpr size_t kMaxEchoSessions = 16;
// A trace keeps a round's probes waiting (up to 30 hops) while the next round's go out.
inline constexpr size_t kMaxWaitingEchoes = 64;
inline constexpr unsigned kEchoesPerSecond = 100;
// The largest echo anything of the program's sends: the path MTU probe's 1500-byte packet.
inline constexpr uint16_t kMaxEchoPayload = 1472;
inline constexpr std::chrono::milliseconds kMaxEchoWait{5000};

class EchoService {
 public:
  // Serves the messages of the process `program` alone.
  explicit EchoService(pid_t program);
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  // A new session of that family: the program's end of its socket pair (close-on-exec), for the
  // caller to hand over and close; why not (the bound, or the system's refusal of a raw socket).
  util::Result<int> open_session(bool v6);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Why the helper does not send `echo` on a session of that family, or none.
std::optional<std::string> echo_refusal(const icmp::Echo& echo, bool v6);

// The echoes a second, for all sessions together: a burst of one second's worth, refilled evenly.
class EchoRate {
 public:
  explicit EchoRate(unsigned per_second = kEchoesPerSecond) : per_second_(per_second) {}
  // Whether one more echo may go now; it is counted when it may.
  bool allow(icmp::EchoClock::time_point now);

 private:
  unsigned per_second_;
  std::chrono::nanoseconds budget_ = std::chrono::seconds(1);
  std::optional<icmp::EchoClock::time_point> last_;
};

}  // namespace pelnira::platform::sim::rights
