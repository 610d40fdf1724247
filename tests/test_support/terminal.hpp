#pragma once
// Programs on a terminal of their own (a pty), as a user's shell runs them: what the terminal
// shows, and its Ctrl-C, which signals the whole foreground group.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace pelnira::test {

// Reads what the terminal shows for up to `ms`; true once `want` is among it.
inline bool read_until(int fd, std::string& seen, const std::string& want, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!want.empty() && seen.find(want) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  return !want.empty() && seen.find(want) != std::string::npos;
}

}  // namespace pelnira::test
