/*
 * Builds the typed reads and writes of RegistryKey on its read_value and write_value, and supplies
 * the machine's registry.
 */
#include "platform/registry.hpp"

#include "platform/sim/registry.hpp"

namespace pelnira::platform {

util::Result<std::string> RegistryKey::read_string(std::string_view name) const {
  auto v = read_value(name);
  if (!v.ok()) return v.take_error();
  // Errors from read_value, such as a missing value, pass through unchanged; only a wrong type
  // gets the 1630 text.
  if (v->type != RegistryValueType::String && v->type != RegistryValueType::ExpandString)
    return util::err("The data type of the value is not a string. (os error 1630)");
  return v->text;
}

util::Result<uint32_t> RegistryKey::read_dword(std::string_view name) const {
  auto v = read_value(name);
  if (!v.ok()) return v.take_error();
  if (v->type != RegistryValueType::Dword) return util::err("The data type of the value is not a DWORD. (os error 1630)");
  // Narrows the stored 64-bit number to 32 bits; a value written by write_dword always fits.
  return static_cast<uint32_t>(v->number);
}

util::Status RegistryKey::write_string(std::string_view name, std::string_view text) {
  RegistryValue v;
  v.type = RegistryValueType::String;
  v.text = std::string(text);
  return write_value(name, v);
}

util::Status RegistryKey::write_dword(std::string_view name, uint32_t value) {
  RegistryValue v;
  v.type = RegistryValueType::Dword;
  v.number = value;
  return write_value(name, v);
}

std::shared_ptr<Registry> system_registry() {
  static std::shared_ptr<Registry> r = std::make_shared<sim::SimRegistry>(sim::default_machine());
  return r;
}

}  // namespace pelnira::platform
