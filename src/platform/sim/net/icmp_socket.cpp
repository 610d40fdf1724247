// The Linux echo client: a datagram ICMP socket, or the echo port where that kind is refused.
//
// A datagram ICMP socket needs no privilege but only opens for groups in
// net.ipv4.ping_group_range; the kernel then owns the identifier (the socket's "port") and hands
// us only the ICMP message of replies meant for that identifier. Where it is refused the program
// runs elevated, and the echo port does the echo (echo_port.hpp): over a raw socket of this
// process at a root start, or through the network helper at a start for a user, which holds the
// only raw socket. Both give the kernel's receive time stamp, so scheduling delays on our side
// do not count in the round trip.
#include <utility>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/icmp.hpp"
#include "platform/os_error.hpp"
#include "platform/sim/net/raw_echo.hpp"

namespace pelnira::platform::icmp {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::string io_error(int code) { return "io error: " + os_error(code); }

IpAddr ip_of(const asio::ip::address& a) {
  IpAddr out;
  out.v6 = a.is_v6();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  }
  return out;
}

// The echo waiting for its reply; lives in the echo's frame, reached only on the strand.
struct Pending {
  IpAddr target;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  SentAt sent;
  std::optional<nanoseconds> round_trip;
  asio::steady_timer* timer = nullptr;
};

// What the client and its receive task share. Everything is touched on the strand only.
struct Shared {
  // A datagram socket, or an echo port, whose wait handle a copy of is waited on here.
  Shared(asio::any_io_executor ex, int fd, std::unique_ptr<EchoPort> p)
      : strand(asio::make_strand(ex)), socket(strand, fd), port(std::move(p)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor socket;
  std::unique_ptr<EchoPort> port;
  std::optional<uint16_t> kernel_identifier;  // datagram sockets, once bound
  Pending* pending = nullptr;
  bool receive_ended = false;
};

void settle(Shared& s, nanoseconds rtt) {
  s.pending->round_trip = rtt;
  s.pending->timer->cancel();
}

// Hands a datagram socket's reply to the waiting echo when it is the one it waits for.
void offer(Shared& s, const IpAddr& source, std::span<const uint8_t> icmp_bytes, const std::optional<timespec>& stamp) {
  Pending* p = s.pending;
  if (!p || p->round_trip) return;
  // The kernel has checked a datagram socket's messages already.
  auto m = parse_message(icmp_bytes, /*verify=*/false);
  if (!m || m->type != kEchoReply || m->code != 0) return;
  if (source != p->target || m->identifier != p->identifier || m->sequence != p->sequence) return;
  settle(s, round_trip(p->sent, stamp, Clock::now()));
}

// The same for an echo port's answers, which it has matched and timed itself.
void offer(Shared& s, const EchoAnswer& a) {
  Pending* p = s.pending;
  if (!p || p->round_trip) return;
  if (a.kind != AnswerKind::EchoReply || a.from != p->target || a.identifier != p->identifier ||
      a.sequence != p->sequence)
    return;
  settle(s, a.round_trip);
}

void take_answers(Shared& s) {
  while (auto a = s.port->take()) offer(s, *a);
}

// Reads what the datagram socket holds; false once it can give nothing more.
bool read_datagrams(Shared& s) {
  std::array<uint8_t, 4096> buf;
  for (;;) {
    ReadMessage m;
    const int e = read_icmp(s.socket.native_handle(), false, buf, m);
    if (e == EMSGSIZE || e == EAFNOSUPPORT) continue;
    // Other errors are the socket reporting an ICMP error it was told about, or nothing more to
    // read; the socket itself goes on working.
    if (e != 0) return !icmp_socket_broken(e);
    offer(s, m.from, m.bytes, m.stamp);
  }
}

asio::awaitable<void> receive_task(std::shared_ptr<Shared> s) {
  for (;;) {
    if (s->port) {
      take_answers(*s);
      if (s->port->ended()) break;
    }
    boost::system::error_code ec;
    co_await s->socket.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!s->port && !read_datagrams(*s)) break;
  }
  s->receive_ended = true;
  if (s->pending) s->pending->timer->cancel();
}

// Binds a datagram socket to the drawn identifier, so requests leave with it; when another
// socket holds that identifier the kernel picks a free one and replies are matched on that.
util::Result<uint16_t> bind_identifier(Shared& s, uint16_t wanted) {
  if (s.kernel_identifier) return *s.kernel_identifier;
  const int fd = s.socket.native_handle();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE) return util::err(io_error(errno));
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return util::err(io_error(errno));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return util::err(io_error(errno));
  s.kernel_identifier = ntohs(a.sin_port);
  return *s.kernel_identifier;
}

// Sends the echo over the datagram socket.
util::Status send_datagram(Shared& s, const asio::ip::address& target, uint16_t identifier, uint16_t sequence,
                           const std::vector<uint8_t>& payload, Pending& p) {
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (target.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(target.to_v4().to_uint());
    to_len = sizeof(sockaddr_in);
  } else {
    // The socket is IPv4; the system refuses this address, and its refusal is the answer.
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    const auto bytes = target.to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
    to_len = sizeof(sockaddr_in6);
  }
  auto bound = bind_identifier(s, identifier);
  if (!bound) return bound.take_error();
  p.identifier = *bound;
  const std::vector<uint8_t> packet = build_echo_request(identifier, sequence, payload);
  p.sent = SentAt::now();
  if (::sendto(s.socket.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), to_len) < 0)
    return util::err(io_error(errno));
  return {};
}

