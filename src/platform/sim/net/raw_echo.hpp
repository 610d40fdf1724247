#pragma once
// The echo port's Linux stand-in for the system's echo call: a raw ICMP (or ICMPv6) socket that
// needs CAP_NET_RAW, held by the process with the network's rights. A root start uses one of its
// own; a start for a user has none, and its network helper uses these same pieces for every
// session (rights/echo_service.hpp). The packet is the kernel's to build around the echo (no
// IP_HDRINCL): its source address and protocol are the kernel's.
#include <time.h>

#include <memory>
#include <optional>
#include <span>

#include "platform/echo_port.hpp"
#include "util/result.hpp"

namespace pelnira::platform::icmp {

// Sets a raw socket up for echoes: non-blocking, the kernel's receive stamps on, and only the
// kinds of message that answer an echo let in.
util::Status prepare_raw_socket(int fd, bool v6);

// Sends `echo` over a prepared raw socket with that identifier on the wire, its TTL, type of
// service and don't-fragment set for this send: 0, or the errno.
int send_raw_echo(int fd, bool v6, const Echo& echo, uint16_t wire_identifier);

// One message read into `buffer` from a prepared raw socket, or from a datagram ICMP socket
// (which gives the ICMP message alone): 0, EAGAIN when none waits, or the errno (EMSGSIZE: one
// too large for the buffer, dropped; EAFNOSUPPORT: one from an address of the other family).
struct ReadMessage {
  std::span<const uint8_t> bytes;
  IpAddr from;
  std::optional<timespec> stamp;
};
int read_icmp(int fd, bool v6, std::span<uint8_t> buffer, ReadMessage& out);

// Whether a read error means the socket can give nothing more.
bool icmp_socket_broken(int error);

// An echo port over a raw socket of this process, which it takes over.
std::unique_ptr<EchoPort> raw_echo_port(int fd, bool v6);

}  // namespace pelnira::platform::icmp
