/*
 * Backs the page's process commands. It looks for installed games among the app registry's
 * detection candidates and caches each executable path it finds, lists the watched apps that are
 * running, and starts or stops the process monitor. Each command wrapper takes the registry or
 * monitor state from the call's arguments, passes the app along and answers with the JSON the
 * function returns.
 */
#include "commands/process.hpp"

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/app_registry.hpp"
#include "services/game_detection.hpp"
#include "services/process_monitor.hpp"

namespace pelnira::commands::process {

namespace log = framework::log;
namespace app_registry = services::app_registry;
namespace game_detection = services::game_detection;
namespace process_monitor = services::process_monitor;

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::process";
}

framework::Task<util::ordered_json> detect_installed_games(framework::App& app,
                                                           app_registry::AppRegistryState& registry) {
  // Candidates are checked one at a time, each lookup on the blocking pool. A candidate that is
  // not found is skipped, with no row and no log line.
  auto candidates = registry.detection_candidates();
  auto sys = game_detection::system_access_for(app);
  util::ordered_json rows = util::ordered_json::array();
  for (const auto& entry : candidates) {
    const std::string exe = *entry.exe_name;
    // Registry reads and folder walks block: keep them off the workers.
    // A named job: g++ 12 mishandles a capturing lambda temporary inside co_await.
    auto job = [&sys, &exe, &entry] { return game_detection::resolve_game_exe(sys, exe, entry.sources); };
    auto path = co_await app.runtime().run_blocking(std::move(job));
    if (!path) continue;
    // Stores the path in the registry under this exe name as soon as it is found, before the row
    // is added.
    registry.set_exe_path(app, exe, *path);
    util::ordered_json row = util::ordered_json::object();
    row["id"] = entry.id;
    row["name"] = entry.name;
    row["exePath"] = *path;
    rows.push_back(std::move(row));
  }
  // The logged count is the number of rows, so games that were not found are not counted.
  log::info(kLogTarget, "[process] detect_installed_games found {} game(s)", rows.size());
  co_return rows;
}

// Copies each running id into a plain JSON array; with no running apps the reply is [].
framework::Task<util::json> get_running_apps(framework::App& app) {
  util::json ids = util::json::array();
  for (auto& id : app_registry::running_app_ids(app)) ids.push_back(std::move(id));
  co_return ids;
}

// Both monitor functions reply with null once the monitor call has finished.
framework::Task<util::json> start_process_monitor(framework::App& app, process_monitor::ProcessMonitorState& state) {
  co_await process_monitor::start(app, state);
  co_return nullptr;
}

framework::Task<util::json> stop_process_monitor(process_monitor::ProcessMonitorState& state) {
  co_await process_monitor::stop(state);
  co_return nullptr;
}

namespace {
namespace ipc = framework::ipc;

framework::Task<ipc::Outcome> detect_installed_games_cmd(ipc::Args& a) {
  auto registry = a.state<app_registry::AppRegistryState>("registry");
  co_return ipc::Answer(co_await detect_installed_games(a.app(), *registry));
}

framework::Task<ipc::Outcome> get_running_apps_cmd(ipc::Args& a) { co_return ipc::Answer(co_await get_running_apps(a.app())); }

framework::Task<ipc::Outcome> start_process_monitor_cmd(ipc::Args& a) {
  auto state = a.state<process_monitor::ProcessMonitorState>("state");
  co_return ipc::Answer(co_await start_process_monitor(a.app(), *state));
}

framework::Task<ipc::Outcome> stop_process_monitor_cmd(ipc::Args& a) {
  auto state = a.state<process_monitor::ProcessMonitorState>("state");
  co_return ipc::Answer(co_await stop_process_monitor(*state));
}
}  // namespace

// Each name maps to its wrapper, and all four are registered as tasks.
void register_process_commands(ipc::Dispatcher& d) {
  d.add_task("detect_installed_games", detect_installed_games_cmd);
  d.add_task("get_running_apps", get_running_apps_cmd);
  d.add_task("start_process_monitor", start_process_monitor_cmd);
  d.add_task("stop_process_monitor", stop_process_monitor_cmd);
}

}  // namespace pelnira::commands::process
