#pragma once
// The settings side of the shell: notifications switch, stored theme and locale, start with the
// system, the tunnel engine's availability and the crash-report user.
#include <optional>
#include <string>

#include "framework/desktop/autostart.hpp"
#include "framework/page/ipc.hpp"
#include "util/json.hpp"

namespace pelnira::commands::settings {

inline constexpr std::string_view kDriverMissing = "ProtonVPN callout driver not installed";

struct SettingsInfo {
  bool notifications = false;
  std::optional<std::string> theme;
  std::optional<std::string> locale;
};
util::ordered_json to_json(const SettingsInfo& s);

struct EngineInfo {
  std::string active;
  bool available = false;
  std::optional<std::string> reason;
};
util::ordered_json to_json(const EngineInfo& e);

SettingsInfo read_settings(framework::App& app, bool notifications);
EngineInfo read_engine_info(framework::App& app, const std::string& engine_name);

void register_settings_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::settings
