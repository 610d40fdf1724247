#pragma once
// The WMI stand-in: the three hardware classes the program reads, from sysfs.
//   Win32_ComputerSystemProduct.UUID   <- class/dmi/id/product_uuid
//   Win32_BaseBoard.SerialNumber       <- class/dmi/id/board_serial
//   Win32_DiskDrive.SerialNumber       <- block/<disk>/device/serial, one row per disk, in name order
// A file that is missing or unreadable (the DMI serials are readable by root only) gives a null
// property, as WMI does for a value the firmware does not supply.
#include <filesystem>

#include "platform/hardware_info.hpp"

namespace pelnira::platform::sim {

class SimWmi final : public Wmi {
 public:
  explicit SimWmi(std::filesystem::path sys_root = "/sys");
  util::Result<std::unique_ptr<WmiConnection>> connect(std::string_view ns) override;

 private:
  std::filesystem::path sys_;
};

}  // namespace pelnira::platform::sim
