#pragma once
// A display of the test's own: Debian's Xvfb on a free display number, ended with its process
// group when this goes (or with the test process, however that ends: owned_child.hpp).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "test_support/owned_child.hpp"

namespace pelnira::test {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // -displayfd: the number, once it listens.
    pid_ = spawn_owned({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {.fd3 = fds[1]});
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { end_owned(pid_); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when Xvfb did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace pelnira::test
