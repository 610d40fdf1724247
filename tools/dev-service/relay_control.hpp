#pragma once
// A wireguard-go relay of this machine, reached through its control socket
// (/var/run/wireguard/INTERFACE.sock, which only root may open). The connection is made once, while
// the service may still open the socket: wireguard-go answers any number of requests on one
// connection, so a service that gives up root afterwards still admits the devices that enroll.
#include <string>

#include "util/result.hpp"

namespace pelnira::dev_service {

class RelayControl {
 public:
  // Connects to the control socket of the relay's interface.
  static util::Result<RelayControl> connect(const std::string& interface);
  ~RelayControl();
  RelayControl(RelayControl&& other) noexcept;
  RelayControl& operator=(RelayControl&& other) noexcept;
  RelayControl(const RelayControl&) = delete;
  RelayControl& operator=(const RelayControl&) = delete;

  // Lets the peer with `public_key` (base64) in, with `address` (IPv4, no prefix) its one address.
  util::Status admit(const std::string& public_key, const std::string& address);
  // Takes the peer with `public_key` out.
  util::Status remove(const std::string& public_key);

 private:
  explicit RelayControl(int fd) : fd_(fd) {}
  // One "set" request with `lines` after its peer's key line; fails with the relay's answer.
  util::Status set_peer(const std::string& public_key, const std::string& lines);
  int fd_ = -1;
};

}  // namespace pelnira::dev_service
