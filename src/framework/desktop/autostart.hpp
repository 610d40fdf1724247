#pragma once
// Start with the system: the current user's start-up entry for this program under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Run" and, on a Linux desktop, the login session's
// autostart entry ($XDG_CONFIG_HOME/autostart), which is what really starts the program. Where
// there is a session entry, it is the setting: whether start-up is on is read from it alone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

inline constexpr std::string_view kRunKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The login session's entry: its file and what it shows.
struct SessionEntry {
  std::filesystem::path file;  // "<XDG_CONFIG_HOME>/autostart/<identifier>.desktop"
  std::string name;
  std::string icon;
};

class Autostart {
 public:
  // `name` names the entry; the started command is the quoted executable path followed by `args`.
  Autostart(std::shared_ptr<platform::Registry> registry, std::string name,
            std::function<util::Result<std::filesystem::path>()> executable, std::vector<std::string> args = {},
            std::optional<SessionEntry> session = std::nullopt);

  // On when the session entry is there, not hidden, and starts this program; without a session
  // entry, when the Run value is there.
  util::Result<bool> is_enabled() const;
  // Both entries, or neither: when the Run value fails, an entry written for it is taken back.
  util::Status enable();
  util::Status disable();

  // The Run value.
  util::Result<std::string> command() const;
  // The session entry's text.
  util::Result<std::string> session_entry_text() const;

 private:
  util::Result<bool> run_value_present() const;
  util::Status remove_run_value();
  util::Status remove_session_entry();

  std::shared_ptr<platform::Registry> registry_;
  std::string name_;
  std::function<util::Result<std::filesystem::path>()> executable_;
  std::vector<std::string> args_;
  std::optional<SessionEntry> session_;
};

class App;

// The facility registered in the application's state (tests register their own), else one for
// this executable over the application's registry and the user's autostart folder, without
// extra arguments.
std::shared_ptr<Autostart> autostart_of(App& app);

// This process's executable, by the path it was started from (`started_program`).
util::Result<std::filesystem::path> current_executable();

}  // namespace pelnira::framework
