#pragma once
// The WireGuard session's UDP link to its relay, behind a narrow interface: a bind is opened
// connected to the one endpoint, then receives and sends datagrams in batches. The system socket
// is the real one; tests put an in-memory bind in its place to script loss, reordering and errors
// that a real socket on loopback cannot be made to show.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "services/net.hpp"
#include "util/result.hpp"

namespace pelnira::services::tunnel::wfp_callout {

// What one batch call did: how many datagrams it moved and, when it moved fewer than it was
// given, the system error that stopped it (errno values). A receive that waited its whole
// time-out moves none, with EAGAIN.
struct BindIo {
  size_t count = 0;
  int error = 0;
};

class UdpBind {
 public:
  // The most datagrams one call moves; callers size their batches by it.
  static constexpr size_t kMaxBatch = 64;

  virtual ~UdpBind() = default;
  // Waits at most the read time-out for a datagram, then takes it and those already waiting,
  // up to bufs.size(): datagram i into bufs[i], its length into sizes[i].
  virtual BindIo receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) = 0;
  // Sends the datagrams in order, stopping at the first one the system refuses.
  virtual BindIo send(std::span<const std::span<const uint8_t>> datagrams) = 0;
  // The buffer sizes the system granted, or why they cannot be read.
  virtual util::Result<int> receive_buffer_size() const = 0;
  virtual util::Result<int> send_buffer_size() const = 0;
  virtual uint16_t local_port() const = 0;

  // One datagram: 0 once sent, otherwise the system error.
  int send_one(std::span<const uint8_t> datagram) {
    const std::span<const uint8_t> one[1] = {datagram};
    return send(one).error;
  }
};

// Opens a bind connected to the endpoint; the error text names the step that failed.
using BindOpener = std::function<util::Result<std::unique_ptr<UdpBind>>(const net::SocketAddr& endpoint)>;

// The system's UDP socket: IPv4, bound to 0.0.0.0:0, 4 MiB receive and 1 MiB send buffers
// requested (a refusal is only a warning), connected to the endpoint, 100 ms read time-out.
util::Result<std::unique_ptr<UdpBind>> open_udp_socket(const net::SocketAddr& endpoint);

}  // namespace pelnira::services::tunnel::wfp_callout
