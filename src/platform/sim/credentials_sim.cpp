/*
 * Keeps credential secrets for one user id in a JSON file under the vault's root, one entry per
 * account and service. Each secret is sealed by a DataProtection and base64-encoded. Every
 * operation loads the whole file and changes it in memory; write and remove then write it back
 * atomically. The instance's mutex is held throughout, so calls on one vault do not interleave.
 * credential_vault hands out a process-wide vault, made on first use unless set_credential_vault
 * has installed another.
 */
#include "platform/sim/credentials_sim.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "framework/store.hpp"
#include "platform/sim/machine_state.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace pelnira::platform {

namespace {
std::mutex g_vault_mutex;
std::shared_ptr<CredentialVault> g_vault;

std::string target_name(std::string_view service, std::string_view account) {
  // The entry key: account "user1" and service "svc" give "user1.svc".
  return fmt::format("{}.{}", account, service);
}

// Length of the text in UTF-16 code units, as Windows stores the secret.
size_t utf16_units(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A UTF-8 lead byte of 0xF0 or above starts a 4-byte sequence, which becomes a surrogate pair
    // of two units; shorter sequences are one unit. "é" counts 1, and a 4-byte emoji counts 2.
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}
}  // namespace

std::shared_ptr<CredentialVault> credential_vault() {
  std::lock_guard l(g_vault_mutex);
  // Made on first use with the process's real user id. Setting the vault to null makes the next
  // call build a default one again.
  if (!g_vault) {
    g_vault = std::make_shared<sim::SimCredentialVault>(sim::SimCredentialVault::default_root(), ::getuid(),
                                                        data_protection());
  }
  return g_vault;
}

void set_credential_vault(std::shared_ptr<CredentialVault> vault) {
  std::lock_guard l(g_vault_mutex);
  g_vault = std::move(vault);
}

namespace sim {

SimCredentialVault::SimCredentialVault(std::filesystem::path root, uid_t uid,
                                       std::shared_ptr<DataProtection> protection)
    : root_(std::move(root)), uid_(uid), protection_(std::move(protection)) {}

std::filesystem::path SimCredentialVault::default_root() { return sim::default_root() / "credentials"; }

std::filesystem::path SimCredentialVault::file() const { return root_ / std::to_string(uid_) / "credentials.json"; }

namespace {
// The stored entries; a missing file is an empty store.
util::Result<util::json> load_entries(const std::filesystem::path& file) {
  std::error_code ec;
  // A failed existence check also reads as an empty store.
  if (!std::filesystem::exists(file, ec)) return util::json::object();
  auto text = framework::read_file(file, framework::kTextFileBytes);
  if (!text.ok()) return text.take_error();
  auto parsed = util::parse_strict(*text);
  // Anything other than a JSON object counts as damage.
  if (!parsed.ok() || !parsed->is_object()) return util::err("the credential file is damaged");
  return std::move(*parsed);
}
}  // namespace

util::Result<std::optional<std::string>> SimCredentialVault::read(std::string_view service,
                                                                  std::string_view account) {
  std::lock_guard l(m_);
  auto entries = load_entries(file());
  if (!entries.ok()) return entries.take_error();
  auto it = entries->find(target_name(service, account));
  // An absent entry is no error: it gives an empty optional.
  if (it == entries->end()) return std::optional<std::string>();
  if (!it->is_object() || !it->contains("secret") || !(*it)["secret"].is_string()) {
    return util::err("the stored credential is damaged");
  }
  auto blob = util::base64_decode((*it)["secret"].get<std::string>());
  if (!blob.ok()) return util::err("the stored credential is damaged");
  auto plain = protection_->unprotect(*blob);
  if (!plain.ok()) return util::err("the stored credential cannot be opened: " + plain.error());
  std::string secret(plain->begin(), plain->end());
  // The decrypted buffer is zeroed once the string holds its copy.
  std::fill(plain->begin(), plain->end(), 0);
  return std::optional<std::string>(std::move(secret));
}

util::Status SimCredentialVault::write(std::string_view service, std::string_view account, std::string_view secret) {
  // Measured in UTF-16 bytes, as Windows stores the secret, before the lock is taken.
  const size_t bytes = utf16_units(secret) * 2;
  if (bytes > kMaxCredentialSecretBytes) {
    return util::err(fmt::format("the secret is {} bytes long; a credential holds at most {}", bytes,
                                 kMaxCredentialSecretBytes));
  }
  std::lock_guard l(m_);
  auto entries = load_entries(file());
  // A damaged file holds nothing that could still be read: start it anew.
  util::json store = entries.ok() ? std::move(*entries) : util::json::object();
  auto blob = protection_->protect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  if (!blob.ok()) return util::err("the secret cannot be sealed: " + blob.error());
  // Replaces any earlier entry for the same account and service.
  store[target_name(service, account)] = {{"user", std::string(account)}, {"secret", util::base64_encode(*blob)}};

  // Its folder is made for this user alone; one that is there already keeps its mode.
  if (auto s = framework::make_folder(file().parent_path(), 0700); !s.ok()) return s;
  return framework::write_file_atomic(file(), util::to_text(store), 0600);
}

util::Result<bool> SimCredentialVault::remove(std::string_view service, std::string_view account) {
  std::lock_guard l(m_);
  auto entries = load_entries(file());
  if (!entries.ok()) return entries.take_error();
  // With nothing to remove the file is left untouched. Unlike write, a damaged file is an error
  // here.
  if (entries->erase(target_name(service, account)) == 0) return false;
  auto w = framework::write_file_atomic(file(), util::to_text(*entries), 0600);
  if (!w.ok()) return w.take_error();
  return true;
}

}  // namespace sim
}  // namespace pelnira::platform
