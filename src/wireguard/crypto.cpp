/*
 * Wrappers that map WireGuard's primitives onto OpenSSL 3 EVP and libsodium. Hashes and MACs
 * stream a list of byte spans into one context and skip empty spans. hmac is the building block of
 * kdf, which chains up to three HMAC steps. The counter AEADs build their 12-byte nonce with
 * make_nonce and keep the 16-byte tag right after the ciphertext. libsodium needs init to have
 * succeeded before its functions are used.
 */
#include "wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>

namespace pelnira::wireguard::crypto {
namespace {

// Fetched once: fetching is the expensive part of the EVP interfaces.
const EVP_MD* blake2s_md() {
  // A failed fetch caches nullptr; hash and run_mac check for it and return false.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2s_mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

// Shared body of mac and hmac, where params selects the output size or the digest. Output of any
// other length than out_len counts as failure. On failure, out is wiped so no partial MAC remains.
bool run_mac(EVP_MAC* algo, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             uint8_t* out, size_t out_len) {
  if (algo == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algo);
  if (ctx == nullptr) return false;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes p : parts) {
    // After a failed step, later parts are skipped but ctx is still freed.
    if (ok && !p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  }
  size_t written = 0;
  if (ok) ok = EVP_MAC_final(ctx, out, &written, out_len) == 1 && written == out_len;
  EVP_MAC_CTX_free(ctx);
  if (!ok) wipe(out, out_len);
  return ok;
}

void make_nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Bytes 0 to 3 are zero and bytes 4 to 11 hold the counter little-endian. Counter 1 gives 00 00
  // 00 00 01 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

bool init() { return sodium_init() >= 0; }

void wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool equal(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  // Empty spans skip sodium_memcmp, since their data pointer may be null.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_zero(Bytes a) { return sodium_is_zero(a.data(), a.size()) == 1; }

void random_bytes(std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); }

bool hash(std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  const EVP_MD* md = blake2s_md();
  if (md == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (Bytes p : parts) {
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  unsigned int len = 0;
  // A digest of any other length than kHashLen counts as failure.
  if (ok) ok = EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kHashLen;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool mac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kMacLen]) {
  size_t size = kMacLen;
  // The size parameter sets BLAKE2SMAC's output to kMacLen bytes.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return run_mac(blake2s_mac(), params, key, parts, out, kMacLen);
}

bool hmac(Bytes key, std::initializer_list<Bytes> parts, uint8_t out[kHashLen]) {
  // The digest name sits in a writable array because OSSL_PARAM_construct_utf8_string takes a
  // non-const char*. Length 0 lets OpenSSL measure it.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return run_mac(hmac_mac(), params, key, parts, out, kHashLen);
}

bool kdf(Bytes key, Bytes input, uint8_t* out1, uint8_t* out2, uint8_t* out3) {
  // t0 and t are Secrets, so the intermediate keys are wiped on every return path. t is read fully
  // by the MAC update before final writes into it, so t can be both input and output of one call.
  Secret<kHashLen> t0;
  Secret<kHashLen> t;
  if (!hmac(key, {input}, t0.data())) return false;
  const uint8_t one = 1, two = 2, three = 3;
  if (!hmac(t0.view(), {Bytes(&one, 1)}, t.data())) return false;
  std::memcpy(out1, t.data(), kHashLen);
  // Returning here skips the later HMACs when fewer outputs are requested.
  if (out2 == nullptr) return true;
  if (!hmac(t0.view(), {t.view(), Bytes(&two, 1)}, t.data())) return false;
  std::memcpy(out2, t.data(), kHashLen);
  if (out3 == nullptr) return true;
  if (!hmac(t0.view(), {t.view(), Bytes(&three, 1)}, t.data())) return false;
  std::memcpy(out3, t.data(), kHashLen);
  return true;
}

bool x25519(uint8_t out[kKeyLen], const uint8_t scalar[kKeyLen], const uint8_t point[kKeyLen]) {
  // libsodium returns nonzero when the result is all zero, and that surfaces as false.
  return crypto_scalarmult(out, scalar, point) == 0;
}

bool x25519_public(uint8_t out[kKeyLen], const uint8_t scalar[kKeyLen]) {
  return crypto_scalarmult_base(out, scalar) == 0;
}

void aead_seal(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, Bytes plain, Bytes ad) {
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  unsigned long long tag_len = 0;
  // The tag is written at out + plain.size(), right after the ciphertext. tag_len is not read
  // afterwards.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &tag_len, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr, nonce, key);
}

bool aead_open(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, Bytes cipher, Bytes ad) {
  // A ciphertext shorter than the tag cannot authenticate. The last 16 bytes are the tag; the rest
  // is decrypted into out.
  if (cipher.size() < kTagLen) return false;
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  const size_t len = cipher.size() - kTagLen;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), len,
                                                            cipher.data() + len, ad.data(), ad.size(), nonce,
                                                            key) == 0;
}

void xaead_seal(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], Bytes plain,
                Bytes ad) {
  unsigned long long tag_len = 0;
  // Same layout as aead_seal, but uses a caller-chosen 24-byte nonce instead of a counter.
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &tag_len, plain.data(),
                                                      plain.size(), ad.data(), ad.size(), nullptr, nonce, key);
}

bool xaead_open(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], Bytes cipher,
                Bytes ad) {
  if (cipher.size() < kTagLen) return false;
  const size_t len = cipher.size() - kTagLen;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), len,
                                                             cipher.data() + len, ad.data(), ad.size(), nonce,
                                                             key) == 0;
}

}  // namespace pelnira::wireguard::crypto
