#pragma once
// The Noise_IKpsk2 handshake messages of WireGuard: writing and reading the initiation and the
// response, up to (not including) their two MAC fields, and deriving the transport keys.
#include <array>
#include <chrono>
#include <cstdint>

#include "wireguard/random.hpp"
#include "wireguard/crypto.hpp"

namespace pelnira::wireguard::handshake {

using crypto::Key;
using crypto::Secret;

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeTransport = 4;

inline constexpr size_t kInitiationLen = 148;
inline constexpr size_t kResponseLen = 92;
inline constexpr size_t kCookieReplyLen = 64;
inline constexpr size_t kTransportHeaderLen = 16;
inline constexpr size_t kTransportMinLen = kTransportHeaderLen + crypto::kTagLen;
inline constexpr size_t kTimestampLen = 12;

// Where mac1 and mac2 start in a handshake message of the given length.
constexpr size_t mac1_offset(size_t len) { return len - 2 * crypto::kMacLen; }
constexpr size_t mac2_offset(size_t len) { return len - crypto::kMacLen; }

// Everything of the two static keys that handshakes reuse.
struct Identity {
  Secret<32> private_key;
  Key public_key{};
  Key peer_public{};
  Secret<32> psk;            // all zero when none was given
  Secret<32> static_static;  // DH(own private, peer public): the same for every handshake
  Key mac1_key_peer{};       // HASH("mac1----" || peer public): macs of what we send
  Key mac1_key_own{};        // HASH("mac1----" || own public): macs of what we receive
  Key cookie_key_peer{};     // HASH("cookie--" || peer public): opens the peer's cookie replies
  Key cookie_key_own{};      // HASH("cookie--" || own public): seals our cookie replies

  // False when the peer's key is a low-order point or a primitive failed.
  bool make(const Key& priv, const Key& peer, const Key* preshared);
};

// The initiator's state between sending an initiation and reading its response.
struct Initiator {
  Secret<32> ephemeral_private;
  Secret<32> chaining_key;
  Secret<32> hash;
  uint32_t local_index = 0;
};

// The responder's view of a valid initiation.
struct InitiationSeen {
  Secret<32> chaining_key;
  Secret<32> hash;
  Key peer_ephemeral{};
  uint32_t remote_index = 0;
  std::array<uint8_t, kTimestampLen> timestamp{};
};

struct SessionKeys {
  Secret<32> send;
  Secret<32> recv;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

enum class ReadError { none, decrypt, wrong_key, crypto };

// TAI64N label of a Unix time: seconds since 1970 offset by 2^62 + 10, then nanoseconds.
std::array<uint8_t, kTimestampLen> tai64n(std::chrono::nanoseconds unix_time);

bool write_initiation(const Identity& id, RandomSource& random, const std::array<uint8_t, kTimestampLen>& ts,
                      uint32_t local_index, Initiator& state, uint8_t msg[kInitiationLen]);
ReadError read_initiation(const Identity& id, const uint8_t msg[kInitiationLen], InitiationSeen& out);
bool write_response(const Identity& id, RandomSource& random, const InitiationSeen& seen, uint32_t local_index,
                    uint8_t msg[kResponseLen], SessionKeys& keys);
ReadError read_response(const Identity& id, const Initiator& state, const uint8_t msg[kResponseLen],
                        SessionKeys& keys);

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace pelnira::wireguard::handshake
