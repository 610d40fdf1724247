/*
 * Loads the desktop module that sits beside the running executable. The module is found through
 * /proc/self/exe, loaded with dlopen, and checked for its entry symbol, a non-null table and a
 * matching table version. open() makes a single attempt for the whole run, and only when a display
 * is available. It caches either the table or the error, and facilities() reduces that result to
 * the table or null. check_module() skips both the cache and the display check, so it loads the
 * module afresh.
 */
#include "framework/desktop/gui_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

namespace pelnira::framework::gui {

namespace {

util::Result<const Facilities*> open_module() {
  std::error_code ec;
  // On Linux /proc/self/exe links to the running executable, so this gives its path wherever it
  // was started from.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::err("the desktop module cannot be found: this program's own path is unknown: " + ec.message());
  const auto path = module_path(exe);
  // Kept open for the rest of the run: its code and the toolkit's live as long as the program.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return util::err(fmt::format("the desktop module {} cannot be opened: {}", path.string(), why ? why : "unknown error"));
  }
  using Entry = const Facilities* (*)();
  // kEntryName is a string_view, so it is copied into a std::string to get a NUL-terminated name
  // for dlsym.
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, std::string(kEntryName).c_str()));
  if (!entry)
    return util::err(fmt::format("{} is not this build's desktop module: it has no {}", path.string(), kEntryName));
  const Facilities* table = entry();
  if (!table) return util::err(fmt::format("{} is not this build's desktop module: it gave no table", path.string()));
  // A module from another build, with a different table layout, is refused here before any of its
  // function pointers are used.
  if (table->version != kTableVersion)
    return util::err(fmt::format("{} is not this build's desktop module: its table is version {}, this program reads {}",
                                 path.string(), table->version, kTableVersion));
  return table;
}

}  // namespace

std::filesystem::path module_path(const std::filesystem::path& executable) {
  return executable.parent_path() / std::string(kModuleName);
}

const util::Result<const Facilities*>& open() {
  // The function-local static is initialised once, in a thread-safe way; a failed load is cached
  // as well and never retried.
  static const util::Result<const Facilities*> opened =
      display_available() ? open_module() : util::Result<const Facilities*>(static_cast<const Facilities*>(nullptr));
  return opened;
}

util::Status check_module() {
#ifdef PELNIRA_WITH_GUI
  if (auto opened = open_module(); !opened) return opened.take_error();
#endif
  return {};
}

const Facilities* facilities() {
  const auto& opened = open();
  return opened.ok() ? *opened : nullptr;
}

}  // namespace pelnira::framework::gui
