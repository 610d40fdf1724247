#pragma once
// What the program and its rights helper say to each other over their socket pair (a sequenced
// packet socket: one message is one request or one answer). Every message has one fixed size and
// begins with the protocol's version and the operation, which stay where they are in every
// version: a helper answers a message of another version with its own version and does nothing
// else. Descriptors travel beside an answer (SCM_RIGHTS), and arrive close-on-exec.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/net/bpf/callout_redirect.h"

namespace pelnira::platform::sim::rights {

inline constexpr uint32_t kVersion = 1;

// The variable that names the program's end of the socket to the program a restart starts.
inline constexpr const char* kSocketVariable = "PELNIRA_RIGHTS_FD";
// The helper's name as ps shows it.
inline constexpr const char* kHelperName = "pelnira-rights";
// The program's own TUN device: the Linux name of its adapter, "Pelnira Tunnel".
inline constexpr std::string_view kTunnelDevice = "pelnira-tunnel";

enum class Op : uint32_t {
  Hello = 1,           // answer: numbers {helper pid, user id, rights kept}
  OpenTun = 2,         // args[0] the device; answer: its descriptor
  RunIp = 3,           // args: ip's arguments; answer: code (exit code, -1 for a signal), signal, out, err
  AttachRedirect = 4,  // answer: out the cgroup, numbers the programs' ids; refused: code (sc's), err
  PutTarget = 5,       // key, target
  EraseTarget = 6,     // key
  CountTargets = 7,    // number: how many the programs look at
  DetachRedirect = 8,
  IcmpSocket = 9,      // number: IcmpKind; answer: the socket
  RaiseThread = 10,    // number: the thread's id
  RootOnlyId = 11,     // number: RootOnlyId; answer: out the value, code 1 when there is one
  EchoSession = 12,    // number: 4 or 6; answer: the session's socket (echo_protocol.hpp)
};

enum class IcmpKind : int32_t { Datagram4 = 1, Raw4 = 2, Raw6 = 3 };
enum class RootOnlyId : int32_t { ProductUuid = 1, BoardSerial = 2 };

enum class Outcome : int32_t {
  Done = 0,
  Failed = 1,        // the system refused: error is its errno, err may say more
  Refused = 2,       // the helper refused: err says why
  OtherVersion = 3,  // the message was of another version than the helper's (in the answer's version)
};

inline constexpr size_t kMaxArgs = 16;
inline constexpr size_t kArgBytes = 64;  // with the terminating NUL
inline constexpr size_t kTextBytes = 4096;

struct Request {
  uint32_t version = kVersion;
  uint32_t op = 0;
  int32_t number = 0;
  uint32_t argc = 0;
  char args[kMaxArgs][kArgBytes] = {};
  pelnira_redirect_key key{};
  pelnira_redirect_target target{};
};

struct Answer {
  uint32_t version = kVersion;
  uint32_t op = 0;
  int32_t outcome = 0;  // Outcome
  int32_t error = 0;
  int32_t code = 0;
  int32_t signal = 0;
  uint64_t numbers[8] = {};
  uint32_t out_len = 0;
  uint32_t err_len = 0;
  char out[kTextBytes] = {};
  char err[kTextBytes] = {};
};

// A request of `op` with `args`; false when they do not fit (too many, too long, or a NUL).
bool set_args(Request& r, const std::vector<std::string>& args);
std::vector<std::string> args_of(const Request& r);
// Texts of an answer, cut to what fits.
void set_out(Answer& a, std::string_view text);
void set_err(Answer& a, std::string_view text);
inline std::string out_of(const Answer& a) { return std::string(a.out, std::min<size_t>(a.out_len, kTextBytes)); }
inline std::string err_of(const Answer& a) { return std::string(a.err, std::min<size_t>(a.err_len, kTextBytes)); }

// One message, with a descriptor beside it when `fd` is not negative: 0 or the errno.
int send_message(int sock, const void* message, size_t size, int fd = -1);
// One message of exactly `size` bytes into `message`, and the descriptor beside it, if any, in
// `fd` (else -1; one more than that is closed). 0 when it came; ENODATA when the other end has
// closed; EMSGSIZE when it was of another size (its version is still read into the first bytes
// where it was long enough); else the errno.
int receive_message(int sock, void* message, size_t size, int* fd = nullptr);

}  // namespace pelnira::platform::sim::rights
