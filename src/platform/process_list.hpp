#pragma once
// The system's list of running processes: a fresh snapshot at every call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelnira::platform {

struct ProcessInfo {
  uint32_t pid = 0;
  // The executable's file name ("cs2.exe"), as text with invalid characters replaced.
  std::string name;
  // The executable's full path, when the system tells it (another user's process may not).
  std::optional<std::string> exe_path;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process that could be read; one that ends while being read is left out.
  virtual std::vector<ProcessInfo> snapshot() = 0;
};

// The implementation for this system.
std::shared_ptr<ProcessList> system_process_list();

}  // namespace pelnira::platform
