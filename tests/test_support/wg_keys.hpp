#pragma once
// WireGuard keys for tests: a fresh private key and its public key.
#include "wireguard/crypto.hpp"

namespace pelnira::test {

inline wireguard::crypto::Key random_key() {
  wireguard::crypto::Key k;
  wireguard::crypto::random_bytes(k);
  return k;
}

inline wireguard::crypto::Key public_of(const wireguard::crypto::Key& priv) {
  wireguard::crypto::Key pub;
  wireguard::crypto::x25519_public(pub.data(), priv.data());
  return pub;
}

}  // namespace pelnira::test
