#pragma once
// The device fingerprint: four hardware identifiers read fresh at every collection, trimmed,
// and left out when missing, empty or a known fill-in value. Collecting never fails as a
// whole; it blocks while the queries run, so callers run it on the blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "platform/hardware_info.hpp"
#include "platform/registry.hpp"
#include "util/json.hpp"

namespace pelnira::services::fingerprint {

struct HardwareFingerprint {
  std::optional<std::string> system_uuid;         // "systemUuid"
  std::optional<std::string> motherboard_serial;  // "motherboardSerial"
  std::optional<std::string> disk_serial;         // "diskSerial"
  std::optional<std::string> machine_guid;        // "machineGuid"

  // Only the present identifiers, keys ascending; {} when none is present.
  util::json to_json() const;
  bool operator==(const HardwareFingerprint&) const = default;
};

// The machine's own WMI and registry.
HardwareFingerprint collect();
HardwareFingerprint collect(platform::Wmi& wmi, platform::Registry& registry);

// The property of the first row of the class when it is a text.
std::optional<std::string> wmi_first_string(platform::Wmi& wmi, std::string_view class_name,
                                            std::string_view property);
// The first disk serial that is not blank, trimmed.
std::optional<std::string> disk_serial(platform::Wmi& wmi);
// HKLM\SOFTWARE\Microsoft\Cryptography, value "MachineGuid".
std::optional<std::string> machine_guid(platform::Registry& registry);
// Trimmed; nothing when empty or a placeholder (compared with ASCII letters lower-cased).
std::optional<std::string> normalize(std::optional<std::string> value);

}  // namespace pelnira::services::fingerprint
