#pragma once
// Where the program keeps its files on this system.
#include <filesystem>

namespace pelnira::framework {

inline constexpr const char* kAppIdentifier = "com.pelnira.app";

struct AppPaths {
  std::filesystem::path local_data;  // $XDG_DATA_HOME/com.pelnira.app: store files
  std::filesystem::path log_dir;     // <local_data>/logs
  std::filesystem::path runtime;     // $XDG_RUNTIME_DIR/com.pelnira.app, or local_data without it
  std::filesystem::path resources;   // the shipped resources ("apps.json", "callout-driver/")
  std::filesystem::path executable;  // this program's own file: `started_program()`
  std::filesystem::path home;
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME: autostart entries, mimeapps.list, user-dirs.dirs
  std::filesystem::path data_home;    // $XDG_DATA_HOME: application entries, icons
  std::filesystem::path cache_home;   // $XDG_CACHE_HOME: the web view's cache
};

// The program file this process was started from, in its install folder: read the first time it
// is asked (at the very start of the run) and kept. The running image's own link names the file
// that was started, which an update may have replaced since (" (deleted)"); a restart starts the
// file at this path again. Empty when the system does not tell.
const std::filesystem::path& started_program();

// The paths for the current user and process, from the environment.
AppPaths default_paths();
// All paths under one root folder, for tests.
AppPaths paths_under(const std::filesystem::path& root);

}  // namespace pelnira::framework
