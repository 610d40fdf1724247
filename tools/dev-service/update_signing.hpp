#pragma once
// Signs update packages as Minisign does, for the stand-in's offered update and for the tests.
// The stand-in's key is a test key: only the tests and the stand-in know its secret half, and
// development builds trust its public half (PELNIRA_UPDATER_PUBKEY in the presets).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelnira::dev_service {

struct SigningKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
};

SigningKey stand_in_signing_key();  // fixed
SigningKey new_signing_key();       // fresh, from libsodium

// The public key file, base64 of the whole file: what PELNIRA_UPDATER_PUBKEY holds.
std::string public_key_file_base64(const SigningKey& key);
// The signature file, base64 of the whole file, in the prehashed ("ED") or plain ("Ed") form.
std::string sign_file_base64(const SigningKey& key, std::span<const uint8_t> data, bool prehashed = true,
                             std::string_view trusted_comment = "timestamp:1765800000\tfile:update.tar.gz");

}  // namespace pelnira::dev_service
