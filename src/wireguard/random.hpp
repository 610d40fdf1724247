#pragma once
// A seam for randomness (ephemeral keys, indices, nonces, jitter), so tests can pin it down.
#include <cstdint>
#include <memory>
#include <span>

namespace pelnira::wireguard {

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

std::shared_ptr<RandomSource> system_random();

}  // namespace pelnira::wireguard
