#pragma once
// One WireGuard peer: the handshake, the transport sessions, the timers and the statistics.
// Not thread-safe: the caller serialises every call (the tunnel session holds a mutex).
// Every call writes its output into the caller's dst buffer (65,535 bytes always suffice), which
// must not overlap the input; results point into it and are valid until the next call.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/clock.hpp"
#include "wireguard/random.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/handshake.hpp"
#include "wireguard/rate_limiter.hpp"
#include "wireguard/replay.hpp"

namespace pelnira::wireguard {

using crypto::Key;

enum class Error {
  destination_buffer_too_small,
  invalid_packet,        // not a WireGuard message, wrong length, or a malformed inner packet
  invalid_mac,           // mac1 (or, under load, mac2) did not verify
  invalid_aead_tag,      // a message did not authenticate
  wrong_key,             // an initiation from a static key other than the peer's
  wrong_index,           // a message for a handshake or session we do not have
  invalid_counter,       // a transport counter outside the replay window or beyond the limit
  duplicate_counter,     // a transport counter already received
  wrong_tai64n_timestamp,  // an initiation no newer than the last one accepted
  connection_expired,    // handshake attempts gave up
  crypto_failure,        // a primitive of the crypto libraries failed
};

std::string_view error_name(Error e);

enum class ResultKind { done, error, write_to_network, write_to_tunnel_v4, write_to_tunnel_v6 };

struct TunnResult {
  ResultKind kind = ResultKind::done;
  Error error = Error::invalid_packet;  // meaningful for kind == error
  std::span<uint8_t> data;              // part of the caller's buffer: a datagram or an inner packet
  // The inner packet's source address (4 or 16 bytes in use) for write_to_tunnel_*.
  std::array<uint8_t, 16> source{};

  static TunnResult done() { return {}; }
  static TunnResult fail(Error e) { return {ResultKind::error, e, {}, {}}; }
  static TunnResult network(std::span<uint8_t> d) { return {ResultKind::write_to_network, {}, d, {}}; }
  std::string_view error_name() const { return wireguard::error_name(error); }
};

struct Stats {
  std::optional<std::chrono::nanoseconds> time_since_last_handshake;
  // tx_bytes: every datagram this peer handed out for sending (handshake messages, cookie replies,
  // transport messages and keepalives), whole UDP payloads. rx_bytes: every received datagram that
  // authenticated (handshake messages, cookie replies, transport messages including keepalives),
  // whole UDP payloads; rejected datagrams count nowhere. Neither includes IP or UDP headers, and
  // tx_bytes counts a datagram when it is handed out, whether or not the send then succeeds. These
  // are the figures the peer's `wg show` reports as its transfer for us, mirrored.
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  // Share of the transport counters of the current receive session that never arrived.
  float estimated_loss = 0.0f;
  // Time from our last handshake message to the peer's answer, in milliseconds.
  std::optional<uint32_t> estimated_rtt_ms;
};

struct Options {
  std::shared_ptr<util::Clock> clock = std::make_shared<util::SystemClock>();
  std::shared_ptr<RandomSource> random = system_random();
  // Shared by the peers of one local key; null gives this peer one of its own.
  std::shared_ptr<RateLimiter> rate_limiter;
};

class Tunnel {
 public:
  static constexpr std::chrono::seconds kRekeyAfterTime{120};
  static constexpr std::chrono::seconds kRejectAfterTime{180};
  static constexpr std::chrono::seconds kRekeyAttemptTime{90};
  static constexpr std::chrono::seconds kRekeyTimeout{5};
  static constexpr std::chrono::seconds kKeepaliveTimeout{10};
  // A retried initiation waits kRekeyTimeout plus a random jitter below this.
  static constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
  // With no new session for this long, every key and pending handshake is wiped.
  static constexpr std::chrono::seconds kWipeAfterTime = 3 * kRejectAfterTime;
  static constexpr std::chrono::seconds kCookieLife{120};
  static constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
  static constexpr size_t kMaxQueuedPackets = 256;
  // The lower 8 bits of a receiver index: how many indices one peer has to hand out.
  static constexpr int kIndicesPerPeer = 256;

