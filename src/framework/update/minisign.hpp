#pragma once
// Minisign signatures (Ed25519), as update packages are signed: the public key and the signature
// travel as their whole files, each written in standard base64. Both the plain form ("Ed": the
// file's bytes are signed) and the prehashed form ("ED": the BLAKE2b-512 of the file is signed)
// are verified, and so is the global signature over the trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelnira::framework::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The public key file ("untrusted comment: ...\n" then the key line), base64 of the whole file.
util::Result<PublicKey> parse_public_key(std::string_view file_base64);
// The signature file (four lines), base64 of the whole file.
util::Result<Signature> parse_signature(std::string_view file_base64);

// Whether `sig` was made with `key` at all, by the key id: nothing of the signed data is needed.
util::Status check_key(const PublicKey& key, const Signature& sig);
// Checks `sig` over `data` with `key`; the text says what is wrong.
util::Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data);
// The same for the file open at `fd`, from its start: the key id is compared before anything is
// read; the prehashed form is read in pieces, the plain form is mapped, never copied, so neither
// holds the file in memory of its own.
util::Status verify_fd(const PublicKey& key, const Signature& sig, int fd);

}  // namespace pelnira::framework::minisign
