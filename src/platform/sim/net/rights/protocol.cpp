#include "platform/sim/net/rights/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelnira::platform::sim::rights {

bool set_args(Request& r, const std::vector<std::string>& args) {
  if (args.size() > kMaxArgs) return false;
  for (const auto& a : args)
    if (a.size() >= kArgBytes || a.find('\0') != std::string::npos) return false;
  r.argc = static_cast<uint32_t>(args.size());
  for (size_t i = 0; i < args.size(); ++i) std::memcpy(r.args[i], args[i].c_str(), args[i].size() + 1);
  return true;
}

std::vector<std::string> args_of(const Request& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min<size_t>(r.argc, kMaxArgs); ++i)
    out.emplace_back(r.args[i], ::strnlen(r.args[i], kArgBytes));
  return out;
}

namespace {
void set_text(char* buf, uint32_t& len, std::string_view text) {
  len = static_cast<uint32_t>(std::min(text.size(), kTextBytes));
  std::memcpy(buf, text.data(), len);
}
}  // namespace

void set_out(Answer& a, std::string_view text) { set_text(a.out, a.out_len, text); }
void set_err(Answer& a, std::string_view text) { set_text(a.err, a.err_len, text); }

int send_message(int sock, const void* message, size_t size, int fd) {
  iovec iov{const_cast<void*>(message), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return 0;
    if (n >= 0) return EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

int receive_message(int sock, void* message, size_t size, int* fd) {
  if (fd) *fd = -1;
  iovec iov{message, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for more than one: every descriptor that came is taken, and all but the first closed.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_TRUNC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (fd && *fd < 0) *fd = got;
      else ::close(got);
    }
  }
  if (n == 0) return ENODATA;
  if (static_cast<size_t>(n) != size || (msg.msg_flags & MSG_CTRUNC)) {
    if (fd && *fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
    return EMSGSIZE;
  }
  return 0;
}

}  // namespace pelnira::platform::sim::rights
