/*
 * Serves the helper's echo sessions. open_session makes a socket pair per session, queues the
 * helper's end under the mutex in `incoming`, and wakes one serving thread through an eventfd.
 * That thread takes queued sessions into its own list, then polls the eventfd, both raw ICMP
 * sockets and every session. Each request passes echo_refusal, the per-session waiting bound and
 * the shared EchoRate before the matcher records it and send_raw_echo sends it. Answers read from
 * a raw socket are matched to their owner's id and passed to that session as values. Raw sockets,
 * the eventfd and the thread are made on first need and closed only by the destructor.
 */
#include "platform/sim/net/rights/echo_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/sim/net/raw_echo.hpp"
#include "platform/sim/net/rights/echo_protocol.hpp"
#include "platform/sim/net/rights/work.hpp"

namespace pelnira::platform::sim::rights {

namespace {

using icmp::EchoClock;

// How much one wake of the thread takes from one socket before it looks at the others.
constexpr int kMessagesPerTurn = 64;
// The scratch space read_icmp fills with one received ICMP packet, reused for every read.
constexpr size_t kServiceBufferBytes = 4096;

// fd is the helper's end of the pair. id ties the matcher's waiting echoes to this session. v6
// picks the raw socket and matcher at index 1.
struct Session {
  int fd = -1;
  uint64_t id = 0;
  bool v6 = false;
};

void say(int fd, const EchoMessage& m) {
  // A session that does not read loses what it did not read; one that closed is found by poll.
  (void)::send(fd, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void set_text(EchoMessage& m, const std::string& text) {
  // Truncates to leave room for the NUL: a 300-character text keeps its first 239 characters.
  const size_t n = std::min(text.size(), kEchoTextBytes - 1);
  std::memcpy(m.text, text.data(), n);
  m.text[n] = '\0';
}

// Compares the first byte under a mask. With first 0 and mask 0xff it matches 0.x.x.x; with first
// 224 and mask 0xe0 it matches every first byte from 224 to 255, so multicast and broadcast alike.
bool within_v4(const std::array<uint8_t, 16>& a, uint8_t first, uint8_t mask) { return (a[0] & mask) == first; }

}  // namespace

// Checks run in a fixed order: family, then address, then payload size, then time-out. The first
// one that fails gives the reason.
std::optional<std::string> echo_refusal(const icmp::Echo& echo, bool v6) {
  const auto& a = echo.target.bytes;
  if (echo.target.v6 != v6) return std::string("the session is for ") + (v6 ? "IPv6" : "IPv4");
  if (!v6) {
    if (within_v4(a, 0, 0xff)) return std::string("that address is no host's");
    if (within_v4(a, 224, 0xe0)) return std::string("only one host's address is pinged, not a group's or a broadcast");
  } else {
    // The ::ffff:0:0/96 prefix of an IPv4-mapped IPv6 address.
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; }))
      return std::string("that address is no host's");
    // ff00::/8 is IPv6 multicast.
    if (a[0] == 0xff) return std::string("only one host's address is pinged, not a group's");
    if (std::equal(kMapped.begin(), kMapped.end(), a.begin())) return std::string("an IPv4 address goes by IPv4");
  }
  if (echo.size > kMaxEchoPayload) return fmt::format("an echo carries {} bytes at most", kMaxEchoPayload);
  // A zero or negative time-out is refused along with one above kMaxEchoWait.
  if (echo.timeout.count() <= 0 || echo.timeout > kMaxEchoWait)
    return fmt::format("an echo is waited for {} ms at most", kMaxEchoWait.count());
  return std::nullopt;
}

// With 100 a second each echo costs 10 ms. The budget starts at one second, so 100 echoes in a
// burst pass and the 101st fails until 10 ms have gone by.
bool EchoRate::allow(EchoClock::time_point now) {
  // Time is the budget: each echo costs its share of a second, and a second's worth is kept at most.
  const std::chrono::nanoseconds cost = std::chrono::nanoseconds(std::chrono::seconds(1)) / per_second_;
  // A time equal to or before the last one adds nothing. last_ only moves forward, so one interval
  // is never credited twice.
  if (last_ && now > *last_)
    budget_ = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), budget_ + (now - *last_));
  if (!last_ || now > *last_) last_ = now;
  if (budget_ < cost) return false;
  budget_ -= cost;
  return true;
}

// The fields under m are shared with open_session. Those below them are touched by the serving
// thread alone, so it works on them without the lock.
struct EchoService::State {
  explicit State(pid_t p) : program(p) {}

  const pid_t program;
  // Shared with the thread that opens sessions.
  std::mutex m;
  std::vector<Session> incoming;
  // Counts sessions queued in incoming and sessions being served. end_session lowers it, and
  // open_session compares it with kMaxEchoSessions.
  size_t open = 0;  // incoming and served
  // Index 0 is IPv4 and 1 is IPv6, the same indexing as matchers. Each stays -1 until the first
  // session of that family.
  int raw[2] = {-1, -1};
  int wake = -1;
  bool stopping = false;
  // Ids only grow, so an answer arriving after its session ended finds no owner and is dropped.
  uint64_t next_id = 1;
  std::thread thread;

