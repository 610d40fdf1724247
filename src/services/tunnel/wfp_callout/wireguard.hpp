#pragma once
// The tunnel's link to the relay: one UDP bind connected to it, one WireGuard protocol state
// behind a mutex, the first handshake, and three packet threads: "wg-encap" (outbound channel ->
// relay), "wg-decap" (relay -> inbound channel) and "wg-timer" (protocol timers and quality
// samples).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/net.hpp"
#include "services/tunnel/quality.hpp"
#include "services/tunnel/wfp_callout/udp_bind.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace pelnira::wireguard {
class Tunnel;
}

namespace pelnira::services::tunnel::wfp_callout {

using Key32 = std::array<uint8_t, 32>;
using Packet = std::vector<uint8_t>;
using PacketSender = util::Sender<Packet>;
using PacketReceiver = util::Receiver<Packet>;
// The engine's one flag that every packet thread of a tunnel watches.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// The seven packet counters of one tunnel; only ever incremented.
struct TunnelCounters {
  std::atomic<uint64_t> pkts_out{0};
  std::atomic<uint64_t> pkts_in{0};
  std::atomic<uint64_t> chan_drops_out{0};
  std::atomic<uint64_t> chan_drops_in{0};
  std::atomic<uint64_t> decap_errs{0};
  std::atomic<uint64_t> send_errs{0};
  std::atomic<uint64_t> wintun_drops_in{0};

  // Each counter read once; the seven values are not one instant.
  quality::CounterValues values() const;
};

// The engine's latest quality sample, filled by "wg-timer".
struct QualitySlot {
  mutable std::mutex mutex;
  std::optional<quality::QualitySnapshot> sample;
};

// Starts a named operating-system thread; the error is the system's reason. Injected so that a
// refused thread can be tested.
using ThreadSpawner = std::function<util::Result<std::thread>(std::string_view name, std::function<void()> body)>;
util::Result<std::thread> spawn_os_thread(std::string_view name, std::function<void()> body);

inline constexpr size_t kPacketBufferSize = 65535;
// Room a packet buffer starts with, so that a reused buffer takes any packet of the tunnel's MTU
// without growing.
inline constexpr size_t kPacketReserve = 2048;
inline void reserve_packet(Packet& p) {
  if (p.capacity() < kPacketReserve) p.reserve(kPacketReserve);
}

class WireGuardSession {
 public:
  struct Options {
    std::shared_ptr<util::Clock> clock = util::system_clock();
    std::chrono::milliseconds timer_period{250};
    uint32_t quality_every_rounds = 60;
    ThreadSpawner spawn = spawn_os_thread;
    BindOpener open_bind = open_udp_socket;
  };

  // Opens the link to the endpoint and creates the protocol state; no threads yet.
  static util::Result<std::unique_ptr<WireGuardSession>> create(
      const Key32& private_key, const Key32& peer_public_key, const std::optional<Key32>& preshared_key,
      const net::SocketAddr& endpoint, std::optional<uint16_t> persistent_keepalive, RunningFlag running,
      std::shared_ptr<TunnelCounters> counters, std::shared_ptr<QualitySlot> quality_slot, Options options);
  static util::Result<std::unique_ptr<WireGuardSession>> create(
      const Key32& private_key, const Key32& peer_public_key, const std::optional<Key32>& preshared_key,
      const net::SocketAddr& endpoint, std::optional<uint16_t> persistent_keepalive, RunningFlag running,
      std::shared_ptr<TunnelCounters> counters, std::shared_ptr<QualitySlot> quality_slot) {
    return create(private_key, peer_public_key, preshared_key, endpoint, persistent_keepalive, std::move(running),
                  std::move(counters), std::move(quality_slot), Options{});
  }

  ~WireGuardSession();
  WireGuardSession(const WireGuardSession&) = delete;
  WireGuardSession& operator=(const WireGuardSession&) = delete;

  // Sends the initiation and waits (at most 5 s from then) until a session exists.
  util::Status handshake();
  // Starts "wg-encap", "wg-decap" and "wg-timer". When one cannot start, the running flag is
  // cleared, those already started are joined, and the thread's text is returned.
  util::Status start_threads(PacketReceiver outbound, PacketSender inbound);
  // Clears the running flag and joins the threads.
  void stop();

  uint16_t local_port() const;
  // The protocol's figures now (handshake age, bytes each way, loss, round-trip time).
  quality::ProtocolStats protocol_stats() const;

  struct Shared;

 private:
  WireGuardSession(std::shared_ptr<Shared> shared, Options options);

  std::shared_ptr<Shared> shared_;
  Options options_;
  std::optional<std::thread> encap_, decap_, timer_;
};

namespace wireguard_session {
void encap_loop(std::shared_ptr<WireGuardSession::Shared> s, PacketReceiver outbound);
void decap_loop(std::shared_ptr<WireGuardSession::Shared> s, PacketSender inbound);
void timer_loop(std::shared_ptr<WireGuardSession::Shared> s, std::shared_ptr<util::Clock> clock,
                std::chrono::milliseconds period, uint32_t quality_every_rounds);
}  // namespace wireguard_session

}  // namespace pelnira::services::tunnel::wfp_callout
