#pragma once
// The one way the network stand-ins do what needs the network's rights: make the TUN device, set
// its address, MTU and routes, the program's policy rule and the relay's host route, attach the
// redirect's programs and keep their targets, send ICMP echoes with a TTL and don't-fragment,
// raise a packet thread's priority, read the hardware identifiers that root alone may read.
//
// A start as root for a user holds no capability: the rights are in a helper forked at the start
// (helper.hpp), which does this work on request, checked, and hands descriptors over; this client
// asks it in typed requests. Every other start (root's own, or a user's without sudo) does the
// work itself, in this process, with whatever rights it has: root's succeed, a user's fail with
// the system's refusal.
#include <sys/types.h>

#include <optional>
#include <string>

#include "framework/rights.hpp"
#include "platform/sim/net/rights/protocol.hpp"
#include "platform/sim/net/rights/redirect_programs.hpp"
#include "platform/sim/net/rights/work.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

class Client {
 public:
  virtual ~Client() = default;
  // The TUN device `name`, made with this program's flags and offloads, up, its queue sized: a
  // descriptor of this process (close-on-exec, non-blocking).
  virtual util::Result<int> open_tun(const std::string& name) = 0;
  // The changes of NetworkForms (work.hpp), on the device `dev` where they name one.
  virtual NetChange set_address(const std::string& dev, Ipv4 address, int prefix) = 0;
  virtual NetChange set_mtu(const std::string& dev, int mtu) = 0;
  virtual NetChange add_device_route(const std::string& dev, Ipv4 dest, int prefix, uint32_t metric) = 0;
  virtual NetChange add_source_routing(const std::string& dev, Ipv4 address) = 0;
  virtual NetChange remove_source_routing(Ipv4 address) = 0;
  virtual void sweep_source_rules() = 0;
  virtual NetChange add_host_route(Ipv4 dest, int prefix, Ipv4 gateway, uint32_t metric) = 0;
  virtual NetChange delete_host_route(Ipv4 dest, int prefix, std::optional<Ipv4> gateway) = 0;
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

// What the framework asks of the helper (framework/rights.hpp): its start, its use, its take-over
// after a restart, its socket across an exec.
framework::rights::NetworkRights& network_rights();

// The program's end of the helper's socket, where this process has a helper; else -1.
int helper_socket();

}  // namespace pelnira::platform::sim::rights
