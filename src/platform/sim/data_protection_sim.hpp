#pragma once
// Stand-in for user-scoped data protection. Each user has a random 32-byte key in a file that
// only that user may read (folder 0700, file 0600), made on first use. A blob is
//   "PDP1" | user id (4 bytes, little endian) | nonce (24) | XChaCha20-Poly1305 ciphertext
// with the first eight bytes as associated data, so a blob sealed for another user, or altered
// in any byte, does not open.
#include <sys/types.h>

#include <filesystem>
#include <mutex>

#include "platform/data_protection.hpp"

namespace pelnira::platform::sim {

class SimDataProtection final : public DataProtection {
 public:
  // `key_root` holds one folder per user id.
  SimDataProtection(std::filesystem::path key_root, uid_t uid);
  util::Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) override;
  util::Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override;

  // The folder that the stand-ins keep their per-user secrets in by default.
  static std::filesystem::path default_key_root();

 private:
  util::Result<std::vector<uint8_t>> user_key(bool create);

  std::filesystem::path root_;
  uid_t uid_;
  std::mutex m_;
};

}  // namespace pelnira::platform::sim
