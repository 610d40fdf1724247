/*
 * Runs the scan loop behind start and stop and turns each difference between two scans into
 * events. start and the loop share the RunFlag and the last-seen set through shared pointers, so
 * the loop keeps both alive by itself. A generation number ties each loop to the start that
 * spawned it. The loop takes last_seen before running, while start and stop take only running.
 */
#include "services/process_monitor.hpp"

#include <vector>

#include "framework/app.hpp"
#include "services/app_registry.hpp"

namespace pelnira::services::process_monitor {

ProcessMonitorState::ProcessMonitorState()
    : running(std::make_shared<RunningPart>()),
      last_seen(std::make_shared<LastSeenPart>()),
      loops(std::make_shared<std::atomic<int>>(0)) {}

util::ordered_json to_record(const AppEventPayload& p) {
  util::ordered_json out = util::ordered_json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  return out;
}

util::Result<AppEventPayload> read_app_event_payload(const util::json& v) {
  util::RecordReader r(v, "AppEventPayload", true);
  AppEventPayload p;
  p.id = r.str("id");
  p.name = r.str("name");
  if (auto st = r.finish(); !st) return st.take_error();
  return p;
}

framework::Task<void> start(framework::App& app, ProcessMonitorState& state) {
  auto guard = co_await state.running->mutex.lock();
  if (state.running->value.running) co_return;
  state.running->value.running = true;
  // Only a start that finds the flag down raises the generation; for example, stop then start
  // moves it from 1 to 2, and loop 1 ends at its next check.
  uint64_t generation = ++state.running->value.generation;
  guard.unlock();
  app.spawn(monitor_loop(&app, state.running, state.last_seen, generation, state.clock, state.interval, state.loops));
}

framework::Task<void> stop(ProcessMonitorState& state) {
  auto guard = co_await state.running->mutex.lock();
  // Only the flag changes and the generation stays, so any later start still outranks this loop.
  state.running->value.running = false;
}

namespace {
// Counts the loop in `loops` from creation until the coroutine frame is destroyed, whichever
// co_return ends it.
struct LoopCount {
  std::shared_ptr<std::atomic<int>> n;
  explicit LoopCount(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { n->fetch_add(1); }
  ~LoopCount() { n->fetch_sub(1); }
};

// Falls back to the id itself when no registered row carries it.
std::string name_of(const std::vector<app_registry::UserAppRow>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (r.id == id) return r.name;
  return id;
}
}  // namespace

framework::Task<void> monitor_loop(framework::App* app, std::shared_ptr<RunningPart> running,
                                   std::shared_ptr<LastSeenPart> last_seen, uint64_t generation,
                                   std::shared_ptr<util::Clock> clock, std::chrono::steady_clock::duration interval,
                                   std::shared_ptr<std::atomic<int>> loops) {
  LoopCount alive(std::move(loops));
  auto pause = clock->make_timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      auto g = co_await running->mutex.lock();
      if (!running->value.running || running->value.generation != generation) co_return;
    }
    // The scan runs with no lock held, so start and stop are not kept waiting by it.
    auto ids = app_registry::running_app_ids(*app);
    std::set<std::string> current(ids.begin(), ids.end());
    {
      auto seen = co_await last_seen->mutex.lock();
      {
        // A newer loop took over while this one scanned: leave the comparison to it.
        auto g = co_await running->mutex.lock();
        if (running->value.generation != generation) co_return;
      }
      // For example, last seen {a, b} and now {b, c} give app-launched for c, app-closed for a,
      // then running-apps [b, c] in set order.
      if (current != last_seen->value) {
        auto rows = app->get_state<app_registry::AppRegistryState>().user_app_rows();
        for (const auto& id : current)
          if (!last_seen->value.contains(id)) (void)app->emit(kAppLaunched, to_record(AppEventPayload{id, name_of(rows, id)}));
        for (const auto& id : last_seen->value)
          if (!current.contains(id)) (void)app->emit(kAppClosed, to_record(AppEventPayload{id, name_of(rows, id)}));
        util::json list = util::json::array();
        for (const auto& id : current) list.push_back(id);
        (void)app->emit(kRunningApps, list);
        last_seen->value = std::move(current);
      }
    }
    pause->expires_after(interval);
    co_await pause->async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace pelnira::services::process_monitor
