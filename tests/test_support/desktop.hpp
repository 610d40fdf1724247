#pragma once
// A desktop of the test's own, for a toolkit in the test process or in a child: a display
// (Xvfb), a session bus that starts nothing on demand, and a home with cache, configuration,
// data and runtime folders of its own, accessibility off and settings in memory. Its processes
// end when this goes, or with the test process however that ends (owned_child.hpp); its folders
// go when this goes.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support/session_bus.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/xvfb.hpp"

namespace pelnira::test {

class Desktop {
 public:
  Desktop() {
    for (const char* sub : {".cache", ".config", ".local/share", "run"}) std::filesystem::create_directories(home() / sub);
    ::chmod((home() / "run").c_str(), 0700);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The display and the bus both started.
  bool ok() const { return !display_.display().empty() && !bus_.address().empty(); }
  const std::string& display() const { return display_.display(); }
  const std::string& bus_address() const { return bus_.address(); }
  const std::filesystem::path& home() const { return home_.path(); }

  // The variables a toolkit on this desktop reads, as NAME=value, for a child's environment.
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables()) out.push_back(name + "=" + value);
    return out;
  }

  // The same, set in this process, for a toolkit in the test process itself (GTK opens its
  // display once per process).
  void enter() const {
    for (const auto& [name, value] : variables()) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> variables() const {
    return {{"DISPLAY", display()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
            {"HOME", home().string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
            {"XDG_RUNTIME_DIR", (home() / "run").string()},
            {"NO_AT_BRIDGE", "1"},
            // Settings kept in memory: no settings service is asked for, none is written.
            {"GSETTINGS_BACKEND", "memory"}};
  }

  TempDir home_;  // first made, last gone
  Xvfb display_;
  SessionBus bus_;
};

}  // namespace pelnira::test
