/*
 * Keeps one start-up entry for the current user in the registry's Run key. enable writes the
 * quoted executable path plus arguments under the entry's name, disable deletes that value, and
 * is_enabled checks whether a value by that name exists. The path comes from the stored callable
 * each time command runs, so a failure to find it shows up in enable. autostart_of returns an
 * instance already registered in the application's state, else builds one over the application's
 * registry.
 */
#include "framework/autostart.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "platform/registry_state.hpp"

namespace pelnira::framework {

Autostart::Autostart(std::shared_ptr<platform::Registry> registry, std::string name,
                     std::function<util::Result<std::filesystem::path>()> executable, std::vector<std::string> args)
    : registry_(std::move(registry)), name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)) {}

// Example: path /opt/app/pelnira with args {"--minimized"} gives "\"/opt/app/pelnira\"
// --minimized"; each argument follows one space, unquoted.
util::Result<std::string> Autostart::command() const {
  auto exe = executable_();
  if (!exe.ok()) return exe.take_error();
  std::string cmd = fmt::format("\"{}\"", exe->string());
  for (const auto& a : args_) cmd += " " + a;
  return cmd;
}

// A missing Run key and a missing value both mean off, not an error; only other failures
// propagate. The stored command is not compared with command().
util::Result<bool> Autostart::is_enabled() const {
  auto key = registry_->open_key(platform::RegistryHive::CurrentUser, kRunKeyPath, platform::RegistryAccess::Read);
  if (!key.ok()) {
    if (key.error_kind() == util::ErrorKind::NotFound) return false;
    return key.take_error();
  }
  auto v = (*key)->read_value(name_);
  if (!v.ok()) {
    if (v.error_kind() == util::ErrorKind::NotFound) return false;
    return v.take_error();
  }
  return true;
}

// create_key rather than open_key, so the first enable succeeds on a profile that has no Run key
// yet.
util::Status Autostart::enable() {
  auto cmd = command();
  if (!cmd.ok()) return cmd.take_error();
  auto key = registry_->create_key(platform::RegistryHive::CurrentUser, kRunKeyPath);
  if (!key.ok()) return key.take_error();
  return (*key)->write_string(name_, *cmd);
}

// Idempotent: a missing key or value counts as already disabled and returns success.
util::Status Autostart::disable() {
  auto key = registry_->open_key(platform::RegistryHive::CurrentUser, kRunKeyPath, platform::RegistryAccess::ReadWrite);
  if (!key.ok()) {
    if (key.error_kind() == util::ErrorKind::NotFound) return {};
    return key.take_error();
  }
  auto s = (*key)->delete_value(name_);
  if (!s.ok() && s.error_kind() == util::ErrorKind::NotFound) return {};
  return s;
}

util::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::err(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return p;
}

std::shared_ptr<Autostart> autostart_of(App& app) {
  if (auto a = app.try_state<Autostart>()) return a;
  return std::make_shared<Autostart>(platform::registry_of(app.state()), "Pelnira", current_executable);
}

}  // namespace pelnira::framework
