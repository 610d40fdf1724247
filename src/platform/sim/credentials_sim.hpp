#pragma once
// Stand-in for the user's credential store: one file per user, readable only by that user
// (folder 0700, file 0600), holding each credential under its Windows target name
// ("account.service") with its user name and its secret sealed by the data-protection
// facility. The secret is never written in the clear, and a secret that does not open reads as
// no credential.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/credentials.hpp"
#include "platform/data_protection.hpp"

namespace pelnira::platform::sim {

class SimCredentialVault final : public CredentialVault {
 public:
  // `root` holds one folder per user id.
  SimCredentialVault(std::filesystem::path root, uid_t uid, std::shared_ptr<DataProtection> protection);

  util::Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  util::Status write(std::string_view service, std::string_view account, std::string_view secret) override;
  util::Result<bool> remove(std::string_view service, std::string_view account) override;

  std::filesystem::path file() const;
  // The folder under the stand-in root that holds the credential files by default.
  static std::filesystem::path default_root();

 private:
  std::filesystem::path root_;
  uid_t uid_;
  std::shared_ptr<DataProtection> protection_;
  std::mutex m_;
};

}  // namespace pelnira::platform::sim
