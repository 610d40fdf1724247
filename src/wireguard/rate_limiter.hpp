#pragma once
// Decides when handshake processing is under load and makes the cookies that a peer under load
// asks for instead of doing the expensive curve work.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/clock.hpp"
#include "wireguard/random.hpp"
#include "wireguard/crypto.hpp"

namespace pelnira::wireguard {

// The outer source of a datagram, which a cookie is bound to.
struct SourceAddress {
  std::array<uint8_t, 16> ip{};
  bool is_v6 = false;
  uint16_t port = 0;

  static SourceAddress v4(std::array<uint8_t, 4> a, uint16_t port);
  static SourceAddress v6(std::array<uint8_t, 16> a, uint16_t port);
  // Address bytes followed by the port in network order.
  std::vector<uint8_t> bytes() const;
};

class RateLimiter {
 public:
  static constexpr uint32_t kDefaultHandshakesPerSecond = 10;

  explicit RateLimiter(uint32_t handshakes_per_second = kDefaultHandshakesPerSecond,
                       std::shared_ptr<util::Clock> clock = std::make_shared<util::SystemClock>(),
                       std::shared_ptr<RandomSource> random = system_random());

  // Counts one handshake message; true when more than the allowed number arrived this second.
  bool under_load();
  // MAC(secret, source): the cookie a source must prove; the secret is renewed every two minutes.
  // None when the MAC cannot be computed: an all-zero cookie would be one anybody could prove.
  std::optional<std::array<uint8_t, crypto::kMacLen>> cookie_for(const std::optional<SourceAddress>& src);

 private:
  std::mutex mu_;
  uint32_t limit_;
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::chrono::steady_clock::time_point window_start_{};
  uint32_t count_ = 0;
  bool counted_ = false;
  crypto::Secret<32> secret_;
  std::optional<std::chrono::steady_clock::time_point> secret_born_;
};

}  // namespace pelnira::wireguard
