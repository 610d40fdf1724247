/*
 * Sends ICMP or ICMPv6 echoes and reads their answers over a raw socket, and picks how this start
 * gets an echo port. open_echo_port asks the rights client for a helper's echo session when the
 * start has one. Otherwise it opens a raw socket, sets it up with prepare_raw_socket and wraps it
 * in RawEchoPort. RawEchoPort registers each echo with its EchoMatcher before send_raw_echo puts
 * it on the wire. Its take reads messages through read_icmp into one reused buffer and offers each
 * to the matcher until one matches, none waits, or the socket breaks.
 */
#include "platform/sim/net/raw_echo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>  // before <linux/icmp.h>, which would otherwise clash with it under Asio
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/icmp.hpp"
#include "platform/os_error.hpp"
#include "platform/sim/net/rights/client.hpp"
#include "platform/sim/net/rights/echo_client.hpp"

namespace pelnira::platform::icmp {

namespace {

// What an answer can be: an echo reply, or an error that quotes an echo of at most this size.
constexpr size_t kRawBufferBytes = 4096;

// An echo port that owns the raw descriptor it is given; its destructor closes it, so the
// descriptor must not be closed elsewhere.
class RawEchoPort final : public EchoPort {
 public:
  RawEchoPort(int fd, bool v6) : fd_(fd), v6_(v6), matcher_(v6), buffer_(kRawBufferBytes) {}
  ~RawEchoPort() override { ::close(fd_); }

  bool v6() const override { return v6_; }
  int wait_handle() const override { return fd_; }
  bool ended() const override { return ended_; }
  std::string_view kind() const override { return "raw"; }

  util::Status send(const Echo& echo) override {
    if (echo.target.v6 != v6_) return util::err(os_error(EAFNOSUPPORT));
    // Each send first hands the matcher the current time, then registers the echo; the identifier
    // expect returns is the one written on the wire, which is what an answer is matched by.
    matcher_.expire(EchoClock::now());
    const uint16_t wire = matcher_.expect(echo, 0, SentAt::now());
    if (const int e = send_raw_echo(fd_, v6_, echo, wire); e != 0) {
      // A failed send hands that wire identifier and sequence back to the matcher, so no
      // expectation stays for an echo that never left.
      matcher_.forget(wire, echo.sequence);
      return util::err(os_error(e));
    }
    return {};
  }

  std::optional<EchoAnswer> take() override {
    while (!ended_) {
      ReadMessage m;
      const int e = read_icmp(fd_, v6_, buffer_, m);
      // Nothing more is waiting: the caller waits on wait_handle and calls take again.
      if (e == EAGAIN) return std::nullopt;
      if (e != 0) {
        // Only the errors icmp_socket_broken names end the port. Others, such as EMSGSIZE for a
        // message too large or EAFNOSUPPORT for one of the other family, lose that one message and
        // the loop reads the next.
        ended_ = icmp_socket_broken(e);
        continue;
      }
      // A message the matcher does not claim is skipped, and the loop reads on until one matches
      // or none waits.
      if (auto a = matcher_.offer(m.bytes, m.from, m.stamp, EchoClock::now())) return a->second;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  bool v6_;
  EchoMatcher matcher_;
  // Holds each received message. The bytes read_icmp returns point into it, so offer must use them
  // before the next read overwrites them.
  std::vector<uint8_t> buffer_;
  bool ended_ = false;
};

}  // namespace

util::Status prepare_raw_socket(int fd, bool v6) {
  const int on = 1;
  // O_NONBLOCK is OR-ed into the existing flags so that none are lost. The && chain stops at the
  // first failing call, so the errno reported below is that call's.
  bool ok = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  if (v6) {
    icmp6_filter filter;
    // Every ICMPv6 type is blocked first, then the four that can answer an echo are let through.
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (uint8_t type : {kV6EchoReply, kV6TimeExceeded, kV6Unreachable, kV6PacketTooBig})
      ICMP6_FILTER_SETPASS(type, &filter);
    ok = ok && ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0;
  } else {
    icmp_filter filter{};
    // For ICMP_FILTER a set bit blocks its type, so the inverted mask lets in only echo replies,
    // destination-unreachable and time-exceeded messages.
    filter.data = ~((1u << kEchoReply) | (1u << kDestinationUnreachable) | (1u << kTimeExceeded));
    ok = ok && ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0;
  }
  if (!ok) return util::err("cannot set up the raw ICMP socket: " + os_error(errno));
  return {};
}

int send_raw_echo(int fd, bool v6, const Echo& echo, uint16_t wire_identifier) {
  if (echo.target.v6 != v6) return EAFNOSUPPORT;
  // -1 puts the system's default back.
  const int ttl = echo.ttl ? echo.ttl : -1;
  const int tos = echo.tos;
  // Zeroed so that the port, flow-info and scope fields stay 0; only the family and address are
  // filled in.
  sockaddr_storage to{};
  socklen_t to_len = 0;
  bool set = false;
  // The options are set on the socket before every send because one socket carries echoes with
  // differing TTL, type of service and don't-fragment settings.
  if (v6) {
    const int pmtu = echo.dont_fragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
    const int dontfrag = echo.dont_fragment ? 1 : 0;
    set = ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0 &&
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0 &&
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0 &&
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &dontfrag, sizeof dontfrag) == 0;
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, echo.target.bytes.data(), 16);
    to_len = sizeof(sockaddr_in6);
  } else {
    const int pmtu = echo.dont_fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    set = ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
          ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0 &&
          ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0;
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, echo.target.bytes.data(), 4);
    to_len = sizeof(sockaddr_in);
  }
  // This is the errno of the first setsockopt that failed, since the && chain stops there; nothing
  // is sent.
  if (!set) return errno;
  const auto packet = EchoMatcher::request_bytes(v6, echo, wire_identifier);
  // Retried only when interrupted. With MSG_DONTWAIT, a full send buffer returns EAGAIN to the
  // caller instead of blocking.
  for (;;) {
    if (::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), to_len) >= 0)
      return 0;
    if (errno != EINTR) return errno;
  }
}

