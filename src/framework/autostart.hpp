#pragma once
// Start with the system: the current user's start-up entry for this program under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Run". The entry is the only copy of the setting.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

inline constexpr std::string_view kRunKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class Autostart {
 public:
  // `name` names the entry; the started command is the quoted executable path followed by `args`.
  Autostart(std::shared_ptr<platform::Registry> registry, std::string name,
            std::function<util::Result<std::filesystem::path>()> executable, std::vector<std::string> args = {});

  util::Result<bool> is_enabled() const;
  util::Status enable();
  util::Status disable();

  util::Result<std::string> command() const;

 private:
  std::shared_ptr<platform::Registry> registry_;
  std::string name_;
  std::function<util::Result<std::filesystem::path>()> executable_;
  std::vector<std::string> args_;
};

class App;

// The facility registered in the application's state (tests register their own), else one for
// this executable over the application's registry, without extra arguments.
std::shared_ptr<Autostart> autostart_of(App& app);

// This process's executable.
util::Result<std::filesystem::path> current_executable();

}  // namespace pelnira::framework
