/*
 * Implements an echo port over the helper's echo session socket, with one fixed-size EchoMessage
 * per packet in each direction. send writes one message and then waits up to kSentPatience for the
 * helper's Sent or NotSent about that identifier and sequence, queueing any answers that arrive
 * first. take hands out queued answers before reading, and reads only what is already there. The
 * first fatal error is kept in ended_, which is both the port's state and the text every later
 * send returns.
 */
#include "platform/sim/net/rights/echo_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/sim/net/rights/echo_protocol.hpp"

namespace pelnira::platform::sim::rights {

namespace {

using icmp::EchoAnswer;
using icmp::EchoClock;

// The helper says at once whether an echo went out; it has its own thread for the sessions.
constexpr std::chrono::milliseconds kSentPatience{5000};

class SessionEchoPort final : public icmp::EchoPort {
 public:
  SessionEchoPort(int fd, bool v6) : fd_(fd), v6_(v6) {}
  ~SessionEchoPort() override { ::close(fd_); }

  bool v6() const override { return v6_; }
  int wait_handle() const override { return fd_; }
  // The port counts as ended only once the queue is empty, so answers received before the failure
  // are still handed out.
  bool ended() const override { return !ended_.empty() && queued_.empty(); }
  std::string_view kind() const override { return "helper"; }

  util::Status send(const icmp::Echo& echo) override {
    if (!ended_.empty()) return util::err(ended_);
    if (echo.target.v6 != v6_) return util::err(os_error(EAFNOSUPPORT));
    const EchoMessage m = send_message(echo, v6_);
    ssize_t n;
    // MSG_NOSIGNAL makes a closed peer yield EPIPE instead of raising SIGPIPE. An interrupted send
    // is retried.
    while ((n = ::send(fd_, &m, sizeof m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A short write counts as EMSGSIZE and ends the session, as any other send error does.
    if (n != static_cast<ssize_t>(sizeof m)) return util::err(end(n < 0 ? errno : EMSGSIZE));

    // Answers to earlier echoes may come first; they wait in the queue.
    const auto deadline = EchoClock::now() + kSentPatience;
    for (;;) {
      EchoMessage got;
      // One deadline covers the whole wait, so skipped messages do not extend it; running out of
      // time ends the session.
      const int e = read_one(got, deadline);
      if (e != 0) return util::err(end(e));
      const auto op = static_cast<EchoOp>(got.op);
      if (op == EchoOp::Answer) {
        queued_.push_back(answer_of(got, v6_));
        continue;
      }
      // A Sent or NotSent about another echo is skipped.
      if (got.identifier != echo.identifier || got.sequence != echo.sequence) continue;
      if (op == EchoOp::Sent) return {};
      if (op == EchoOp::NotSent) {
        // The text's last byte is forced to NUL before use; an empty text falls back to the error
        // number.
        got.text[kEchoTextBytes - 1] = '\0';
        return util::err(got.text[0] ? std::string(got.text) : os_error(got.error));
      }
    }
  }

  std::optional<EchoAnswer> take() override {
    if (!queued_.empty()) {
      EchoAnswer a = queued_.front();
      queued_.pop_front();
      return a;
    }
    while (ended_.empty()) {
      EchoMessage got;
      // Without a deadline only a waiting message is read, so take never blocks.
      const int e = read_one(got, std::nullopt);
      if (e == EAGAIN) return std::nullopt;
      if (e != 0) {
        // The error ends the session; the caller sees ended() once the queue is empty.
        end(e);
        return std::nullopt;
      }
      // A message that is not an answer, such as a late Sent, is dropped here.
      if (static_cast<EchoOp>(got.op) == EchoOp::Answer) return answer_of(got, v6_);
    }
    return std::nullopt;
  }

 private:
  // One message; without a deadline only one that is there already (else EAGAIN). ENODATA when
  // the helper's end has closed.
  int read_one(EchoMessage& m, std::optional<EchoClock::time_point> deadline) {
    for (;;) {
      // MSG_TRUNC makes recv return the real length even when the message is longer than m, so a
      // message of any other size is caught.
      const ssize_t n = ::recv(fd_, &m, sizeof m, MSG_DONTWAIT | MSG_TRUNC);
      // The version is where every version keeps it, in a message of any size.
      if (n >= static_cast<ssize_t>(sizeof m.version) && m.version != kEchoVersion) {
        // Kept so that end can name the helper's version in its text.
        other_version_ = m.version;
        return EPROTONOSUPPORT;
      }
      if (n == static_cast<ssize_t>(sizeof m)) return 0;
      // On this packet socket, 0 bytes means the helper closed its end.
      if (n == 0) return ENODATA;
      if (n > 0) return EPROTO;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (!deadline) return EAGAIN;
      // Rounded up, so 0.3 ms left becomes a 1 ms wait instead of 0, and the loop does not time
      // out before the deadline. An interrupted poll loops and recomputes what is left.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - EchoClock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno;
    }
  }

  // The session can be used no more: why, as every later send says it.
  const std::string& end(int error) {
    // Only the first error is kept; later ones leave the reason unchanged.
    if (ended_.empty())
      ended_ = error == ENODATA || error == EPIPE || error == ECONNRESET
                   ? std::string("the network helper's echo session has ended")
               : error == EPROTONOSUPPORT
                   ? fmt::format("the network helper speaks version {} of echo sessions, this program version {}",
                                 other_version_, kEchoVersion)
               : error == EPROTO ? std::string("the network helper's echo session sent a message of another form")
               : error == ETIMEDOUT ? std::string("the network helper did not answer")
                                    : fmt::format("the network helper's echo session failed: {}", os_error(error));
    return ended_;
  }

  int fd_;
  bool v6_;
  std::deque<EchoAnswer> queued_;
  std::string ended_;
  // The helper's version as last seen in a message; it is set only when that version differs.
  uint32_t other_version_ = 0;
};

}  // namespace

std::unique_ptr<icmp::EchoPort> session_echo_port(int fd, bool v6) { return std::make_unique<SessionEchoPort>(fd, v6); }

}  // namespace pelnira::platform::sim::rights
