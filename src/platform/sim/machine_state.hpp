#pragma once
// The simulated Windows machine: registry hives, driver services, firewall rules and whatever
// else a stand-in keeps, as sections of one JSON file under a stand-in root folder. Every read
// and change runs under a lock on the file, so several threads and processes can share it.
#include <filesystem>
#include <functional>
#include <memory>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim {

// The stand-in root: $PELNIRA_SIM_ROOT, else the folder "sim" in the program's data folder.
std::filesystem::path default_root();

class MachineState {
 public:
  explicit MachineState(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file() const { return root_ / "machine-state.json"; }

  // The whole state, read under a shared lock. The first use on a new root creates the file
  // with a freshly installed machine's values.
  util::Result<util::json> read() const;

  // Locks the file exclusively, reads it, lets `change` modify the value and writes it back
  // when `change` succeeds; on a failure nothing is written and the failure is returned.
  util::Status update(const std::function<util::Status(util::json& state)>& change);

 private:
  util::Status ensure_exists() const;
  std::filesystem::path root_;
};

// The machine at the default root, shared by the whole process.
std::shared_ptr<MachineState> default_machine();

}  // namespace pelnira::platform::sim
