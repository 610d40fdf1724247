#pragma once
// The process list on Linux, read from /proc.
#include <filesystem>

#include "platform/process_list.hpp"

namespace pelnira::platform::sim {

class ProcProcessList : public ProcessList {
 public:
  explicit ProcProcessList(std::filesystem::path proc_root = "/proc") : root_(std::move(proc_root)) {}
  std::vector<ProcessInfo> snapshot() override;

 private:
  std::filesystem::path root_;
};

}  // namespace pelnira::platform::sim
