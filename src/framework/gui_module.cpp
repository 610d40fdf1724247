/*
 * Opens the desktop module beside the running executable and hands out its table of facilities. It
 * gives null when there is no display, when the executable's path cannot be read, when the module
 * will not open, or when its table does not match this build.
 */
#include "framework/gui_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "framework/log.hpp"

namespace pelnira::framework::gui {

namespace {
constexpr const char* kLog = "pelnira_app_lib::framework::gui";

const Facilities* open_module() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  const auto path = module_path(exe);
  // Kept open for the rest of the run: its code and the toolkit's live as long as the program.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    log::warn(kLog, "[gui] cannot open {}: {}; running without a window", path.string(), why ? why : "unknown error");
    return nullptr;
  }
  using Entry = const Facilities* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, std::string(kEntryName).c_str()));
  const Facilities* table = entry ? entry() : nullptr;
  // A missing entry symbol, a null table and a table of another version are all refused alike.
  if (!table || table->version != kTableVersion) {
    log::warn(kLog, "[gui] {} is not this build's desktop module; running without a window", path.string());
    return nullptr;
  }
  return table;
}
}  // namespace

std::filesystem::path module_path(const std::filesystem::path& executable) {
  return executable.parent_path() / std::string(kModuleName);
}

const Facilities* facilities() {
  if (!display_available()) return nullptr;
  // Set once, on the first call that finds a display; a failed open stays null and is not tried
  // again.
  static const Facilities* table = open_module();
  return table;
}

}  // namespace pelnira::framework::gui
