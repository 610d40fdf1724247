#pragma once
// Finds a game's executable from Steam's own installation data: the Steam folder from the
// registry or the environment, its library folders, each library's app manifest, the "Steam App"
// uninstall keys, and last a search by file name below every library's games folder.
//
// Everything the search reads (registry, environment, file system) comes through the
// interfaces below, so it runs the same over this machine's files and over a file system with
// Windows rules in tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/app_registry.hpp"

namespace pelnira::platform {
class Registry;
}

namespace pelnira::framework {
class App;
}

namespace pelnira::services::game_detection {

enum class Hive { LocalMachine, CurrentUser };

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // A string value (REG_SZ, or REG_EXPAND_SZ as stored), opened for reading only; nothing when
  // the key or value is missing, unreadable or of another type.
  virtual std::optional<std::string> read_string(Hive hive, std::string_view key, std::string_view value) const = 0;
};

// What a path names, links followed: its device and its file number there.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

struct DirEntry {
  std::string path;  // the folder joined with the entry's name
  std::string name;  // the entry's own name, as the system gives it
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether the system reports metadata for the path, links followed (a file or a folder).
  virtual bool exists(const std::string& path) const = 0;
  virtual bool is_file(const std::string& path) const = 0;
  virtual bool is_dir(const std::string& path) const = 0;
  // The file's bytes; nothing when it cannot be read.
  virtual std::optional<std::string> read_file(const std::string& path) const = 0;
  // The folder's entries in the system's listing order; nothing when it cannot be listed.
  virtual std::optional<std::vector<DirEntry>> list_dir(const std::string& path) const = 0;
  // Appends one path segment with the system's separator.
  virtual std::string join(const std::string& base, const std::string& segment) const = 0;
  // Component-wise equality, folder names with letter case significant.
  virtual bool same_path(const std::string& a, const std::string& b) const = 0;
  // The identity of what the path names, links followed; nothing where the system gives none
  // (a system without links needs none).
  virtual std::optional<FileIdentity> identity(const std::string& path) const {
    (void)path;
    return std::nullopt;
  }
};

// What one search reads.
struct SystemAccess {
  std::shared_ptr<const RegistryReader> registry;
  // An environment variable that is set and valid Unicode.
  std::function<std::optional<std::string>(const std::string&)> env;
  std::shared_ptr<const FileSystem> fs;
};

// Reads through the platform registry (keys opened for reading only, trailing NULs dropped).
std::shared_ptr<const RegistryReader> registry_reader(std::shared_ptr<platform::Registry> registry);
// This machine's file system ("/" between segments).
std::shared_ptr<const FileSystem> local_file_system();
// This machine's registry, environment and files.
SystemAccess system_access();
// The registered SystemAccess when there is one (tests), else this machine's.
SystemAccess system_access_for(framework::App& app);

// Components of a path: with Windows rules both "/" and "\" separate and a drive letter's case
// does not count; empty and "." components are ignored.
bool same_components(std::string_view a, std::string_view b, bool windows_rules);

// The full path of the executable (invalid characters replaced), or nothing.
std::optional<std::string> resolve_game_exe(const SystemAccess& sys, const std::string& exe_name,
                                            const std::vector<app_registry::GameSource>& sources);
std::optional<std::string> resolve_game_exe(const std::string& exe_name,
                                            const std::vector<app_registry::GameSource>& sources);

// Depth-first search in listing order for a file whose lower-cased name equals the lower-cased
// `file_name`; depth 1 looks at the folder's own files only, depth 0 finds nothing. A folder that
// links lead back to is not listed again unless it is reached with more depth left than before,
// so a loop of links costs a few listings, not one per path through it.
std::optional<std::string> find_file_recursive(const FileSystem& fs, const std::string& folder,
                                               const std::string& file_name, unsigned depth);

inline constexpr unsigned kNameScanDepth = 8;

}  // namespace pelnira::services::game_detection