// Sends the echo through the echo port, which sends a payload of one repeated byte.
util::Status send_through_port(Shared& s, const asio::ip::address& target, uint16_t identifier, uint16_t sequence,
                               const std::vector<uint8_t>& payload, std::chrono::milliseconds timeout, Pending& p) {
  if (payload.size() > UINT16_MAX ||
      std::any_of(payload.begin(), payload.end(), [&](uint8_t b) { return b != payload.front(); }))
    return util::err(io_error(EINVAL));
  Echo e;
  e.target = ip_of(target);
  e.identifier = identifier;
  e.sequence = sequence;
  e.size = static_cast<uint16_t>(payload.size());
  e.pattern = payload.empty() ? 0 : payload.front();
  e.timeout = timeout;
  p.sent.steady = Clock::now();
  if (auto sent = s.port->send(e); !sent) return util::err("io error: " + sent.error());
  return {};
}

asio::awaitable<util::Result<nanoseconds>> run_echo(std::shared_ptr<Shared> s, asio::ip::address target,
                                                    uint16_t identifier, uint16_t sequence,
                                                    std::vector<uint8_t> payload, std::chrono::milliseconds timeout) {
  if (s->receive_ended) co_return util::err("Network error.");
  asio::steady_timer timer(s->strand);
  Pending p;
  p.target = ip_of(target);
  p.identifier = identifier;
  p.sequence = sequence;
  p.timer = &timer;
  auto sent = s->port ? send_through_port(*s, target, identifier, sequence, payload, timeout, p)
                      : send_datagram(*s, target, identifier, sequence, payload, p);
  if (!sent) co_return sent.take_error();

  s->pending = &p;
  // What the port took in while it sent (it may have waited for the helper's word) is not
  // announced by the descriptor again.
  if (s->port) take_answers(*s);
  if (!p.round_trip) {
    timer.expires_at(p.sent.steady + timeout);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s->pending = nullptr;
  if (p.round_trip && *p.round_trip <= timeout) co_return *p.round_trip;
  if (s->receive_ended) co_return util::err("Network error.");
  co_return util::err(timeout_text(sequence));
}

class SocketClient final : public EchoClient {
 public:
  SocketClient(std::shared_ptr<Shared> s, ClientOptions options) : s_(std::move(s)), options_(options) {
    asio::co_spawn(s_->strand, receive_task(s_), asio::detached);
  }
  ~SocketClient() override {
    // Closing ends the receive task; it runs on the strand, where the socket is used.
    asio::post(s_->strand, [s = s_] {
      boost::system::error_code ec;
      s->socket.close(ec);
    });
  }

  asio::awaitable<util::Result<nanoseconds>> echo(asio::ip::address target, uint16_t identifier, uint16_t sequence,
                                                  std::vector<uint8_t> payload) override {
    // The echo runs on the strand of the receive task. co_spawn wants a default-constructible
    // result, hence the optional.
    auto run = [](std::shared_ptr<Shared> s, asio::ip::address target, uint16_t identifier, uint16_t sequence,
                  std::vector<uint8_t> payload,
                  std::chrono::milliseconds timeout) -> asio::awaitable<std::optional<util::Result<nanoseconds>>> {
      co_return co_await run_echo(std::move(s), target, identifier, sequence, std::move(payload), timeout);
    };
    auto r = co_await asio::co_spawn(s_->strand,
                                     run(s_, target, identifier, sequence, std::move(payload), options_.timeout),
                                     asio::use_awaitable);
    co_return std::move(*r);
  }

  std::string_view kind() const override { return s_->port ? s_->port->kind() : "datagram"; }

 private:
  std::shared_ptr<Shared> s_;
  ClientOptions options_;
};

// The refusals after which the echo port is used instead.
bool refused_kind(int e) {
  return e == EACCES || e == EPERM || e == EPROTONOSUPPORT || e == ESOCKTNOSUPPORT;
}

}  // namespace

util::Result<SystemSocket> open_system_socket() {
  // Anyone may open this kind where ping_group_range lets them: the program opens it itself.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) {
    const int e = errno;
    if (!refused_kind(e)) return util::err(os_error(e));
    auto port = open_echo_port(false);
    if (!port) return port.take_error();
    SystemSocket out;
    // The port keeps its descriptor; the client's receive task waits on a copy of it.
    out.fd = ::fcntl((*port)->wait_handle(), F_DUPFD_CLOEXEC, 0);
    if (out.fd < 0) return util::err(os_error(errno));
    out.port = std::move(*port);
    return out;
  }
  const int on = 1;
  // Without the stamp the round trip is taken from the monotonic clock at receipt instead.
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  SystemSocket out;
  out.fd = fd;
  return out;
}

std::unique_ptr<EchoClient> client_on(asio::any_io_executor ex, SystemSocket socket, const ClientOptions& options) {
  auto shared = std::make_shared<Shared>(std::move(ex), socket.fd, std::move(socket.port));
  return std::make_unique<SocketClient>(std::move(shared), options);
}

util::Result<std::unique_ptr<EchoClient>> open_system_client(asio::any_io_executor ex, const ClientOptions& options) {
  auto socket = open_system_socket();
  if (!socket) return socket.take_error();
  return client_on(std::move(ex), std::move(*socket), options);
}

}  // namespace pelnira::platform::icmp
