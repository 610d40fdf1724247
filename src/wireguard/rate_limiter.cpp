/*
 * Keeps a one-second count of handshake messages and a 32-byte cookie secret that is redrawn over
 * time, both guarded by one mutex. It also turns a source address into the bytes the cookie MAC
 * covers. Both methods read the injected clock, so tests can move the window and the secret's age.
 */
#include "wireguard/rate_limiter.hpp"

#include <algorithm>

namespace pelnira::wireguard {

namespace {
constexpr std::chrono::seconds kCookieSecretLife{120};
}

SourceAddress SourceAddress::v4(std::array<uint8_t, 4> a, uint16_t port) {
  SourceAddress s;
  std::copy(a.begin(), a.end(), s.ip.begin());
  s.port = port;
  return s;
}

SourceAddress SourceAddress::v6(std::array<uint8_t, 16> a, uint16_t port) {
  SourceAddress s;
  s.ip = a;
  s.is_v6 = true;
  s.port = port;
  return s;
}

std::vector<uint8_t> SourceAddress::bytes() const {
  std::vector<uint8_t> out(ip.begin(), ip.begin() + (is_v6 ? 16 : 4));
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xff));
  return out;
}

RateLimiter::RateLimiter(uint32_t handshakes_per_second, std::shared_ptr<util::Clock> clock,
                         std::shared_ptr<RandomSource> random)
    : limit_(handshakes_per_second), clock_(std::move(clock)), random_(std::move(random)) {}

bool RateLimiter::under_load() {
  std::lock_guard lock(mu_);
  const auto now = clock_->now_steady();
  if (!counted_ || now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    count_ = 0;
    counted_ = true;
  }
  // Saturates rather than wraps; with a limit of 10, the eleventh call in one window returns true.
  if (count_ < UINT32_MAX) ++count_;
  return count_ > limit_;
}

std::optional<std::array<uint8_t, crypto::kMacLen>> RateLimiter::cookie_for(const std::optional<SourceAddress>& src) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now_steady();
  // Drawn on first use and redrawn after 120 s, after which older cookies stop matching.
  if (!secret_born_ || now - *secret_born_ >= kCookieSecretLife) {
    random_->fill(secret_.span());
    secret_born_ = now;
  }
  std::vector<uint8_t> a = src ? src->bytes() : std::vector<uint8_t>{};
  std::array<uint8_t, crypto::kMacLen> out{};
  if (!crypto::mac(secret_.view(), {crypto::Bytes(a)}, out.data())) return std::nullopt;
  return out;
}

}  // namespace pelnira::wireguard
