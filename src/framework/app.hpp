#pragma once
// The application handle: what every command, listener and task reaches the framework through.
#include <atomic>
#include <memory>

#include "framework/config.hpp"
#include "framework/desktop/window.hpp"
#include "framework/events.hpp"
#include "framework/main_loop.hpp"
#include "framework/paths.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/store.hpp"

namespace pelnira::framework {

struct AppOptions {
  AppPaths paths = default_paths();
  unsigned workers = 4;
  unsigned blocking_threads = 8;
  // The main loop; a plain queue when none is given.
  std::unique_ptr<MainLoop> main_loop;
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& state() { return state_; }
  EventBus& events() { return events_; }
  Runtime& runtime() { return *runtime_; }
  MainLoop& main_loop() { return *main_loop_; }
  StoreManager& stores() { return stores_; }
  const AppPaths& paths() const { return paths_; }

  // Shorthands.
  template <typename T>
  std::shared_ptr<T> try_state() const { return state_.try_get<T>(); }
  template <typename T>
  T& get_state() const { return state_.get<T>(); }
  util::Status emit(const std::string& event, const std::string& payload_json) {
    return events_.emit(event, payload_json);
  }
  util::Status emit(const std::string& event, const util::json& payload) { return events_.emit(event, payload); }
  util::Status emit(const std::string& event, const util::ordered_json& payload) {
    return events_.emit(event, payload);
  }
  void spawn(Task<void> task) { runtime_->spawn(std::move(task)); }

  // The application configuration; set once while the program is assembled, before the loop runs.
  void set_config(AppConfig config) { config_ = std::move(config); }
  const AppConfig& config() const { return config_; }

  // The windows; set while the program is assembled. The window "main" is the page's.
  void set_windows(std::unique_ptr<Windows> windows) { windows_ = std::move(windows); }
  Windows* windows() const { return windows_.get(); }
  std::shared_ptr<Window> get_window(std::string_view label) const {
    return windows_ ? windows_->window(label) : nullptr;
  }

  // Asks the main loop to end with this exit code.
  void exit(int code) {
    mark_quitting();
    main_loop_->quit(code);
  }
  // Set once a quit has been asked for (the quit sequence has begun, or the loop was told to end):
  // long work on the blocking pool (an update's download, unpacking and probe) gives up rather than
  // hold the exit, and installs nothing.
  void mark_quitting() { quitting_.store(true); }
  bool quitting() const { return quitting_.load(); }

 private:
  AppPaths paths_;
  StateRegistry state_;
  EventBus events_;
  StoreManager stores_;
  std::unique_ptr<MainLoop> main_loop_;
  std::unique_ptr<Runtime> runtime_;
  AppConfig config_;
  std::unique_ptr<Windows> windows_;
  std::atomic<bool> quitting_{false};
};

}  // namespace pelnira::framework
