#include "services/tunnel/wfp_callout/udp_bind.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/os_error.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;
using platform::os_error;

namespace {

// The socket is the session's, so its warnings are the session's lines.
constexpr std::string_view kUdpBindLog = "pelnira_app_lib::services::tunnel::wfp_callout::wireguard";
constexpr int kRecvBufferBytes = 4'194'304;
constexpr int kSendBufferBytes = 1'048'576;
constexpr std::chrono::milliseconds kReadTimeout{100};

// recvmmsg and sendmmsg move a whole batch in one system call; a single datagram takes the
// plain call.
class SocketBind final : public UdpBind {
 public:
  // A kernel too old to know UDP_SEGMENT would not refuse the option in a send but ignore it,
  // and send a run as one datagram: it answers the option's read with an error instead.
  explicit SocketBind(int fd) : fd_(fd) {
    int segment = 0;
    socklen_t len = sizeof segment;
    segment_offload_ = getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
  }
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

  // Runs of equal-size datagrams (the last of a run may be shorter) go as one message with
  // UDP_SEGMENT, which the kernel cuts into datagrams as late as it can: one trip through the
  // stack for the run instead of one per datagram. The messages of a batch go in one sendmmsg.
  // A kernel or device that refuses segmentation offload turns it off for this socket, and the
  // same datagrams go again one message each.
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
      iovec iov[kMaxBatch];
      for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(rest[i].data()), rest[i].size()};
      mmsghdr msgs[kMaxBatch] = {};
      size_t runs[kMaxBatch];  // datagrams in each message
      alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
      const bool segmenting = segment_offload_.load(std::memory_order_relaxed);
      size_t m = 0;
      for (size_t i = 0; i < n; ++m) {
        const size_t run = segmenting ? equal_run(rest.subspan(i, n - i)) : 1;
        auto& h = msgs[m].msg_hdr;
        h.msg_iov = &iov[i];
        h.msg_iovlen = run;
        if (run > 1) {
          std::memset(control[m], 0, sizeof control[m]);
          h.msg_control = control[m];
          h.msg_controllen = sizeof control[m];
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const auto segment = static_cast<uint16_t>(rest[i].size());
          std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        runs[m] = run;
        i += run;
      }
      // A short count means the next message failed; the next round's call reports why.
      const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(m), 0);
      if (sent < 0) {
        const int e = errno;
        if (runs[0] > 1 && refuses_segmentation(e)) {
          segment_offload_.store(false, std::memory_order_relaxed);
          continue;
        }
        io.error = e;
        return io;
      }
      for (int k = 0; k < sent; ++k) io.count += runs[k];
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

  // How many datagrams from the front of `ds` one segmented message can carry: those of the
  // first one's size, then at most one shorter, within the kernel's limits.
  static size_t equal_run(std::span<const std::span<const uint8_t>> ds) {
    const size_t segment = ds[0].size();
    if (segment == 0) return 1;
    size_t run = 1, total = segment;
    while (run < ds.size() && run < kMaxSegments && total + ds[run].size() <= kMaxSegmentedBytes &&
           ds[run].size() <= segment && ds[run].size() > 0) {
      total += ds[run].size();
      if (ds[run++].size() < segment) break;
    }
    return run;
  }
  static bool refuses_segmentation(int e) { return e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT; }

  // The kernel's limits on one segmented message: segments, and bytes within one IPv4 datagram.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 65535 - 20 - 8;

  int fd_;
  std::atomic<bool> segment_offload_{true};  // the session's threads all send
};

}  // namespace

util::Result<std::unique_ptr<UdpBind>> open_udp_socket(const net::SocketAddr& endpoint) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return util::err(fmt::format("Failed to create UDP socket: {}", os_error(errno)));
  auto bind = std::make_unique<SocketBind>(fd);  // closes the socket on every failure below
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRecvBufferBytes, sizeof kRecvBufferBytes) != 0) {
    log::warn(kUdpBindLog, "[wireguard] failed to set SO_RCVBUF: {}", os_error(errno));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes) != 0) {
    log::warn(kUdpBindLog, "[wireguard] failed to set SO_SNDBUF: {}", os_error(errno));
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
