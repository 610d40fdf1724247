#pragma once
// The WMI stand-in: the three hardware classes the program reads, from sysfs.
//   Win32_ComputerSystemProduct.UUID   <- class/dmi/id/product_uuid
//   Win32_BaseBoard.SerialNumber       <- class/dmi/id/board_serial
//   Win32_DiskDrive.SerialNumber       <- block/<disk>/device/serial, one row per disk, in name order
// A file that is missing or unreadable gives a null property, as WMI does for a value the firmware
// does not supply. The system's UUID and the board's serial are root's alone to read: from the
// system's /sys a start for a user asks its network helper for them (net/rights/client.hpp).
#include <filesystem>

#include "platform/hardware_info.hpp"

namespace pelnira::platform::sim {

// The system's sysfs: /sys, or the folder PELNIRA_SYS_ROOT names (a stand-in's, for tests).
std::filesystem::path default_sys_root();

class SimWmi final : public Wmi {
 public:
  explicit SimWmi(std::filesystem::path sys_root = default_sys_root());
  util::Result<std::unique_ptr<WmiConnection>> connect(std::string_view ns) override;

 private:
  std::filesystem::path sys_;
};

}  // namespace pelnira::platform::sim