  // The serving thread's own.
  std::vector<Session> sessions;
  icmp::EchoMatcher matchers[2] = {icmp::EchoMatcher(false), icmp::EchoMatcher(true)};
  EchoRate rate;
  // A program that floods refused echoes fills the helper's log no faster than a few lines a second.
  BoundedLog refusals{kHelperLog, "echo refusals", 20, 5};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kServiceBufferBytes);

  void serve() {
    for (;;) {
      int raws[2];
      {
        std::lock_guard l(m);
        if (stopping) return;
        // The lock is held only to take over new sessions and copy the raw descriptors. poll runs
        // without it, so open_session never waits on a sleeping poll.
        for (auto& s : incoming) sessions.push_back(s);
        incoming.clear();
        raws[0] = raw[0];
        raws[1] = raw[1];
      }
      // The layout is wake at 0, the raw sockets at 1 and 2, and session i at 3+i. poll ignores a
      // raw socket still at -1.
      std::vector<pollfd> fds = {{wake, POLLIN, 0}, {raws[0], POLLIN, 0}, {raws[1], POLLIN, 0}};
      for (const auto& s : sessions) fds.push_back({s.fd, POLLIN, 0});
      // No need to wake for a time-out: an echo past it is answered no more and counts no more.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
      for (int v6 : {0, 1})
        if (fds[1 + v6].revents & POLLIN) pass_answers(raws[v6], v6 == 1);
      // From the last: a session that ends goes without moving those before it.
      for (size_t i = sessions.size(); i-- > 0;) {
        if (!fds[3 + i].revents) continue;
        if (!serve_session(sessions[i], raws[sessions[i].v6 ? 1 : 0])) end_session(i);
      }
      const auto now = EchoClock::now();
      for (auto& matcher : matchers) matcher.expire(now);
    }
  }

  // Reads at most kMessagesPerTurn packets. EAGAIN or a broken socket stops the turn, and any
  // other read error skips just that packet. An answer nobody waits for, or one whose session has
  // ended, is dropped.
  void pass_answers(int fd, bool v6) {
    for (int i = 0; i < kMessagesPerTurn; ++i) {
      icmp::ReadMessage got;
      const int e = read_icmp(fd, v6, buffer, got);
      if (e == EAGAIN || icmp::icmp_socket_broken(e)) return;
      if (e != 0) continue;
      auto answer = matchers[v6].offer(got.bytes, got.from, got.stamp, EchoClock::now());
      if (!answer) continue;
      const uint64_t owner = answer->first;
      auto s = std::find_if(sessions.begin(), sessions.end(), [owner](const Session& x) { return x.id == owner; });
      if (s == sessions.end()) continue;
      say(s->fd, answer_message(answer->second, v6));
    }
  }

  // What the session sent; false once it has closed.
  bool serve_session(const Session& s, int raw_fd) {
    for (int i = 0; i < kMessagesPerTurn; ++i) {
      EchoMessage in;
      iovec iov{&in, sizeof in};
      // Room for the credentials and for descriptors sent along, which are closed unread.
      std::array<uint64_t, (CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))) / sizeof(uint64_t) + 1> control;
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = sizeof control;
      // MSG_TRUNC makes n the full length of a longer message, so it fails the size check below
      // instead of passing as a complete one.
      const ssize_t n = ::recvmsg(s.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the queue is drained and the session stays. Any other error ends it.
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      std::optional<ucred> sender;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred u;
          std::memcpy(&u, CMSG_DATA(c), sizeof u);
          sender = u;
        } else if (c->cmsg_type == SCM_RIGHTS) {
          const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t k = 0; k < count; ++k) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
            ::close(fd);
          }
        }
      }
      // The end: nothing read and nobody's credentials (every message carries its sender's).
      if (n == 0 && !sender) return false;
      // A copy of the session's socket in another process gets nothing.
      if (!sender || sender->pid != program) continue;
      // The identifier and sequence are copied first so that a reply can be matched to its
      // request.
      EchoMessage out;
      out.identifier = in.identifier;
      out.sequence = in.sequence;
      if (n != static_cast<ssize_t>(sizeof in) || in.version != kEchoVersion) {
        // For a message of another size or version, the reply is reset to nothing but the helper's
        // version and OtherVersion.
        out = EchoMessage{};
        out.op = static_cast<uint32_t>(EchoOp::OtherVersion);
        say(s.fd, out);
        continue;
      }
      send_echo(s, raw_fd, in, out);
      say(s.fd, out);
    }
    return true;
  }

  void refuse(EchoMessage& out, const std::string& what, const std::string& why) {
    refusals.warn(fmt::format("[rights] refused {}: {}", what, why));
    set_text(out, fmt::format("the network helper refused {}: {}", what, why));
  }

  // out starts as NotSent and becomes Sent only after send_raw_echo succeeds. A refusal leaves
  // error 0 with a text; a send failure leaves an errno with no text.
  void send_echo(const Session& s, int raw_fd, const EchoMessage& in, EchoMessage& out) {
    out.op = static_cast<uint32_t>(EchoOp::NotSent);
    if (static_cast<EchoOp>(in.op) != EchoOp::Send)
      return refuse(out, fmt::format("echo request {}", in.op), "no such request");
    const icmp::Echo e = echo_of(in, s.v6);
    const std::string what = "an echo to " + e.target.to_string();
    auto& matcher = matchers[s.v6 ? 1 : 0];
    const auto now = EchoClock::now();
    // Expiring first keeps timed-out echoes from counting toward the session's waiting bound.
    matcher.expire(now);
    std::optional<std::string> why = echo_refusal(e, s.v6);
    if (!why && matcher.waiting(s.id) >= kMaxWaitingEchoes)
      why = fmt::format("{} echoes of its session wait for their answers already", kMaxWaitingEchoes);
    // The rate is asked last because allow spends budget whenever it says yes.
    if (!why && !rate.allow(now)) why = fmt::format("it sends {} echoes a second at most", kEchoesPerSecond);
    if (why) return refuse(out, what, *why);
    const uint16_t wire = matcher.expect(e, s.id, icmp::SentAt::now());
    if (const int err = icmp::send_raw_echo(raw_fd, s.v6, e, wire); err != 0) {
      // The echo's entry is removed again, so a send that failed holds no waiting slot.
      matcher.forget(wire, e.sequence);
      out.error = err;
      return;
    }
    out.op = static_cast<uint32_t>(EchoOp::Sent);
  }

  // Closes the session, drops its waiting echoes, and erases it. Only the count in `open` needs
  // the lock.
  void end_session(size_t i) {
    ::close(sessions[i].fd);
    matchers[sessions[i].v6 ? 1 : 0].forget_owner(sessions[i].id);
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
    std::lock_guard l(m);
    --open;
  }
};

