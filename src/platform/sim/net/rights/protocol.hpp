#pragma once
// What the program and its rights helper say to each other over their socket pair (a sequenced
// packet socket: one message is one request or one answer). Every message has one fixed size and
// begins with the protocol's version and the operation, which stay where they are in every
// version: a helper answers a message of another version with its own version and does nothing
// else. Descriptors travel beside an answer (SCM_RIGHTS), and arrive close-on-exec.
//
// A request carries values, never words: addresses as their four bytes, prefix lengths, MTUs,
// metrics and thread ids as integers, the operation as a number. The helper writes every command
// it runs itself, from fixed forms, so nothing the program sends is read as text by the helper or
// by a tool it runs. The kernel tells the helper who sent each request (SO_PASSCRED), and only the
// program's own process is answered.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/rights.hpp"
#include "platform/sim/net/bpf/callout_redirect.h"

namespace pelnira::platform::sim::rights {

inline constexpr uint32_t kVersion = 2;

// The variable that names the program's end of the socket to the program a restart starts.
inline constexpr const char* kSocketVariable = framework::rights::kSocketVariable;
// The helper's name as ps shows it.
inline constexpr const char* kHelperName = "pelnira-rights";
// The program's own TUN device: the Linux name of its adapter, "Pelnira Tunnel".
inline constexpr std::string_view kTunnelDevice = "pelnira-tunnel";

// The operations. Where a request names no device, the device is the program's own, the one the
// helper made for it.
enum class Op : uint32_t {
  Hello = 1,              // answer: numbers {helper pid, user id, rights kept}
  OpenTun = 2,            // answer: the device's descriptor
  SetAddress = 3,         // address/prefix: the device's one address (the others go)
  SetMtu = 4,             // number: the MTU
  AddDeviceRoute = 5,     // address/prefix through the device, number: the metric
  AddSourceRouting = 6,   // address: what comes from it goes by the program's table, whose default is the device
  RemoveSourceRouting = 7,  // address
  SweepSourceRules = 8,   // the program's rules whose address no interface holds go
  AddHostRoute = 9,       // address/prefix via gateway, number: the metric; Exists when it is there
  DeleteHostRoute = 10,   // address/prefix [via gateway, when not 0]; Missing when it is not there
  AttachRedirect = 11,    // answer: text the cgroup, numbers the programs' ids; failed: code (sc's), text
  PutTarget = 12,         // key, target
  EraseTarget = 13,       // key
  CountTargets = 14,      // number: how many the programs look at
  DetachRedirect = 15,
  RaiseThread = 16,       // number: the thread's id
  RootOnlyId = 17,        // number: RootOnlyId; answer: text the value, code 1 when there is one
  EchoSession = 18,       // number: 4 or 6; answer: the session's socket (echo_protocol.hpp)
};

enum class IcmpKind : int32_t { Datagram4 = 1, Raw4 = 2, Raw6 = 3 };
enum class RootOnlyId : int32_t { ProductUuid = 1, BoardSerial = 2 };

enum class Outcome : int32_t {
  Done = 0,
  Failed = 1,        // the system refused: error is its errno (EEXIST: there already; ESRCH: not there)
  Refused = 2,       // the helper refused: text says why
  OtherVersion = 3,  // the message was of another version than the helper's (in the answer's version)
};

inline constexpr size_t kTextBytes = 4096;

struct Request {
  uint32_t version = kVersion;
  uint32_t op = 0;
  int32_t number = 0;
  uint32_t address = 0;  // IPv4, network order
  uint32_t gateway = 0;  // IPv4, network order; 0 for none
  uint32_t prefix = 0;
  pelnira_redirect_key key{};
  pelnira_redirect_target target{};
};

struct Answer {
  uint32_t version = kVersion;
  uint32_t op = 0;
  int32_t outcome = 0;  // Outcome
  int32_t error = 0;
  int32_t code = 0;
  uint32_t text_len = 0;
  uint64_t numbers[8] = {};
  char text[kTextBytes] = {};
};

// The text of an answer, cut to what fits.
void set_text(Answer& a, std::string_view text);
inline std::string text_of(const Answer& a) { return std::string(a.text, std::min<size_t>(a.text_len, kTextBytes)); }

// One message, with a descriptor beside it when `fd` is not negative: 0 or the errno.
int send_message(int sock, const void* message, size_t size, int fd = -1);
// One message of exactly `size` bytes into `message`, the descriptor beside it, if any, in `fd`
// (else -1; one more than that is closed), and the sender's credentials as the kernel gave them,
// where the socket passes them, in `sender` (else its pid is 0). 0 when it came; ENODATA when the
// other end has closed; EMSGSIZE when it was of another size (its version is still read into the
// first bytes where it was long enough); EAGAIN for a non-blocking socket with nothing waiting;
// else the errno.
int receive_message(int sock, void* message, size_t size, int* fd = nullptr, ucred* sender = nullptr,
                    bool wait = true);

}  // namespace pelnira::platform::sim::rights
