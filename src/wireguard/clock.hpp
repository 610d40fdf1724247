#pragma once
// Seams for time and randomness, so that timers, rekeying and handshakes can be driven in tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace pelnira::wireguard {

class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic reading from an arbitrary start; drives every timer.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  // Wall time since the Unix epoch; only feeds the handshake's TAI64N timestamp.
  virtual std::chrono::nanoseconds unix_time() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() const override;
  std::chrono::nanoseconds unix_time() const override;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

// The system's cryptographic random source (libsodium).
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override;
};

std::shared_ptr<Clock> system_clock();
std::shared_ptr<RandomSource> system_random();

}  // namespace pelnira::wireguard
