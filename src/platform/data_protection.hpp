#pragma once
// Data protection for the current user: a secret sealed here opens only for the same user on
// the same machine. On Windows this is the system's user-scoped protection; here it is the
// stand-in, which seals with a key that only this user can read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace pelnira::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual util::Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) = 0;
  virtual util::Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) = 0;
};

// The process-wide facility (the stand-in on this system); tests may replace it.
std::shared_ptr<DataProtection> data_protection();
void set_data_protection(std::shared_ptr<DataProtection> dp);

}  // namespace pelnira::platform
