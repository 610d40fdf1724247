#pragma once
// The program's side of an echo session of its network helper (echo_protocol.hpp): the echo
// port of a start for a user, whose program may open no raw socket. The helper measures each
// round trip and matches each answer; this side only carries the values.
#include <memory>

#include "platform/echo_port.hpp"

namespace pelnira::platform::sim::rights {

// An echo port over the program's end of a session of that family, which it takes over.
std::unique_ptr<icmp::EchoPort> session_echo_port(int fd, bool v6);

}  // namespace pelnira::platform::sim::rights
