/*
 * Registers the IPC commands the page may call. Each command group first adds its own handlers to
 * the dispatcher. Every name in the fixed list that no group registered then gets a placeholder
 * handler that fails with a not-available message. The names given placeholders are returned.
 */
#include "lib/dispatch.hpp"

#include "commands/apps.hpp"
#include "commands/auth.hpp"
#include "commands/device.hpp"
#include "commands/diagnostics.hpp"
#include "commands/isp.hpp"
#include "commands/match_probe.hpp"
#include "commands/ping.hpp"
#include "commands/process.hpp"
#include "commands/settings.hpp"
#include "commands/telemetry.hpp"
#include "commands/tunnel.hpp"

namespace pelnira::lib {

// The static vector and its string literals live for the whole program, which lets
// register_commands hand out and capture views of them.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = {
      "get_auth_state",        "sign_out",
      "start_browser_sign_in", "init_device",
      "get_me",                "sync_servers",
      "retry_enroll",          "get_settings",
      "set_notifications",     "get_autostart",
      "set_autostart",         "get_engine_info",
      "set_sentry_user",       "get_user_apps",
      "get_master_apps",       "add_user_app",
      "remove_user_app",       "set_user_app_enabled",
      "detect_installed_games", "get_running_apps",
      "start_process_monitor", "stop_process_monitor",
      "telemetry_beat",        "telemetry_record_test",
      "connect_tunnel",        "disconnect_tunnel",
      "get_tunnel_status",     "get_tunnel_quality",
      "measure_ping",          "measure_ping_averaged",
      "ping_server_nodes",     "set_selected_node",
      "refresh_node_ping",     "ping_target_direct",
      "probe_servers_for_target", "run_diagnostics",
      "cancel_diagnostics",    "detect_isp",
      "parse_connect_string_cmd", "cancel_browser_sign_in",
  };
  return names;
}

std::string not_built_text(std::string_view name) {
  return fmt::format("Command {} is not available in this build yet", name);
}

std::vector<std::string_view> register_commands(framework::ipc::Dispatcher& d) {
  // One line per command group (src/commands/<group>.cpp).
  commands::apps::register_apps_commands(d);
  commands::auth::register_auth_commands(d);
  commands::device::register_device_commands(d);
  commands::diagnostics::register_diagnostics_commands(d);
  commands::isp::register_isp_commands(d);
  commands::match_probe::register_match_probe_commands(d);
  commands::ping::register_ping_commands(d);
  commands::process::register_process_commands(d);
  commands::settings::register_settings_commands(d);
  commands::telemetry::register_telemetry_commands(d);
  commands::tunnel::register_tunnel_commands(d);

  std::vector<std::string_view> not_built;
  for (std::string_view name : command_names()) {
    if (d.contains(name)) continue;
    // The lambda captures the view by value. The view refers to a literal in the static list, so
    // it stays valid for every later call, which fails with, for example, "Command detect_isp is
    // not available in this build yet".
    d.add_inline(std::string(name), [name](framework::ipc::Args&) -> framework::ipc::Outcome {
      return util::err(not_built_text(name));
    });
    not_built.push_back(name);
  }
  // Empty when every listed command was registered by a group. Commands a group registers that are
  // missing from the list are neither stubbed nor reported.
  return not_built;
}

}  // namespace pelnira::lib
