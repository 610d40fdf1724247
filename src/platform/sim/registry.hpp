#pragma once
// The registry stand-in: the hives live in the section "registry" of the machine-state file,
//   {"registry": {"HKEY_LOCAL_MACHINE": KEY, "HKEY_CURRENT_USER": KEY}}
//   KEY   = {"keys": {name: KEY, ...}, "values": {name: VALUE, ...}, "deny_write": true?}
//   VALUE = {"type": "REG_SZ" | "REG_EXPAND_SZ" | "REG_MULTI_SZ" | "REG_DWORD" | "REG_QWORD" |
//            "REG_BINARY", "data": text | [texts] | number | hex text}
// Names keep the case they were created with and compare without regard to case. A key marked
// "deny_write" refuses writes to itself and below it with "access denied", which tests use to
// act out a locked-down key. HKEY_CLASSES_ROOT is not stored: it is the merged view of
// HKCU\Software\Classes over HKLM\Software\Classes.
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/sim/machine_state.hpp"

namespace pelnira::platform::sim {

class SimRegistry final : public Registry {
 public:
  explicit SimRegistry(std::shared_ptr<MachineState> machine);
  util::Result<std::unique_ptr<RegistryKey>> open_key(RegistryHive hive, std::string_view path,
                                                      RegistryAccess access) override;
  util::Result<std::unique_ptr<RegistryKey>> create_key(RegistryHive hive, std::string_view path) override;
  util::Status delete_key_tree(RegistryHive hive, std::string_view path) override;

 private:
  std::shared_ptr<MachineState> machine_;
};

// Helpers on the state value itself, for stand-ins that change registry keys in the same
// transaction as their own section (the service control stand-in keeps a service's key).
namespace reg {
std::vector<std::string> split_path(std::string_view path);
// The stored hive (LocalMachine or CurrentUser) and the key's path in it; HKEY_CLASSES_ROOT
// paths map to HKCU\Software\Classes.
util::json* find_key(util::json& state, RegistryHive hive, const std::vector<std::string>& path);
// Creates every missing level; fails with access denied below a "deny_write" key.
util::Result<util::json*> ensure_key(util::json& state, RegistryHive hive, const std::vector<std::string>& path);
// Whether the stored key (LocalMachine or CurrentUser) or one above it refuses writes.
bool write_denied_at(util::json& state, RegistryHive hive, const std::vector<std::string>& path);
util::json to_json(const RegistryValue& v);
util::Result<RegistryValue> from_json(const util::json& v);
// The stored value of a key by name (without regard to case), or none.
util::json* find_value(util::json& key, std::string_view name);
// Stores a value in a key, keeping the spelling the value was created with.
void set_value(util::json& key, std::string_view name, const RegistryValue& value);
}  // namespace reg

}  // namespace pelnira::platform::sim
