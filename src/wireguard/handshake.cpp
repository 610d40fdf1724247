/*
 * Builds and parses WireGuard's handshake messages by running Noise_IKpsk2 over a chaining key ck
 * and a hash h. initial() computes the starting ck and h once; mix_hash, mix_key, mix_key2 and
 * mix_psk then advance them. Both sides reach the same ck and h only when their message functions
 * apply these steps in the same order. The initiator calls write_initiation, the responder calls
 * read_initiation and then write_response, and the initiator finishes with read_response.
 * Initiator and InitiationSeen carry the state between those calls, and the final ck is split into
 * SessionKeys.
 */
#include "wireguard/handshake.hpp"

#include <cstring>
#include <string_view>

namespace pelnira::wireguard::handshake {
namespace {

using crypto::Bytes;

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Views the characters as bytes without copying, so the string must outlive the span, as these
// constants do.
Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Bytes b(const uint8_t* p, size_t n) { return {p, n}; }

// C0 = HASH(construction), H0 = HASH(C0 || identifier): the same for every handshake.
struct Initial {
  Key chaining_key{};
  Key hash{};
  bool ok = false;
};

// Computed once on first use. ok records whether both hashes succeeded, and Identity::make refuses
// to proceed without it.
const Initial& initial() {
  static const Initial v = [] {
    Initial i;
    i.ok = crypto::hash({text(kConstruction)}, i.chaining_key.data()) &&
           crypto::hash({Bytes(i.chaining_key), text(kIdentifier)}, i.hash.data());
    return i;
  }();
  return v;
}

// h = HASH(h || data)
bool mix_hash(Secret<32>& h, Bytes data) { return crypto::hash({h.view(), data}, h.data()); }

// ck = KDF1(ck, input)
bool mix_key(Secret<32>& ck, Bytes input) {
  // The result goes to a temporary first because kdf reads ck while producing its output.
  Secret<32> out;
  if (!crypto::kdf(ck.view(), input, out.data())) return false;
  ck = out;
  return true;
}

// (ck, k) = KDF2(ck, input)
bool mix_key2(Secret<32>& ck, Bytes input, Secret<32>& k) {
  Secret<32> out;
  if (!crypto::kdf(ck.view(), input, out.data(), k.data())) return false;
  ck = out;
  return true;
}

bool generate_ephemeral(RandomSource& random, Secret<32>& priv, Key& pub) {
  // The private scalar comes from the RandomSource, so a test can fix the ephemeral key.
  random.fill(priv.span());
  return crypto::x25519_public(pub.data(), priv.data());
}

// (ck, tau, k) = KDF3(ck, psk); h = HASH(h || tau)
bool mix_psk(Secret<32>& ck, Secret<32>& h, const Secret<32>& psk, Secret<32>& k) {
  // tau, the second KDF output, is mixed into h rather than used as a key. k gets the third output
  // and keys the next seal or open.
  Secret<32> out, tau;
  if (!crypto::kdf(ck.view(), psk.view(), out.data(), tau.data(), k.data())) return false;
  ck = out;
  return mix_hash(h, tau.view());
}

}  // namespace

bool Identity::make(const Key& priv, const Key& peer, const Key* preshared) {
  // Fails before any key is set when libsodium or the initial values are unavailable. Without a
  // preshared key, psk is left as it was, which is all zero for a fresh Identity.
  if (!crypto::init() || !initial().ok) return false;
  private_key = Secret<32>(priv);
  peer_public = peer;
  if (preshared != nullptr) psk = Secret<32>(*preshared);
  if (!crypto::x25519_public(public_key.data(), private_key.data())) return false;
  // Fails when the peer key gives an all-zero shared point. The mac1 and cookie keys depend only
  // on the static keys, so they are computed once here.
  if (!crypto::x25519(static_static.data(), private_key.data(), peer_public.data())) return false;
  return crypto::hash({text(kLabelMac1), Bytes(peer_public)}, mac1_key_peer.data()) &&
         crypto::hash({text(kLabelMac1), Bytes(public_key)}, mac1_key_own.data()) &&
         crypto::hash({text(kLabelCookie), Bytes(peer_public)}, cookie_key_peer.data()) &&
         crypto::hash({text(kLabelCookie), Bytes(public_key)}, cookie_key_own.data());
}

std::array<uint8_t, kTimestampLen> tai64n(std::chrono::nanoseconds unix_time) {
  std::array<uint8_t, kTimestampLen> out{};
  // Negative times clamp to 0. For 1.5 s after the epoch, the seconds are 2^62 + 11 (40 00 00 00
  // 00 00 00 0B) and the nanoseconds are 500000000, both big-endian.
  const int64_t ns = unix_time.count() < 0 ? 0 : unix_time.count();
  const uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(ns / 1'000'000'000);
  const uint32_t nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool write_initiation(const Identity& id, RandomSource& random, const std::array<uint8_t, kTimestampLen>& ts,
                      uint32_t local_index, Initiator& st, uint8_t msg[kInitiationLen]) {
  // Zeroing first leaves bytes 1 to 3 and both MAC fields at zero until the caller fills the MACs.
  std::memset(msg, 0, kInitiationLen);
  msg[0] = kTypeInitiation;
  store_le32(msg + 4, local_index);
  uint8_t* ephemeral = msg + 8;
  uint8_t* enc_static = msg + 40;  // 32 + 16
  uint8_t* enc_time = msg + 88;    // 12 + 16

  Secret<32> ck(initial().chaining_key), h(initial().hash), k, dh;
  Key eph_pub{};
  Secret<32> eph_priv;
  // h first absorbs the responder's static public key, the pre-message of the IK pattern, before
  // the ephemeral key is made.
  bool ok = mix_hash(h, Bytes(id.peer_public)) && generate_ephemeral(random, eph_priv, eph_pub);
  if (!ok) return false;
  std::memcpy(ephemeral, eph_pub.data(), 32);
  ok = mix_key(ck, Bytes(eph_pub)) && mix_hash(h, Bytes(eph_pub)) &&
       crypto::x25519(dh.data(), eph_priv.data(), id.peer_public.data()) && mix_key2(ck, dh.view(), k);
  if (!ok) return false;
  // The 32-byte static key plus its 16-byte tag fill the 48-byte field, with h as associated data.
  crypto::aead_seal(enc_static, k.data(), 0, Bytes(id.public_key), h.view());
  // The ciphertext, not the plaintext, is hashed, because that is what read_initiation sees on the
  // wire.
  ok = mix_hash(h, b(enc_static, 48)) && mix_key2(ck, id.static_static.view(), k);
  if (!ok) return false;
  crypto::aead_seal(enc_time, k.data(), 0, Bytes(ts), h.view());
  if (!mix_hash(h, b(enc_time, 28))) return false;

  // st is written only after every step has succeeded, so a failure leaves it unchanged.
  st.ephemeral_private = eph_priv;
  st.chaining_key = ck;
  st.hash = h;
  st.local_index = local_index;
  return true;
}

ReadError read_initiation(const Identity& id, const uint8_t msg[kInitiationLen], InitiationSeen& out) {
  const uint8_t* ephemeral = msg + 8;
  const uint8_t* enc_static = msg + 40;
  const uint8_t* enc_time = msg + 88;
  Secret<32> ck(initial().chaining_key), h(initial().hash), k, dh;
  // Mirrors write_initiation step by step, with the responder's own public key in place of
  // peer_public.
  bool ok = mix_hash(h, Bytes(id.public_key)) && mix_key(ck, b(ephemeral, 32)) && mix_hash(h, b(ephemeral, 32));
  if (!ok) return ReadError::crypto;
  // A low-order ephemeral gives an all-zero shared secret and is reported as decrypt.
  if (!crypto::x25519(dh.data(), id.private_key.data(), ephemeral)) return ReadError::decrypt;
  if (!mix_key2(ck, dh.view(), k)) return ReadError::crypto;
  Secret<32> peer_static;
  if (!crypto::aead_open(peer_static.data(), k.data(), 0, b(enc_static, 48), h.view())) return ReadError::decrypt;
  // The decrypted static key must be this Identity's one peer; any other key that decrypts is
  // wrong_key.
  if (!crypto::equal(peer_static.view(), Bytes(id.peer_public))) return ReadError::wrong_key;
  if (!mix_hash(h, b(enc_static, 48)) || !mix_key2(ck, id.static_static.view(), k)) return ReadError::crypto;
  if (!crypto::aead_open(out.timestamp.data(), k.data(), 0, b(enc_time, 28), h.view())) return ReadError::decrypt;
  if (!mix_hash(h, b(enc_time, 28))) return ReadError::crypto;
  out.chaining_key = ck;
  out.hash = h;
  std::memcpy(out.peer_ephemeral.data(), ephemeral, 32);
  // The initiator's sender index becomes our remote index, and the response echoes it.
  out.remote_index = load_le32(msg + 4);
  return ReadError::none;
}

bool write_response(const Identity& id, RandomSource& random, const InitiationSeen& seen, uint32_t local_index,
                    uint8_t msg[kResponseLen], SessionKeys& keys) {
  std::memset(msg, 0, kResponseLen);
  msg[0] = kTypeResponse;
  store_le32(msg + 4, local_index);
  store_le32(msg + 8, seen.remote_index);
  uint8_t* ephemeral = msg + 12;
  uint8_t* enc_empty = msg + 44;

  // Continues from the ck and h that read_initiation produced.
  Secret<32> ck = seen.chaining_key, h = seen.hash, k, dh, eph_priv;
  Key eph_pub{};
  if (!generate_ephemeral(random, eph_priv, eph_pub)) return false;
  std::memcpy(ephemeral, eph_pub.data(), 32);
  // The order is: the new ephemeral, then DH(own ephemeral, initiator ephemeral), then DH(own
  // ephemeral, initiator static), then the psk. read_response repeats it from the other side.
  bool ok = mix_key(ck, Bytes(eph_pub)) && mix_hash(h, Bytes(eph_pub)) &&
            crypto::x25519(dh.data(), eph_priv.data(), seen.peer_ephemeral.data()) && mix_key(ck, dh.view()) &&
            crypto::x25519(dh.data(), eph_priv.data(), id.peer_public.data()) && mix_key(ck, dh.view()) &&
            mix_psk(ck, h, id.psk, k);
  if (!ok) return false;
  // Seals zero bytes, so enc_empty is only the 16-byte tag authenticating h.
  crypto::aead_seal(enc_empty, k.data(), 0, Bytes(), h.view());
  // The responder receives with the initiator's sending key.
  if (!crypto::kdf(ck.view(), Bytes(), keys.recv.data(), keys.send.data())) return false;
  keys.local_index = local_index;
  keys.remote_index = seen.remote_index;
  return true;
}

ReadError read_response(const Identity& id, const Initiator& st, const uint8_t msg[kResponseLen],
                        SessionKeys& keys) {
  const uint8_t* ephemeral = msg + 12;
  const uint8_t* enc_empty = msg + 44;
  Secret<32> ck = st.chaining_key, h = st.hash, k, dh;
  if (!mix_key(ck, b(ephemeral, 32)) || !mix_hash(h, b(ephemeral, 32))) return ReadError::crypto;
  // DH(own ephemeral, responder ephemeral) equals the responder's first DH.
  if (!crypto::x25519(dh.data(), st.ephemeral_private.data(), ephemeral)) return ReadError::decrypt;
  if (!mix_key(ck, dh.view())) return ReadError::crypto;
  // DH(own static, responder ephemeral) equals the responder's DH with the initiator's public key.
  if (!crypto::x25519(dh.data(), id.private_key.data(), ephemeral)) return ReadError::decrypt;
  if (!mix_key(ck, dh.view()) || !mix_psk(ck, h, id.psk, k)) return ReadError::crypto;
  // The one-byte buffer gives aead_open a valid pointer for zero output bytes; only the tag is
  // checked.
  uint8_t nothing[1];
  if (!crypto::aead_open(nothing, k.data(), 0, b(enc_empty, 16), h.view())) return ReadError::decrypt;
  // The outputs are swapped relative to write_response, so each side's send key is the other's
  // receive key.
  if (!crypto::kdf(ck.view(), Bytes(), keys.send.data(), keys.recv.data())) return ReadError::crypto;
  keys.local_index = st.local_index;
  // Bytes 4 to 7 hold the responder's sender index, which becomes our remote index.
  keys.remote_index = load_le32(msg + 4);
  return ReadError::none;
}

}  // namespace pelnira::wireguard::handshake
