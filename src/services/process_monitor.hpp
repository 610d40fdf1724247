#pragma once
// Watches the process list for the user's games starting and stopping. One loop scans every few
// seconds while the monitor runs and tells the page and the shell by events: "app-launched" and
// "app-closed" for each change, then "running-apps" with the whole list.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "framework/async_mutex.hpp"
#include "framework/runtime.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework {
class App;
}

namespace pelnira::services::process_monitor {

struct RunFlag {
  bool running = false;
  // Raised by every start that spawns a loop; a loop of an older generation ends at its next
  // tick, so a stop followed quickly by a start never leaves two loops.
  uint64_t generation = 0;
};

using RunningPart = framework::AsyncGuarded<RunFlag>;
using LastSeenPart = framework::AsyncGuarded<std::set<std::string>>;

class ProcessMonitorState {
 public:
  ProcessMonitorState();

  // Each part behind its own async mutex, shared with the running loop.
  std::shared_ptr<RunningPart> running;
  std::shared_ptr<LastSeenPart> last_seen;
  // Time between two scans, on `clock`; tests shorten it or move the clock themselves.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(3);
  std::shared_ptr<util::Clock> clock = util::system_clock();
  // Loops alive right now.
  std::shared_ptr<std::atomic<int>> loops;
};

// The payload of "app-launched" and "app-closed".
struct AppEventPayload {
  std::string id;
  std::string name;
};
util::ordered_json to_record(const AppEventPayload& p);
util::Result<AppEventPayload> read_app_event_payload(const util::json& v);

inline constexpr const char* kAppLaunched = "app-launched";
inline constexpr const char* kAppClosed = "app-closed";
inline constexpr const char* kRunningApps = "running-apps";

// Sets the flag and spawns a loop unless one runs already.
framework::Task<void> start(framework::App& app, ProcessMonitorState& state);
// Clears the flag; the loop ends at its next tick.
framework::Task<void> stop(ProcessMonitorState& state);
// The loop itself; the first tick runs at once.
framework::Task<void> monitor_loop(framework::App* app, std::shared_ptr<RunningPart> running,
                                   std::shared_ptr<LastSeenPart> last_seen, uint64_t generation,
                                   std::shared_ptr<util::Clock> clock, std::chrono::steady_clock::duration interval,
                                   std::shared_ptr<std::atomic<int>> loops);

}  // namespace pelnira::services::process_monitor
