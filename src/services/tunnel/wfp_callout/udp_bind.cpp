#include "services/tunnel/wfp_callout/udp_bind.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/os_error.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;
using platform::os_error;

namespace {

// The socket is the session's, so its warnings are the session's lines.
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::tunnel::wfp_callout::wireguard";
constexpr int kRecvBufferBytes = 4'194'304;
constexpr int kSendBufferBytes = 1'048'576;
constexpr std::chrono::milliseconds kReadTimeout{100};

// recvmmsg and sendmmsg move a whole batch in one system call; a single datagram takes the
// plain call.
class SocketBind final : public UdpBind {
 public:
  explicit SocketBind(int fd) : fd_(fd) {}
  ~SocketBind() override { ::close(fd_); }
  SocketBind(const SocketBind&) = delete;
  SocketBind& operator=(const SocketBind&) = delete;

  BindIo receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    const size_t n = std::min({bufs.size(), sizes.size(), kMaxBatch});
    if (n == 0) return {};
    if (n == 1) {
      const ssize_t got = ::recv(fd_, bufs[0].data(), bufs[0].size(), 0);
      if (got < 0) return {0, errno};
      sizes[0] = static_cast<size_t>(got);
      return {1, 0};
    }
    mmsghdr msgs[kMaxBatch] = {};
    iovec iov[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks (up to the read time-out) for the first datagram only.
    const int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    if (got < 0) return {0, errno};
    for (int i = 0; i < got; ++i) sizes[static_cast<size_t>(i)] = msgs[i].msg_len;
    return {static_cast<size_t>(got), 0};
  }

  BindIo send(std::span<const std::span<const uint8_t>> datagrams) override {
    BindIo io;
    while (io.count < datagrams.size()) {
      const auto rest = datagrams.subspan(io.count);
      if (rest.size() == 1) {
        if (::send(fd_, rest[0].data(), rest[0].size(), 0) < 0) {
          io.error = errno;
          return io;
        }
        ++io.count;
        continue;
      }
      const size_t n = std::min(rest.size(), kMaxBatch);
      mmsghdr msgs[kMaxBatch] = {};
      iovec iov[kMaxBatch];
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<uint8_t*>(rest[i].data()), rest[i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // A short count means the next datagram failed; the next round's call reports why.
      const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        io.error = errno;
        return io;
      }
      io.count += static_cast<size_t>(sent);
    }
    return io;
  }

  util::Result<int> receive_buffer_size() const override { return buffer_size(SO_RCVBUF); }
  util::Result<int> send_buffer_size() const override { return buffer_size(SO_SNDBUF); }

  uint16_t local_port() const override {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

 private:
  util::Result<int> buffer_size(int option) const {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd_, SOL_SOCKET, option, &v, &len) != 0) return util::err(os_error(errno));
    return v;
  }

  int fd_;
};

}  // namespace

util::Result<std::unique_ptr<UdpBind>> open_udp_socket(const net::SocketAddr& endpoint) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return util::err(fmt::format("Failed to create UDP socket: {}", os_error(errno)));
  auto bind = std::make_unique<SocketBind>(fd);  // closes the socket on every failure below
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRecvBufferBytes, sizeof kRecvBufferBytes) != 0) {
    log::warn(kLogTarget, "[wireguard] failed to set SO_RCVBUF: {}", os_error(errno));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes) != 0) {
    log::warn(kLogTarget, "[wireguard] failed to set SO_SNDBUF: {}", os_error(errno));
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return util::err(fmt::format("Failed to bind UDP socket: {}", os_error(errno)));
  }
  if (::connect(fd, endpoint.data(), endpoint.size()) != 0) {
    return util::err(fmt::format("Failed to connect UDP socket to {}: {}", endpoint.to_string(), os_error(errno)));
  }
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kReadTimeout).count())};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return util::err(fmt::format("Failed to set socket timeout: {}", os_error(errno)));
  }
  return std::unique_ptr<UdpBind>(std::move(bind));
}

}  // namespace pelnira::services::tunnel::wfp_callout
