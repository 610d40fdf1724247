/*
 * Sends and receives the fixed-size messages between the program and its helper, with one
 * descriptor beside a message as SCM_RIGHTS and the sender's credentials where the socket passes
 * them. Both retry on EINTR and return an errno rather than throwing. Receiving takes every
 * descriptor that came, keeps only the first and closes the rest.
 */
#include "platform/sim/net/rights/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelnira::platform::sim::rights {

void set_text(Answer& a, std::string_view text) {
  // Longer text is cut at kTextBytes, and text_len holds the copied length: 5000 bytes gives 4096.
  a.text_len = static_cast<uint32_t>(std::min(text.size(), kTextBytes));
  std::memcpy(a.text, text.data(), a.text_len);
}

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
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(size)) return 0;
    // A partial send is reported as EMSGSIZE rather than finished in a loop.
    if (n >= 0) return EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

int receive_message(int sock, void* message, size_t size, int* fd, ucred* sender, bool wait) {
  if (fd) *fd = -1;
  if (sender) *sender = ucred{};
  iovec iov{message, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for more than one descriptor (every one that came is taken, and all but the first
  // closed) and for the sender's credentials.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // With MSG_TRUNC, n is the message's real length, so a longer message fails the size check below
  // instead of passing cut short.
  const int flags = MSG_CMSG_CLOEXEC | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT);
  while ((n = ::recvmsg(sock, &msg, flags)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      if (sender) std::memcpy(sender, CMSG_DATA(c), sizeof *sender);
      continue;
    }
    if (c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (fd && *fd < 0) *fd = got;
      else ::close(got);
    }
  }
  // Descriptors are already taken or closed by here, so none is left open on ENODATA or EMSGSIZE.
  if (n == 0) return ENODATA;
  // MSG_CTRUNC means control data was lost, so the kept descriptor is closed and the caller gets
  // -1.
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
