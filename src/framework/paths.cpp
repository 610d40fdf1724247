#include "framework/paths.hpp"

#include <unistd.h>

#include <cstdlib>

namespace pelnira::framework {

namespace {
std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return {};
}

// An XDG base folder: a relative value counts as unset, as the base-directory rules say.
std::filesystem::path xdg_dir(const char* name, const std::filesystem::path& fallback) {
  auto p = env_path(name);
  return p.is_absolute() ? p : fallback;
}

// Beside the program when installed; the source tree's folder when run from a build folder.
std::filesystem::path find_resources(const std::filesystem::path& exe) {
  std::error_code ec;
  if (!exe.empty()) {
    auto beside = exe.parent_path() / "resources";
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
#ifdef PELNIRA_SOURCE_DIR
  return std::filesystem::path(PELNIRA_SOURCE_DIR) / "resources";
#else
  return exe.parent_path() / "resources";
#endif
}
}  // namespace

const std::filesystem::path& started_program() {
  static const std::filesystem::path program = [] {
    std::error_code ec;
    std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return std::filesystem::path();
    // Read after the file was replaced, the link says so; the path it was started by is the same.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return std::filesystem::path(p);
  }();
  return program;
}

AppPaths default_paths() {
  AppPaths p;
  p.home = env_path("HOME");
  p.data_home = xdg_dir("XDG_DATA_HOME", p.home / ".local" / "share");
  p.config_home = xdg_dir("XDG_CONFIG_HOME", p.home / ".config");
  p.cache_home = xdg_dir("XDG_CACHE_HOME", p.home / ".cache");
  p.local_data = p.data_home / kAppIdentifier;
  p.log_dir = p.local_data / "logs";
  auto run = env_path("XDG_RUNTIME_DIR");
  p.runtime = run.empty() ? p.local_data : run / kAppIdentifier;
  p.executable = started_program();
  p.resources = find_resources(p.executable);
  return p;
}

AppPaths paths_under(const std::filesystem::path& root) {
  AppPaths p;
  p.home = root / "home";
  p.data_home = root / "data";
  p.config_home = root / "config";
  p.cache_home = root / "cache";
  p.local_data = p.data_home / kAppIdentifier;
  p.log_dir = p.local_data / "logs";
  p.runtime = root / "run" / kAppIdentifier;
  p.executable = started_program();
  p.resources = find_resources(p.executable);
  return p;
}

}  // namespace pelnira::framework
