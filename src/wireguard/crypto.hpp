#pragma once
// The primitives of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard uses them: BLAKE2s hashing,
// keyed BLAKE2s-128, HMAC-BLAKE2s with its KDF, X25519, ChaCha20-Poly1305 and XChaCha20-Poly1305.
// Hashes and MACs come from OpenSSL 3; the curve, the AEADs, randomness and zeroing from libsodium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace pelnira::wireguard::crypto {

using Bytes = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kXNonceLen = 24;

// Makes libsodium ready; safe to call from several threads and more than once.
bool init();

void wipe(void* p, size_t n);
// Constant-time comparison; spans of different length are unequal.
bool equal(Bytes a, Bytes b);
bool is_zero(Bytes a);
void random_bytes(std::span<uint8_t> out);

// Key material that is wiped when it goes away.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(const std::array<uint8_t, N>& b) : bytes_(b) {}
  Secret(const Secret& o) = default;
  Secret& operator=(const Secret& o) = default;
  ~Secret() { wipe(bytes_.data(), N); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  Bytes view() const { return {bytes_.data(), N}; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  void clear() { wipe(bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

// BLAKE2s-256 of the concatenation of parts.
[[nodiscard]] bool hash(std::initializer_list<Bytes> parts, uint8_t out[kHashLen]);
// Keyed BLAKE2s with a 16-byte output (WireGuard's MAC).
[[nodiscard]] bool mac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kMacLen]);
// HMAC with BLAKE2s-256.
[[nodiscard]] bool hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]);
// HKDF-like expansion of WireGuard: out1 = HMAC(t0, 1), out2 = HMAC(t0, out1 || 2), ... with
// t0 = HMAC(key, input). out2 and out3 may be null.
[[nodiscard]] bool kdf(Bytes key, Bytes input, uint8_t* out1, uint8_t* out2 = nullptr, uint8_t* out3 = nullptr);

// X25519. Returns false when the shared point is all zero (a low-order peer point).
bool x25519(uint8_t out[kKeyLen], const uint8_t scalar[kKeyLen], const uint8_t point[kKeyLen]);
bool x25519_public(uint8_t out[kKeyLen], const uint8_t scalar[kKeyLen]);

// ChaCha20-Poly1305 (IETF) with WireGuard's nonce: 32 zero bits then the 64-bit little-endian
// counter. out holds plain.size() + 16 bytes and may be the same memory as plain.
void aead_seal(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, Bytes plain, Bytes ad);
// cipher includes the tag; out holds cipher.size() - 16 bytes and may alias cipher.
bool aead_open(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, Bytes cipher, Bytes ad);

void xaead_seal(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], Bytes plain,
                Bytes ad);
bool xaead_open(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], Bytes cipher,
                Bytes ad);

}  // namespace pelnira::wireguard::crypto