  // local_index: the upper 24 bits of every receiver index this peer hands out, so that several
  // peers can share one socket; the lower 8 bits tell its sessions apart.
  static util::Result<std::unique_ptr<Tunnel>> create(const Key& private_key, const Key& peer_public_key,
                                                      std::optional<Key> preshared_key,
                                                      std::optional<uint16_t> persistent_keepalive,
                                                      uint32_t local_index, Options options = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Encrypts one IP packet (empty: a keepalive). With no usable session the packet is queued and
  // a handshake initiation is returned instead.
  TunnResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> dst);
  // Handles one received datagram. An empty datagram hands out the next queued packet, encrypted,
  // or done when none is left: call it again while it returns write_to_network.
  TunnResult decapsulate(const std::optional<SourceAddress>& src, std::span<const uint8_t> datagram,
                         std::span<uint8_t> dst);
  // Runs the timers: retries, rekeying, keepalives and the wiping of old keys. Call it often
  // (every 250 ms or so); it returns at most one datagram per call.
  TunnResult update_timers(std::span<uint8_t> dst);
  Stats stats() const;

  // The transport path in parts, so that a caller which serialises its calls with a lock holds
  // it only for the bookkeeping and runs the cipher outside it:
  //   sending:   reserve_send (serialised), then seal (any thread, no state touched);
  //   receiving: begin_open (serialised), open (any thread), finish_open (serialised).
  // encapsulate and decapsulate take the same steps. A ticket carries a copy of its key, so a
  // session retired in between leaves it usable; finish_open then refuses the packet.
  struct SendTicket {
    crypto::Secret<32> key;
    uint32_t remote_index = 0;
    uint64_t counter = 0;
    size_t padded = 0;  // the packet's length rounded up to 16
  };
  // With a usable session and a dst of dst_capacity bytes big enough: reserves the next counter
  // for a packet of packet_len bytes and accounts for sending it. Otherwise nothing, and
  // encapsulate is the call to make (it queues the packet and starts a handshake).
  std::optional<SendTicket> reserve_send(size_t packet_len, size_t dst_capacity);
  // The transport message for the packet, written into dst.
  static TunnResult seal(const SendTicket& ticket, std::span<const uint8_t> packet, std::span<uint8_t> dst);

  struct OpenTicket {
    crypto::Secret<32> key;
    uint32_t local_index = 0;
    uint64_t session_serial = 0;
    uint64_t counter = 0;
  };
  enum class OpenStep { open, rejected, not_transport };
  // A transport message: finds its session and checks its counter, filling ticket (open) or
  // rejected (rejected). Any other datagram answers not_transport: decapsulate it.
  OpenStep begin_open(std::span<const uint8_t> datagram, OpenTicket& ticket, TunnResult& rejected);
  // Decrypts the message into dst, which holds datagram.size() - 32 bytes or more; false when it
  // does not authenticate (or dst is too small).
  static bool open(const OpenTicket& ticket, std::span<const uint8_t> datagram, std::span<uint8_t> dst);
  // After a successful open: accepts the counter, accounts for the message and returns the inner
  // packet (a part of plain, the datagram.size() - 32 decrypted bytes) or why it is refused.
  TunnResult finish_open(const OpenTicket& ticket, size_t datagram_len, std::span<uint8_t> plain);

