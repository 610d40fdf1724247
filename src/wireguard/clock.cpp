/*
 * System-backed Clock and RandomSource: steady_clock gives monotonic time, system_clock gives wall
 * time, and randomness comes from crypto::random_bytes. system_clock() and system_random() each
 * create one shared instance on first call as a function-local static and return it after that.
 */
#include "wireguard/clock.hpp"

#include "wireguard/crypto.hpp"

namespace pelnira::wireguard {

std::chrono::nanoseconds SystemClock::monotonic() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::nanoseconds SystemClock::unix_time() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
}

void SystemRandom::fill(std::span<uint8_t> out) { crypto::random_bytes(out); }

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

std::shared_ptr<RandomSource> system_random() {
  static const std::shared_ptr<RandomSource> r = std::make_shared<SystemRandom>();
  return r;
}

}  // namespace pelnira::wireguard
