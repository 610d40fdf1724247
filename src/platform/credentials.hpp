#pragma once
// The user's credential store (Windows Credential Manager): generic credentials of the current
// user, one secret text per service and account. On this system the stand-in in platform/sim
// serves it; a Windows build puts the Credential Manager behind the same interface.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelnira::platform {

// Windows keeps at most this many bytes of secret (UTF-16LE) in one generic credential.
inline constexpr size_t kMaxCredentialSecretBytes = 2560;

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // The secret, none when no such credential exists, or the store's failure.
  virtual util::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Stores the secret, replacing an earlier one.
  virtual util::Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the credential; false when there was none.
  virtual util::Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// The process-wide store (the stand-in on this system); tests may replace it.
std::shared_ptr<CredentialVault> credential_vault();
void set_credential_vault(std::shared_ptr<CredentialVault> vault);

}  // namespace pelnira::platform
