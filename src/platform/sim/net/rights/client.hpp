#pragma once
// The one way the network stand-ins do what needs the network's rights: make the TUN device, run
// `ip`, attach the redirect's programs and keep their targets, open ICMP sockets, raise a packet
// thread's priority, read the hardware identifiers that root alone may read.
//
// A start as root for a user holds no capability: the rights are in a helper forked at the start
// (helper.hpp), which does this work on request and hands descriptors over, and this client asks
// it. Every other start (root's own, or a user's without sudo) does the work itself, in this
// process, with whatever rights it has: root's succeed, a user's fail with the system's refusal.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"
#include "platform/sim/net/rights/protocol.hpp"
#include "platform/sim/net/rights/redirect_programs.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

class Client {
 public:
  virtual ~Client() = default;
  // The TUN device `name`, made with this program's flags and offloads, up, its queue sized: a
  // descriptor of this process (close-on-exec, non-blocking).
  virtual util::Result<int> open_tun(const std::string& name) = 0;
  // `ip` with these arguments.
  virtual util::Result<ProcessOutput> run_ip(const std::vector<std::string>& args) = 0;
  virtual AttachResult attach_redirect() = 0;
  // A socket of that kind (close-on-exec, blocking), or the negated errno of the refusal.
  virtual int icmp_socket(IcmpKind kind) = 0;
  // The calling thread's nice level to the most favourable the system allows; the refusal.
  virtual util::Status raise_this_thread() = 0;
  // None where the system has no such identifier or it cannot be read.
  virtual std::optional<std::string> root_only_id(RootOnlyId which) = 0;
  // A new echo session of the helper's (ICMPv6 with `v6`): its socket, close-on-exec
  // (echo_service.hpp). A start without a helper has none: it opens raw sockets itself.
  virtual util::Result<int> echo_session(bool v6) = 0;
  // Whether this start's network rights are a helper's.
  virtual bool via_helper() const = 0;
};

// This process's client: its helper's, where the start has one, else the one that does the work here.
Client& client();

// The start's helper, at the program's end of their socket pair: the client asks it from now on,
// once it has answered that it speaks this protocol. The helper's pid, user and rights, or why
// it is not used (then a connect says that Pelnira must be started again with sudo).
struct HelperInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  uint64_t rights = 0;
};
util::Result<HelperInfo> use_helper(int sock);
// The program's end of the socket, where this process has a helper; else -1.
int helper_socket();

// In a program a restart started: the socket its start named in the environment (kSocketVariable,
// which goes from the environment), when that is really the program's end of a socket pair this
// very process made as root; the client then asks its helper as use_helper does. None when
// nothing was named.
std::optional<util::Result<HelperInfo>> take_over_named_helper();

// The sockets's number as the environment names it to the next image, and the socket kept open
// across its exec: done right before the exec (the name is for the exec's environment).
std::optional<std::string> name_for_exec();
// After an exec that failed: the socket is close-on-exec again.
void close_on_exec_again();

}  // namespace pelnira::platform::sim::rights
