// Known answers for the primitives under the handshake: RFC 7693 (BLAKE2s), RFC 7748 (X25519),
// the BLAKE2 reference keyed vector, and keyed/HMAC/KDF/AEAD values cross-checked with Python's
// independent hashlib, hmac and cryptography implementations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/crypto.hpp"

namespace crypto = pelnira::wireguard::crypto;

namespace {

// Reads two hex digits at a time. A trailing odd digit is ignored, and a non-hex pair makes stoul
// throw.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase, high nibble first: 0xab gives "ab".
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A view over the string's own bytes, with no copy. It is valid only while s lives, which for the
// temporaries below lasts until the call ends.
crypto::Bytes text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Bytes 0, 1, …, n-1, wrapping after 255.
std::vector<uint8_t> range(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

}  // namespace

TEST(WireguardCrypto, Blake2sMatchesRfc7693) {
  ASSERT_TRUE(crypto::init());
  uint8_t out[32];
  // hash takes a list of pieces and hashes their concatenation.
  ASSERT_TRUE(crypto::hash({text("abc")}, out));
  EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // An empty list hashes the empty input.
  ASSERT_TRUE(crypto::hash({}, out));
  EXPECT_EQ(hex(out, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Split input hashes as the whole.
  ASSERT_TRUE(crypto::hash({text("a"), text(""), text("bc")}, out));
  EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(WireguardCrypto, KeyedBlake2s128) {
  const auto key32 = range(32);
  const auto data64 = range(64);
  uint8_t out[16];
  // A keyed 16-byte output; both the 32-byte key here and the 16-byte key below are accepted.
  ASSERT_TRUE(crypto::mac(key32, {crypto::Bytes(data64)}, out));
  EXPECT_EQ(hex(out, 16), "f1efa90d2547036841ecd3627fafbc36");
  const auto key16 = range(16);
  ASSERT_TRUE(crypto::mac(key16, {text("abc")}, out));
  EXPECT_EQ(hex(out, 16), "75296c2d2c0f51210b383f386bc8b1ff");
}

TEST(WireguardCrypto, HmacBlake2sAndKdf) {
  uint8_t out[32];
  ASSERT_TRUE(crypto::hmac(text("key"), {text("The quick brown fox jumps over the lazy dog")}, out));
  EXPECT_EQ(hex(out, 32), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  // A key longer than the 64-byte block is hashed first.
  const auto long_key = range(80);
  ASSERT_TRUE(crypto::hmac(long_key, {text("abc")}, out));
  EXPECT_EQ(hex(out, 32), "7b12d323e9482ed0ddc3e229947ce5943f4784178cf3dee10119eaf06d73a36c");

  // kdf fills three 32-byte outputs from a 32-byte chaining key and the input.
  std::vector<uint8_t> key(32, 0x11);
  uint8_t t1[32], t2[32], t3[32];
  ASSERT_TRUE(crypto::kdf(key, text("input"), t1, t2, t3));
  EXPECT_EQ(hex(t1, 32), "10209def3f203879956c13e10eedb116ca7ada9a23fefcc600ea0a1aeefeef68");
  EXPECT_EQ(hex(t2, 32), "14957f5e725fedad9f4145a68dd36b7ed6fcce80563523f3d090b881e9b3b98a");
  EXPECT_EQ(hex(t3, 32), "f8ce9b81db3fc3c8e8242803e974e873d8727482813800299e5dceee2580ed05");
}

TEST(WireguardCrypto, X25519MatchesRfc7748) {
  ASSERT_TRUE(crypto::init());
  uint8_t out[32];
  auto scalar = unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // Output first, then scalar, then the peer's point.
  ASSERT_TRUE(crypto::x25519(out, scalar.data(), u.data()));
  EXPECT_EQ(hex(out, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t alice_pub[32], bob_pub[32], s1[32], s2[32];
  // x25519_public derives a public key from a private scalar alone.
  ASSERT_TRUE(crypto::x25519_public(alice_pub, alice.data()));
  ASSERT_TRUE(crypto::x25519_public(bob_pub, bob.data()));
  EXPECT_EQ(hex(alice_pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(crypto::x25519(s1, alice.data(), bob_pub));
  ASSERT_TRUE(crypto::x25519(s2, bob.data(), alice_pub));
  EXPECT_EQ(hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(s2, 32), hex(s1, 32));

  // A low-order point gives an all-zero secret, which is refused.
  uint8_t zero_point[32] = {};
  EXPECT_FALSE(crypto::x25519(out, alice.data(), zero_point));
}

TEST(WireguardCrypto, AeadUsesWireguardNonceAndWorksInPlace) {
  ASSERT_TRUE(crypto::init());
  const auto key = range(32);
  const std::string msg = "hello wireguard";
  std::vector<uint8_t> buf(msg.begin(), msg.end());
  // The extra 16 bytes after the message leave room for the tag. Sealing writes ciphertext and tag
  // over buf in place.
  buf.resize(msg.size() + 16);
  // The counter is given as one 64-bit number, and the same value must be used to open.
  crypto::aead_seal(buf.data(), key.data(), 0x0102030405060708ull, crypto::Bytes(buf.data(), msg.size()), text("ad"));
  EXPECT_EQ(hex(buf.data(), buf.size()), "982cc188c4199d7116ce4db9120a0530cb9a4e8b1b80adc5c1079c2bfbe8ee");
  // Open takes the whole sealed buffer, ciphertext plus tag, and writes the plaintext back over
  // its front.
  ASSERT_TRUE(crypto::aead_open(buf.data(), key.data(), 0x0102030405060708ull, buf, text("ad")));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + msg.size()), msg);
  // Wrong counter or wrong additional data fails.
  crypto::aead_seal(buf.data(), key.data(), 7, crypto::Bytes(buf.data(), msg.size()), text("ad"));
  // Sealed with counter 7, so opening with 8 must fail.
  EXPECT_FALSE(crypto::aead_open(buf.data(), key.data(), 8, buf, text("ad")));
  EXPECT_FALSE(crypto::aead_open(buf.data(), key.data(), 7, buf, text("xx")));

  // Only the first nonce byte is 9; the other 23 are zero.
  uint8_t nonce[24] = {9};
  // 16 bytes of ciphertext followed by a 16-byte tag.
  std::vector<uint8_t> x(16 + 16);
  const auto plain = range(16);
  crypto::xaead_seal(x.data(), key.data(), nonce, plain, text("m"));
  std::vector<uint8_t> back(16);
  ASSERT_TRUE(crypto::xaead_open(back.data(), key.data(), nonce, x, text("m")));
  EXPECT_EQ(back, plain);
  // Flipping one ciphertext bit makes the tag check fail.
  x[3] ^= 1;
  EXPECT_FALSE(crypto::xaead_open(back.data(), key.data(), nonce, x, text("m")));
}

TEST(WireguardCrypto, ConstantTimeEqualityAndSecretWipe) {
  const auto a = range(16);
  auto b = a;
  EXPECT_TRUE(crypto::equal(a, b));
  b[15] ^= 0x80;
  EXPECT_FALSE(crypto::equal(a, b));
  // Inputs of different lengths compare unequal.
  EXPECT_FALSE(crypto::equal(a, crypto::Bytes(b.data(), 15)));

  crypto::Secret<32> s;
  s.data()[0] = 0xaa;
  // clear sets all 32 bytes to zero, including the one written above.
  s.clear();
  EXPECT_TRUE(crypto::is_zero(s.view()));
}
