#pragma once
// Tunnel quality: one sample every few seconds from the WireGuard statistics and the tunnel's
// packet counters, with deltas against the previous sample and a downstream loss estimate.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pelnira::services::tunnel::quality {

// The seven packet counters of one tunnel, as read at one moment.
struct CounterValues {
  uint64_t pkts_out = 0;
  uint64_t pkts_in = 0;
  uint64_t chan_drops_out = 0;
  uint64_t chan_drops_in = 0;
  uint64_t decap_errs = 0;
  uint64_t send_errs = 0;
  uint64_t wintun_drops_in = 0;
  bool operator==(const CounterValues&) const = default;
};

// What the WireGuard implementation reports about its session.
struct ProtocolStats {
  std::optional<std::chrono::nanoseconds> time_since_last_handshake;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  float estimated_loss = 0.0f;  // fraction
  std::optional<uint32_t> estimated_rtt_ms;
};

struct QualityWindow {
  uint64_t ms = 0;
  CounterValues counters;  // deltas, 0 where a counter went down
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  // Both present or both absent.
  std::optional<uint64_t> down_missing_pkts;
  std::optional<float> down_loss_pct;

  std::string to_json() const;
  bool operator==(const QualityWindow&) const = default;
};

struct QualitySnapshot {
  uint64_t sampled_at_ms = 0;
  std::optional<uint64_t> hs_age_s;
  std::optional<uint32_t> hs_rtt_ms;
  float down_loss_pct = 0.0f;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  CounterValues counters;
  std::optional<QualityWindow> win;

  // Declared field order; 32-bit floats in their own shortest form.
  std::string to_json() const;
};

// The sampler's memory of the previous sample; one per tunnel.
struct QualityBaseline {
  bool present = false;
  bool had_handshake = false;
  uint64_t hs_age_s = 0;
  bool loss_valid = false;
  double expected_missing = 0.0;
  // The monotonic clock's reading at the previous sample: a window's length comes from it, so a
  // wall clock that is set back or forward does not stretch or wrap the window.
  uint64_t monotonic_ms = 0;
  CounterValues counters;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  uint64_t pkts_in_at_reference = 0;
};

// `now_ms` is the Unix time that stamps the sample; `monotonic_ms` any monotonic reading in
// milliseconds, for the window's length.
QualitySnapshot compute_sample(uint64_t now_ms, uint64_t monotonic_ms, const ProtocolStats& stats,
                               const CounterValues& counters, QualityBaseline& baseline);

// The telemetry form: a generic value (keys ascending), floats widened to 64 bits, and
// "serverId" when given.
util::json snapshot_json(const QualitySnapshot& snapshot, const std::optional<std::string>& server_id);

// Shortest decimal text that reads back as the same 32-bit value; integral values keep ".0".
// Only for finite values.
std::string format_f32(float v);

}  // namespace pelnira::services::tunnel::quality
