#pragma once
// A session bus of the test's own: Debian's dbus-daemon listening in a folder of its own, ended
// with its process group when this goes (or with the test process, however that ends:
// owned_child.hpp). It starts no service on demand (no service folders): whatever a toolkit
// asks to be activated (the accessibility bus, dconf) is not there, as on a bare session, and
// nothing the bus would have started can outlive the test.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_support/owned_child.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira::test {

class SessionBus {
 public:
  SessionBus() {
    const auto config = folder_.path() / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << folder_.path().string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // --print-address: the address, once it listens.
    pid_ = spawn_owned({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nosyslog", "--print-address=3"},
                       {.fd3 = fds[1]});
    close(fds[1]);
    std::string address;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    address_ = address;
  }
  ~SessionBus() { end_owned(pid_); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The bus's address, or empty when it did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace pelnira::test
