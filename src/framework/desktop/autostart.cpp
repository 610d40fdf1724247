/*
 * Manages this program's start-up entries for the current user. command() and session_entry_text()
 * build the Run value and the desktop entry from the executable callback and the extra arguments.
 * is_enabled() reads the session entry alone when one is configured, and the Run value otherwise.
 * enable() writes the session entry before the Run value and removes a newly written entry when
 * the Run value fails. disable() removes them in the opposite order and treats an entry that is
 * already absent as done. autostart_of() returns the instance registered in the application's
 * state, or builds a fresh one.
 */
#include "framework/desktop/autostart.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/desktop/xdg_desktop.hpp"
#include "framework/store.hpp"
#include "platform/registry_state.hpp"

namespace pelnira::framework {

Autostart::Autostart(std::shared_ptr<platform::Registry> registry, std::string name,
                     std::function<util::Result<std::filesystem::path>()> executable, std::vector<std::string> args,
                     std::optional<SessionEntry> session)
    : registry_(std::move(registry)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      session_(std::move(session)) {}

// The path is quoted and the arguments are appended unquoted: "/opt/p/pel" with {"--min"} gives
// "\"/opt/p/pel\" --min".
util::Result<std::string> Autostart::command() const {
  auto exe = executable_();
  if (!exe.ok()) return exe.take_error();
  std::string cmd = fmt::format("\"{}\"", exe->string());
  for (const auto& a : args_) cmd += " " + a;
  return cmd;
}

// Needs `session_` to be set, since it is dereferenced unchecked; the only callers check it first.
// The first piece that cannot be made an Exec argument ends the call with that error.
util::Result<std::string> Autostart::session_entry_text() const {
  auto exe = executable_();
  if (!exe.ok()) return exe.take_error();
  auto exec = xdg::exec_argument(exe->string());
  if (!exec.ok()) return exec.take_error();
  std::string line = *exec;
  for (const auto& a : args_) {
    auto arg = xdg::exec_argument(a);
    if (!arg.ok()) return arg.take_error();
    line += " " + *arg;
  }
  return xdg::entry_text({session_->name, "", line, session_->icon, false, {}});
}

// A missing key and a missing value both mean "not present"; only other errors reach the caller.
util::Result<bool> Autostart::run_value_present() const {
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

util::Result<bool> Autostart::is_enabled() const {
  if (!session_) return run_value_present();
  std::error_code ec;
  // The error_code overload tells a failed look (reported) apart from a file that is absent (off).
  if (!std::filesystem::exists(session_->file, ec)) {
    if (ec) return util::err(fmt::format("failed to look at {}: {}", session_->file.string(), ec.message()));
    return false;
  }
  auto text = read_file(session_->file, kTextFileBytes);
  if (!text.ok()) return text.take_error();
  // The session skips an entry that is hidden or switched off.
  if (xdg::entry_value(*text, "Hidden") == "true" || xdg::entry_value(*text, "X-GNOME-Autostart-enabled") == "false")
    return false;
  // Only the Exec lines are compared, so an entry with another name or icon still counts as this
  // program's.
  auto ours = session_entry_text();
  if (!ours.ok()) return false;  // no entry can start this program
  // An entry left by this program at another path starts that one, not this.
  return xdg::entry_value(*text, "Exec") == xdg::entry_value(*ours, "Exec");
}

util::Status Autostart::enable() {
  auto cmd = command();
  if (!cmd.ok()) return cmd.take_error();
  // Checked before writing, because afterwards the file would always hold the text; the flag marks
  // an entry this call created or changed.
  bool wrote_entry = false;
  if (session_) {
    auto text = session_entry_text();
    if (!text.ok()) return text.take_error();
    wrote_entry = !xdg::holds(session_->file, *text);
    if (auto s = xdg::write_if_changed(session_->file, *text); !s.ok()) return s;
  }
  auto key = registry_->create_key(platform::RegistryHive::CurrentUser, kRunKeyPath);
  // A failed create_key becomes a Status, so it takes the same rollback path as a failed write.
  util::Status s = key.ok() ? (*key)->write_string(name_, *cmd) : util::Status(key.take_error());
  // The rollback removes the whole file, and its own result is dropped so the caller sees the Run
  // value's error.
  if (!s.ok() && wrote_entry) (void)remove_session_entry();
  return s;
}

// A missing key or value means start-up is already off, so both count as success.
util::Status Autostart::remove_run_value() {
  auto key = registry_->open_key(platform::RegistryHive::CurrentUser, kRunKeyPath, platform::RegistryAccess::ReadWrite);
  if (!key.ok()) {
    if (key.error_kind() == util::ErrorKind::NotFound) return {};
    return key.take_error();
  }
  auto s = (*key)->delete_value(name_);
  if (!s.ok() && s.error_kind() == util::ErrorKind::NotFound) return {};
  return s;
}

// Needs `session_` to be set.
util::Status Autostart::remove_session_entry() {
  return remove_file(session_->file);
}

util::Status Autostart::disable() {
  // When removing the session entry fails, the Run value is left in place.
  if (session_)
    if (auto s = remove_session_entry(); !s.ok()) return s;
  return remove_run_value();
}

util::Result<std::filesystem::path> current_executable() {
  // An empty path means the system gave none.
  if (const auto& p = started_program(); !p.empty()) return p;
  return util::err("the system does not tell this program's own path");
}

// The fallback is not stored in the state, so each call without a registered instance builds a new
// one.
std::shared_ptr<Autostart> autostart_of(App& app) {
  if (auto a = app.try_state<Autostart>()) return a;
  SessionEntry session{app.paths().config_home / "autostart" / (std::string(kAppIdentifier) + ".desktop"), "Pelnira",
                       std::string(kAppIdentifier)};
  // The executable is passed as a function, so its path is looked up again each time a command or
  // entry is built.
  return std::make_shared<Autostart>(platform::registry_of(app.state()), "Pelnira", current_executable,
                                     std::vector<std::string>{}, std::move(session));
}

}  // namespace pelnira::framework
