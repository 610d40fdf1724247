#pragma once
// Programs on a terminal of their own (a pty), as a user's shell runs them: what the terminal
// shows, its Ctrl-C, which signals the whole foreground group, and its hang-up when it closes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/owned_child.hpp"

namespace pelnira::test {

// `argv` (its program looked up in PATH) on a new terminal: it leads a session, and so a process
// group, of its own, which ends when this goes (SIGKILL, unless it ended before) or with the test
// process however that ends (owned_child.hpp).
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) return;
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    owned_detail::tell('+', pid_);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !ended()) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pid_ > 0) forget_owned(pid_);
    hang_up();
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // The leader's pid (and so its session's and group's), or -1 when it could not start.
  pid_t pid() const { return pid_; }
  // What the terminal has shown so far.
  const std::string& shown() const { return seen_; }

  // Reads what the terminal shows for up to `ms` (less once nothing holds its other end any
  // more); true once `want` is among it.
  bool read_until(const std::string& want, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto seen = [&] { return !want.empty() && seen_.find(want) != std::string::npos; };
    while (!seen() && terminal_ >= 0 && !closed_ && std::chrono::steady_clock::now() < end) {
      pollfd p{terminal_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(terminal_, buf, sizeof buf);
      if (n <= 0) closed_ = true;
      else seen_.append(buf, static_cast<size_t>(n));
    }
    return seen();
  }
  // Types `text` at the terminal (Ctrl-C: "\x03").
  bool type(const std::string& text) {
    return terminal_ >= 0 && ::write(terminal_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The terminal closes, as its window does: the session's leader gets SIGHUP, and what is
  // written to the terminal from then on fails.
  void hang_up() {
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
  }

  // Whether the leader has ended; its wait status then in `*status`.
  bool ended(int* status = nullptr) {
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) status_ = true;
    if (status_ && status) *status = wait_status_;
    return status_;
  }
  // Waits up to `limit` for the leader to end, reading the terminal meanwhile.
  bool wait(std::chrono::milliseconds limit, int* status = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended(status) && std::chrono::steady_clock::now() < end) {
      if (terminal_ >= 0 && !closed_) read_until("", 20);
      else ::usleep(20'000);
    }
    return ended(status);
  }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string seen_;
  int wait_status_ = 0;
  bool status_ = false;
  bool closed_ = false;  // nothing holds the terminal's other end any more
};

}  // namespace pelnira::test
