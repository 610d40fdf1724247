/*
 * A test-only WireGuard peer on loopback: the constructor makes a tunnel with a fresh random key
 * toward `our_public` and binds a UDP port, and start() runs a pump thread. The pump decapsulates
 * each datagram, sends any reply back to its sender and counts decrypted IPv4 packets. Replies,
 * send_packet and send_raw all go to the last sender, so they need a datagram received first. The
 * mutex keeps the test thread and the pump from using the tunnel and its buffer at once.
 */
#pragma once
// A WireGuard relay in the test's own process: a UDP socket on 127.0.0.1 with a protocol state of
// its own, pumped by a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "services/net.hpp"
#include "test_support/wg_keys.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/tunnel.hpp"

namespace pelnira::test {

namespace wg = pelnira::wireguard;
using Packet = std::vector<uint8_t>;
using pelnira::services::net::SocketAddr;

// A UDP socket bound to a free port on 127.0.0.1; `bound` gets its address.
inline int bind_loopback_udp(SocketAddr& bound) {
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname then reads back
  // which one.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a));
  return fd;
}

// The relay: a UDP socket on 127.0.0.1 with a protocol state of its own, pumped by a thread.
class LoopRelay {
 public:
  explicit LoopRelay(const wg::Key& our_public, std::shared_ptr<wg::RateLimiter> limiter = nullptr,
                     std::shared_ptr<pelnira::util::Clock> clock = nullptr) {
    priv_ = random_key();
    wg::Options o;
    o.rate_limiter = std::move(limiter);
    if (clock) o.clock = clock;
    auto t = wg::Tunnel::create(priv_, our_public, std::nullopt, std::nullopt, 7, o);
    tunnel_ = std::move(t.value());
    fd_ = bind_loopback_udp(endpoint_);
  }
  ~LoopRelay() {
    // Stopping and joining the pump before close() keeps it from polling a closed descriptor.
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    close(fd_);
  }
  void start(std::function<void(const wg::TunnResult&)> on_result = {}) {
    on_result_ = std::move(on_result);
    pump_ = std::thread([this] { run(); });
  }
  // Encrypts a packet to our side (after the handshake).
  void send_packet(const Packet& p) {
    std::lock_guard l(m_);
    auto r = tunnel_->encapsulate(p, out_);
    // ASSERT_EQ returns from this void method on a mismatch, so nothing is sent then.
    ASSERT_EQ(r.kind, wg::ResultKind::write_to_network);
    sendto(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }
  void send_raw(const std::vector<uint8_t>& d) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
  }
  // Derived again on each call into the mutable member, so a const method can hand out a
  // reference.
  const wg::Key& public_key() const { return pub_ = public_of(priv_), pub_; }
  const SocketAddr& endpoint() const { return endpoint_; }
  std::atomic<int> inner_packets{0};
  std::atomic<int> datagrams{0};

 private:
  void run() {
    std::vector<uint8_t> in(65535);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 ms wait lets the loop notice stop_ soon after the destructor sets it.
      if (poll(&p, 1, 10) <= 0) continue;
      socklen_t len = sizeof peer_;
      // recvfrom overwrites peer_ with the sender, which later sends target.
      const ssize_t n = recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
      if (n < 0) continue;
      ++datagrams;
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), &peer_.sin_addr, 4);
      std::lock_guard l(m_);
      auto r = tunnel_->decapsulate(wg::SourceAddress::v4(ip, ntohs(peer_.sin_port)),
                                    std::span<const uint8_t>(in.data(), static_cast<size_t>(n)), out_);
      // The callback runs on the pump thread while the lock is held.
      if (on_result_) on_result_(r);
      if (r.kind == wg::ResultKind::write_to_network) {
        sendto(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
      } else if (r.kind == wg::ResultKind::write_to_tunnel_v4) {
        ++inner_packets;
      }
    }
  }

  wg::Key priv_{};
  mutable wg::Key pub_{};
  std::unique_ptr<wg::Tunnel> tunnel_;
  int fd_ = -1;
  SocketAddr endpoint_;
  sockaddr_in peer_{};
  std::mutex m_;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(65535);
  std::atomic<bool> stop_{false};
  std::thread pump_;
  std::function<void(const wg::TunnResult&)> on_result_;
};

}  // namespace pelnira::test
