/*
 * Reads four hardware identifiers: three through WMI in the ROOT\CIMV2 namespace and one from the
 * registry. Each passes through normalize, so a failed step, a blank value or a known fill-in
 * becomes an absent field rather than an error. Every WMI read opens its own connection.
 */
#include "services/fingerprint.hpp"

#include <array>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace pelnira::services::fingerprint {

namespace {

constexpr std::string_view kNamespace = "ROOT\\CIMV2";

// Values firmware and vendors put where no real identifier exists.
constexpr std::array<std::string_view, 14> kPlaceholders = {
    "0",
    "none",
    "invalid",
    "system uuid",
    "not specified",
    "default string",
    "not applicable",
    "system serial number",
    "to be filled by o.e.m",
    "to be filled by o.e.m.",
    "00000000-0000-0000-0000-000000000000",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
    "03000200-0400-0500-0006-000700080009",
    "00020003-0004-0005-0006-000700080009",
};

}  // namespace

util::json HardwareFingerprint::to_json() const {
  util::json o = util::json::object();
  // Absent identifiers are left out rather than written as null.
  if (system_uuid) o["systemUuid"] = *system_uuid;
  if (motherboard_serial) o["motherboardSerial"] = *motherboard_serial;
  if (disk_serial) o["diskSerial"] = *disk_serial;
  if (machine_guid) o["machineGuid"] = *machine_guid;
  return o;
}

std::optional<std::string> wmi_first_string(platform::Wmi& wmi, std::string_view class_name,
                                            std::string_view property) {
  auto conn = wmi.connect(kNamespace);
  if (!conn.ok()) return std::nullopt;
  // Only the first row is read, so a class with several instances yields the first instance's
  // value; a property that is not text, such as null, counts as missing.
  auto rows = (*conn)->query(fmt::format("SELECT {} FROM {}", property, class_name));
  if (!rows.ok() || rows->empty()) return std::nullopt;
  const auto& row = rows->front();
  auto it = row.find(std::string(property));
  if (it == row.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<std::string> disk_serial(platform::Wmi& wmi) {
  auto conn = wmi.connect(kNamespace);
  if (!conn.ok()) return std::nullopt;
  auto rows = (*conn)->query("SELECT SerialNumber FROM Win32_DiskDrive");
  if (!rows.ok()) return std::nullopt;
  // Drives whose serial is missing, not text or blank are skipped, so the first usable serial wins
  // even when earlier drives report none.
  for (const auto& row : *rows) {
    auto it = row.find("SerialNumber");
    if (it == row.end() || !it->second.is_string()) continue;
    auto serial = util::trim(it->second.get<std::string>());
    if (!serial.empty()) return serial;
  }
  return std::nullopt;
}

std::optional<std::string> machine_guid(platform::Registry& registry) {
  auto key = registry.open_key(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography",
                               platform::RegistryAccess::Read);
  if (!key.ok()) return std::nullopt;
  auto v = (*key)->read_string("MachineGuid");
  if (!v.ok()) return std::nullopt;
  return *v;
}

std::optional<std::string> normalize(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  auto trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // e.g. "  Default String " trims to "Default String", matches a placeholder without regard to
  // case, and becomes nothing.
  for (auto p : kPlaceholders)
    if (util::iequals_ascii(trimmed, p)) return std::nullopt;
  return trimmed;
}

HardwareFingerprint collect(platform::Wmi& wmi, platform::Registry& registry) {
  HardwareFingerprint f;
  // Each identifier is normalized on its own, so one failed query leaves the other three as they
  // are.
  f.system_uuid = normalize(wmi_first_string(wmi, "Win32_ComputerSystemProduct", "UUID"));
  f.motherboard_serial = normalize(wmi_first_string(wmi, "Win32_BaseBoard", "SerialNumber"));
  f.disk_serial = normalize(disk_serial(wmi));
  f.machine_guid = normalize(machine_guid(registry));
  return f;
}

// Uses the process-wide WMI and registry; the two-argument form takes others, such as test
// doubles.
HardwareFingerprint collect() { return collect(*platform::system_wmi(), *platform::system_registry()); }

}  // namespace pelnira::services::fingerprint
