#pragma once
// The system's list of running processes: a fresh snapshot at every call.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelnira::platform {

struct ProcessInfo {
  uint32_t pid = 0;
  // The executable's file name ("cs2.exe"), as text with invalid characters replaced.
  std::string name;
  // The executable's full path, when the system tells it (another user's process may not).
  std::optional<std::string> exe_path;
  // The real user id it runs as, when it could be read.
  std::optional<uint32_t> uid;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every process that could be read; one that ends while being read is left out.
  virtual std::vector<ProcessInfo> snapshot() = 0;
  // The entries of `snapshot` whose name, lower-cased, is one of `lower_names`. A list that can
  // tell names cheaply reads the rest of an entry only for those.
  virtual std::vector<ProcessInfo> snapshot_named(const std::set<std::string>& lower_names);
};

// The implementation for this system: one list, shared by every caller.
std::shared_ptr<ProcessList> system_process_list();

// The user the program acts for: its real user id, as a root start for someone (sudo, pkexec) has
// become that user at its start (framework/elevation.hpp). Only that user's processes are the
// player's game.
uint32_t program_user();
// Whether the file at `path` (links followed) is the user's to run as their game: it belongs to
// that user, or to root, who alone could have put it where no user may write. A file of another
// user could be anyone's program.
bool file_is_users(const std::string& path, uint32_t uid);

}  // namespace pelnira::platform