int read_icmp(int fd, bool v6, std::span<uint8_t> buffer, ReadMessage& out) {
  sockaddr_storage from{};
  iovec iov{buffer.data(), buffer.size()};
  // Words, not chars: control messages must be aligned for cmsghdr.
  std::array<uint64_t, (CMSG_SPACE(sizeof(timespec)) + 64) / sizeof(uint64_t)> control;
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  // The control buffer has room for the timestamp message plus 64 bytes for any other control
  // message the kernel adds.
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(fd, &msg, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  // EWOULDBLOCK is folded into EAGAIN so that callers test one value.
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  // The kernel has already cut the datagram to the buffer and discarded the rest, so it is
  // reported as too large rather than passed on in part.
  if (msg.msg_flags & MSG_TRUNC) return EMSGSIZE;
  // out may be reused across reads. Resetting the stamp keeps a message without one from carrying
  // the previous message's stamp.
  out.stamp.reset();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.stamp = ts;
    }
  }
  // The sender's address is kept only when it has the socket's family; a message from the other
  // family is refused with EAFNOSUPPORT.
  if (v6 && from.ss_family == AF_INET6)
    out.from = IpAddr::from_v6(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr);
  else if (!v6 && from.ss_family == AF_INET)
    out.from = IpAddr::from_v4(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
  else
    return EAFNOSUPPORT;
  // A view of the first n bytes of the caller's buffer, valid until that buffer is written again.
  out.bytes = buffer.first(static_cast<size_t>(n));
  return 0;
}

bool icmp_socket_broken(int error) {
  // Only these errors count as the socket's end. Any other read error is treated as the failure of
  // one message, and reading goes on.
  return error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL || error == ENOMEM;
}

std::unique_ptr<EchoPort> raw_echo_port(int fd, bool v6) { return std::make_unique<RawEchoPort>(fd, v6); }

// A helper start never opens a raw socket here. Any other start opens one through the rights
// client, which succeeds only with the rights to do so.
util::Result<std::unique_ptr<EchoPort>> open_echo_port(bool v6) {
  auto& rights = sim::rights::client();
  if (rights.via_helper()) {
    // No raw socket leaves the helper: it sends the echoes itself.
    auto session = rights.echo_session(v6);
    if (!session) return session.take_error();
    return sim::rights::session_echo_port(*session, v6);
  }
  const int fd = rights.icmp_socket(v6 ? sim::rights::IcmpKind::Raw6 : sim::rights::IcmpKind::Raw4);
  // icmp_socket gives the negated errno of its refusal; for example, -EPERM becomes EPERM here.
  if (fd < 0) return util::err(os_error(-fd));
  if (auto ready = prepare_raw_socket(fd, v6); !ready) {
    ::close(fd);
    return ready.take_error();
  }
  return raw_echo_port(fd, v6);
}

}  // namespace pelnira::platform::icmp
