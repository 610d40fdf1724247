#pragma once
// The process command group: game detection over the catalogue, the running apps, and the
// process monitor's start and stop.
#include <utility>

#include "framework/page/ipc.hpp"
#include "framework/runtime.hpp"
#include "util/json.hpp"

namespace pelnira::framework {
class App;
}
namespace pelnira::services::app_registry {
class AppRegistryState;
}
namespace pelnira::services::process_monitor {
class ProcessMonitorState;
}

namespace pelnira::commands::process {

// Rows {"id", "name", "exePath"} for every active catalogue app found on this machine, in
// catalogue order; each path found is cached.
framework::Task<util::ordered_json> detect_installed_games(framework::App& app,
                                                           services::app_registry::AppRegistryState& registry);
// Ids of the user's watched apps that run now.
framework::Task<util::json> get_running_apps(framework::App& app);
framework::Task<util::json> start_process_monitor(framework::App& app,
                                                  services::process_monitor::ProcessMonitorState& state);
framework::Task<util::json> stop_process_monitor(services::process_monitor::ProcessMonitorState& state);

void register_process_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::process
