#pragma once
// A display in front of a test's X server that drops the first connection made to it, as an X
// server does with a connection it has taken but not yet set up when its last client leaves and
// it resets. Every later connection reaches the server: its bytes, and the descriptors passed
// along them, are relayed both ways. The display is in the abstract namespace only (where X
// clients on Linux look first), on a number no server of this network namespace has.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelnira::test {

class DroppingDisplay {
 public:
  // `server`: the display (":N") whose server takes the connections after the first.
  explicit DroppingDisplay(const std::string& server) : server_(server.substr(1)) {
    for (int n = 400; n < 1000 && listen_fd_ < 0; ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = address(std::to_string(n));
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a.first), a.second) == 0 && ::listen(fd, 16) == 0) {
        listen_fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (listen_fd_ >= 0 && ::pipe2(wake_, O_CLOEXEC) == 0) accepting_ = std::thread([this] { accept_loop(); });
  }
  ~DroppingDisplay() {
    if (accepting_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      accepting_.join();
    }
    {
      std::lock_guard l(m_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // ends each relay's wait
    }
    for (auto& t : relays_) t.join();
    for (int fd : open_) ::close(fd);
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  DroppingDisplay(const DroppingDisplay&) = delete;
  DroppingDisplay& operator=(const DroppingDisplay&) = delete;

  // ":M", or empty when no number was free.
  const std::string& display() const { return display_; }
  int dropped() const { return dropped_; }

 private:
  static std::pair<sockaddr_un, socklen_t> address(const std::string& number) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + number;
    std::memcpy(a.sun_path + 1, path.data(), path.size());
    return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size())};
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (dropped_ == 0) {
        // Taken, and closed with its setup unanswered.
        ++dropped_;
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = address(server_);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&a.first), a.second) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard l(m_);
      open_.insert(open_.end(), {client, server});
      relays_.emplace_back([client, server] { relay(client, server); });
      relays_.emplace_back([client, server] { relay(server, client); });
    }
  }

  // From `from` to `to` until `from` ends: each message with the descriptors it carries.
  static void relay(int from, int to) {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    for (;;) {
      iovec io{data, sizeof data};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(from, &m, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::vector<int> fds;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          const auto* first = reinterpret_cast<const int*>(CMSG_DATA(c));
          fds.insert(fds.end(), first, first + count);
        }
      msghdr out{};
      out.msg_iov = &io;
      out.msg_iovlen = 1;
      if (!fds.empty()) {
        out.msg_control = control;
        out.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&out);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      size_t sent = 0;
      bool failed = false;
      while (sent < static_cast<size_t>(n)) {
        io = {data + sent, static_cast<size_t>(n) - sent};
        const ssize_t w = ::sendmsg(to, &out, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = true;
          break;
        }
        sent += static_cast<size_t>(w);
        out.msg_control = nullptr;  // the descriptors went with the first part
        out.msg_controllen = 0;
      }
      for (int fd : fds) ::close(fd);
      if (failed) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string server_;  // its number
  std::string display_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> dropped_{0};
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

}  // namespace pelnira::test