 private:
  struct Session {
    Session(const handshake::SessionKeys& keys, std::chrono::nanoseconds made, bool by_initiator, uint64_t serial_no)
        : send_key(keys.send),
          recv_key(keys.recv),
          local_index(keys.local_index),
          remote_index(keys.remote_index),
          created(made),
          initiator(by_initiator),
          serial(serial_no) {}
    crypto::Secret<32> send_key;
    crypto::Secret<32> recv_key;
    uint32_t local_index = 0;
    uint32_t remote_index = 0;
    uint64_t send_counter = 0;
    ReplayWindow replay;
    std::chrono::nanoseconds created{0};
    bool initiator = false;
    uint64_t serial = 0;  // tells a session from a later one that took its index
  };
  struct Pending {
    handshake::Initiator state;
    std::chrono::nanoseconds sent_at{0};
    std::array<uint8_t, crypto::kMacLen> mac1{};
  };

  Tunnel(Options options, std::optional<uint16_t> persistent_keepalive, uint32_t local_index);

  std::chrono::nanoseconds now() const { return clock_->now_steady().time_since_epoch(); }
  uint32_t next_index();
  bool usable_for_sending(const Session& s) const;
  Session* sending_session();
  std::optional<SendTicket> reserve_on(Session& s, size_t packet_len, size_t dst_capacity);
  TunnResult seal_transport(Session& s, std::span<const uint8_t> packet, std::span<uint8_t> dst);
  TunnResult start_handshake(std::span<uint8_t> dst, bool retry);
  [[nodiscard]] bool add_macs(uint8_t* msg, size_t len, const Key& mac1_key,
                              std::array<uint8_t, crypto::kMacLen>* mac1_out);
  std::optional<TunnResult> check_macs(const std::optional<SourceAddress>& src, std::span<const uint8_t> msg,
                                       uint32_t sender_index, std::span<uint8_t> dst);
  TunnResult on_initiation(const std::optional<SourceAddress>& src, std::span<const uint8_t> msg,
                           std::span<uint8_t> dst);
  TunnResult on_response(const std::optional<SourceAddress>& src, std::span<const uint8_t> msg,
                         std::span<uint8_t> dst);
  TunnResult on_cookie_reply(std::span<const uint8_t> msg);
  TunnResult on_transport(std::span<const uint8_t> msg, std::span<uint8_t> dst);
  TunnResult flush_queue(std::span<uint8_t> dst);
  void queue_packet(std::span<const uint8_t> packet);
  void wipe_all();

  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::shared_ptr<RateLimiter> limiter_;
  handshake::Identity id_;
  std::optional<uint16_t> keepalive_;
  uint32_t index_base_;
  uint8_t index_counter_ = 0;
  uint64_t session_serial_ = 0;

  std::unique_ptr<Session> current_, previous_, next_;
  std::optional<Pending> pending_;
  std::optional<std::chrono::nanoseconds> attempt_started_;  // first initiation of this attempt
  std::chrono::nanoseconds retry_at_{0};
  bool rekey_wanted_ = false;

  // The last initiation accepted from the peer, to refuse replays.
  std::optional<std::array<uint8_t, handshake::kTimestampLen>> last_timestamp_;
  // Our last response, for a cookie reply addressed to it.
  std::optional<uint32_t> response_index_;
  std::array<uint8_t, crypto::kMacLen> response_mac1_{};
  std::optional<std::chrono::nanoseconds> response_sent_at_;
  // The peer's cookie, proving our address when it is under load.
  std::optional<std::array<uint8_t, crypto::kMacLen>> cookie_;
  std::chrono::nanoseconds cookie_received_{0};

  std::optional<std::chrono::nanoseconds> last_sent_;           // any datagram
  std::optional<std::chrono::nanoseconds> unanswered_data_since_;  // data sent, nothing received since
  std::optional<std::chrono::nanoseconds> owe_keepalive_since_;    // data received, nothing sent since
  std::optional<std::chrono::nanoseconds> last_session_made_;

  std::deque<std::vector<uint8_t>> queue_;
  uint64_t tx_bytes_ = 0;
  uint64_t rx_bytes_ = 0;
  std::optional<uint32_t> rtt_ms_;
};

}  // namespace pelnira::wireguard
