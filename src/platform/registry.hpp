#pragma once
// The Windows registry as this program uses it: open or create a key under one of three hives,
// read and write string and DWORD values, enumerate, delete. Key and value names compare
// without regard to case, as on Windows; the empty value name is the key's default value.
// On this system the stand-in in platform/sim serves it; a Windows build puts the real API
// behind the same interface.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::platform {

enum class RegistryHive {
  LocalMachine,  // HKEY_LOCAL_MACHINE
  CurrentUser,   // HKEY_CURRENT_USER
  ClassesRoot,   // HKEY_CLASSES_ROOT: HKCU\Software\Classes merged over HKLM\Software\Classes
};

enum class RegistryAccess {
  Read,       // KEY_READ
  ReadWrite,  // KEY_READ | KEY_WRITE
};

enum class RegistryValueType { String, ExpandString, Dword, Qword, MultiString, Binary };

struct RegistryValue {
  RegistryValueType type = RegistryValueType::String;
  std::string text;                  // String, ExpandString
  uint64_t number = 0;               // Dword, Qword
  std::vector<std::string> strings;  // MultiString
  std::vector<uint8_t> bytes;        // Binary
};

// Failure texts, in the form the system's own errors are shown in.
inline constexpr std::string_view kRegistryNotFound = "The system cannot find the file specified. (os error 2)";
inline constexpr std::string_view kRegistryAccessDenied = "Access is denied. (os error 5)";
// No such key or value: kind NotFound, text kRegistryNotFound.
inline util::Error registry_not_found() { return util::err(util::ErrorKind::NotFound, std::string(kRegistryNotFound)); }

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  virtual util::Result<RegistryValue> read_value(std::string_view name) const = 0;
  // A string value (REG_SZ, or REG_EXPAND_SZ as stored, without expanding variables); any other
  // type fails.
  util::Result<std::string> read_string(std::string_view name) const;
  util::Result<uint32_t> read_dword(std::string_view name) const;

  virtual util::Status write_value(std::string_view name, const RegistryValue& value) = 0;
  util::Status write_string(std::string_view name, std::string_view text);
  util::Status write_dword(std::string_view name, uint32_t value);
  virtual util::Status delete_value(std::string_view name) = 0;

  virtual util::Result<std::vector<std::string>> subkey_names() const = 0;
  virtual util::Result<std::vector<std::string>> value_names() const = 0;

  // Creates (or opens) a sub-key for reading and writing; `path` may name several levels.
  virtual util::Result<std::unique_ptr<RegistryKey>> create_subkey(std::string_view path) = 0;
  virtual util::Result<std::unique_ptr<RegistryKey>> open_subkey(std::string_view path,
                                                                 RegistryAccess access) const = 0;
  // Deletes a sub-key with everything below it.
  virtual util::Status delete_subkey_tree(std::string_view path) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // `path` uses "\" between levels ("SOFTWARE\Microsoft\Cryptography"); empty opens the hive.
  virtual util::Result<std::unique_ptr<RegistryKey>> open_key(RegistryHive hive, std::string_view path,
                                                              RegistryAccess access) = 0;
  // Creates every missing level and opens the key for reading and writing.
  virtual util::Result<std::unique_ptr<RegistryKey>> create_key(RegistryHive hive, std::string_view path) = 0;
  virtual util::Status delete_key_tree(RegistryHive hive, std::string_view path) = 0;
};

// The machine's registry; on this system the stand-in at its default root.
std::shared_ptr<Registry> system_registry();

}  // namespace pelnira::platform
