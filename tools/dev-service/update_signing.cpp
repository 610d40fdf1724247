/*
 * Makes Ed25519 keys and minisign-format public-key and signature files, each returned
 * base64-encoded as a whole text. A key comes either from a fixed seed, so every run derives the
 * same pair and key id, or from fresh randomness. The two writers lay out the algorithm bytes, key
 * id and key or signature as minisign files do, and base64 that inner line into the text.
 */
#include "dev-service/update_signing.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "util/base64.hpp"

namespace pelnira::dev_service {

namespace {

// id[7] is printed first: id bytes 01 02 ... 08 give "0807060504030201".
std::string hex_id(const std::array<uint8_t, 8>& id) {
  // Minisign prints the key id as a little-endian 64-bit number in upper-case hex.
  std::string out;
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<size_t>(i)]);
  return out;
}

std::string b64(std::span<const uint8_t> d) { return util::base64_encode(d); }
std::string b64(std::string_view s) {
  return util::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

// sodium_init failing aborts. The same seed and key id make every call return the same key pair.
SigningKey stand_in_signing_key() {
  if (sodium_init() < 0) std::abort();
  static constexpr std::string_view kSeed = "pelnira stand-in update test key";  // 32 bytes
  static_assert(kSeed.size() == crypto_sign_SEEDBYTES);
  SigningKey k;
  k.key_id = {0x50, 0x45, 0x4c, 0x4e, 0x49, 0x52, 0x41, 0x01};
  crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), reinterpret_cast<const uint8_t*>(kSeed.data()));
  return k;
}

// Both the key id and the key pair are random, so each call yields a different key.
SigningKey new_signing_key() {
  if (sodium_init() < 0) std::abort();
  SigningKey k;
  randombytes_buf(k.key_id.data(), k.key_id.size());
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

std::string public_key_file_base64(const SigningKey& key) {
  // The inner line is "Ed", the 8-byte key id and the 32-byte public key, base64-encoded before
  // the whole file is encoded again.
  std::vector<uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.public_key.begin(), key.public_key.end());
  return b64(fmt::format("untrusted comment: minisign public key: {}\n{}\n", hex_id(key.key_id), b64(raw)));
}

std::string sign_file_base64(const SigningKey& key, std::span<const uint8_t> data, bool prehashed,
                             std::string_view trusted_comment) {
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  // Prehashed signs the 64-byte BLAKE2b hash of the data instead of the data itself.
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), key.secret_key.data());
  }
  // "ED" marks a signature over the hash and "Ed" one over the data, and the key id follows, as in
  // the public key.
  std::vector<uint8_t> line = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The global signature covers the signature bytes followed by the trusted comment, so a changed
  // comment no longer verifies.
  std::vector<uint8_t> global_msg(sig.begin(), sig.end());
  global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), key.secret_key.data());
  return b64(fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                         b64(line), trusted_comment, b64(global)));
}

}  // namespace pelnira::dev_service
