#pragma once
// The Wintun library as the tunnel uses it: load it from a path, open or create an adapter, read
// the adapter's alias, and run a session that receives and sends whole IP packets. On Windows
// this is wintun.dll; here platform/sim serves an in-memory library for tests and one backed by a
// real /dev/net/tun device.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "util/result.hpp"

namespace pelnira::platform::wintun {

using Guid = std::array<uint8_t, 16>;

class Session {
 public:
  virtual ~Session() = default;
  // Blocks until a packet arrives or the session ends; the bytes stay valid until released.
  virtual util::Result<std::span<const uint8_t>> receive_packet() = 0;
  virtual void release_receive_packet(std::span<const uint8_t> packet) = 0;
  // One send packet at a time: allocate, fill, send.
  virtual util::Result<std::span<uint8_t>> allocate_send_packet(uint32_t size) = 0;
  virtual void send_packet(std::span<uint8_t> packet) = 0;
  // Wakes a blocked receive; later receives fail.
  virtual void end() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The name the system knows the adapter by (its alias).
  virtual util::Result<std::string> alias() = 0;
  virtual util::Result<std::shared_ptr<Session>> start_session(uint32_t ring_capacity) = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  virtual util::Result<std::shared_ptr<Adapter>> open_adapter(const std::string& name) = 0;
  virtual util::Result<std::shared_ptr<Adapter>> create_adapter(const std::string& name, const std::string& tunnel_type,
                                                                const Guid& requested_guid) = 0;
};

// Loads the library from the given file.
using Loader = std::function<util::Result<std::shared_ptr<Library>>(const std::string& path)>;

// The machine's loader: on this system, the TUN-backed stand-in.
Loader default_loader();

}  // namespace pelnira::platform::wintun