EchoService::EchoService(pid_t program) : s_(std::make_unique<State>(program)) {}

// The thread is stopped and joined before any descriptor is closed, so it never polls or reads one
// that has been closed under it.
EchoService::~EchoService() {
  {
    std::lock_guard l(s_->m);
    s_->stopping = true;
  }
  if (s_->wake >= 0) {
    const uint64_t one = 1;
    (void)!::write(s_->wake, &one, sizeof one);
  }
  if (s_->thread.joinable()) s_->thread.join();
  s_->refusals.flush();
  // Sessions still queued in incoming were never taken over by the thread and are closed here too.
  for (const auto* list : {&s_->sessions, &s_->incoming})
    for (const auto& s : *list) ::close(s.fd);
  for (int fd : {s_->raw[0], s_->raw[1], s_->wake})
    if (fd >= 0) ::close(fd);
}

util::Result<int> EchoService::open_session(bool v6) {
  std::lock_guard l(s_->m);
  if (s_->stopping) return util::err("the network helper is ending");
  if (s_->open >= kMaxEchoSessions)
    return util::err(fmt::format("it serves {} echo sessions at once already", kMaxEchoSessions));
  int& raw = s_->raw[v6 ? 1 : 0];
  // A raw socket is opened for the first session of its family and kept after its sessions end.
  if (raw < 0) {
    const int fd = open_icmp(v6 ? IcmpKind::Raw6 : IcmpKind::Raw4);
    if (fd < 0) return util::err(os_error(-fd));
    if (auto ready = icmp::prepare_raw_socket(fd, v6); !ready) {
      ::close(fd);
      return ready.take_error();
    }
    raw = fd;
  }
  if (s_->wake < 0 && (s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return util::err(os_error(errno));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return util::err(os_error(errno));
  const int on = 1;
  // The credentials are asked for before the program's end exists anywhere but here.
  if (::fcntl(sv[0], F_SETFL, O_NONBLOCK) != 0 || ::setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return util::err(os_error(e));
  }
  // The thread is started once. If starting it fails, the raw socket and eventfd stay for a later
  // call.
  if (!s_->thread.joinable()) {
    try {
      s_->thread = std::thread([s = s_.get()] { s->serve(); });
    } catch (const std::system_error& e) {
      ::close(sv[0]);
      ::close(sv[1]);
      return util::err(os_error(e.code().value()));
    }
  }
  // The serving thread takes this session over on its next turn, after the wake below.
  s_->incoming.push_back({sv[0], s_->next_id++, v6});
  ++s_->open;
  const uint64_t one = 1;
  (void)!::write(s_->wake, &one, sizeof one);  // a full counter wakes it all the same
  // The caller gets the program's end. The helper's end, sv[0], belongs to the state from here on.
  return sv[1];
}

}  // namespace pelnira::platform::sim::rights
