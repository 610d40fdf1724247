/*
 * Backs the randomness seam with crypto::random_bytes and gives every caller one shared
 * SystemRandom instance, built on first use.
 */
#include "wireguard/random.hpp"

#include "wireguard/crypto.hpp"

namespace pelnira::wireguard {

void SystemRandom::fill(std::span<uint8_t> out) { crypto::random_bytes(out); }

std::shared_ptr<RandomSource> system_random() {
  static const std::shared_ptr<RandomSource> r = std::make_shared<SystemRandom>();
  return r;
}

}  // namespace pelnira::wireguard
