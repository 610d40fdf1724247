#pragma once
// The user's desktop-notification switch and the one function every desktop notification of the
// program goes through.
#include <atomic>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace pelnira::framework {
class App;
}

namespace pelnira::services::notifications {

// Off until the stored setting is loaded at start-up.
struct NotificationState {
  std::atomic<bool> enabled{false};

  bool is_enabled() const { return enabled.load(std::memory_order_relaxed); }
  // Takes the stored "notifications" of "settings.json" when it is a boolean.
  void load(framework::App& app);
  // Sets the flag for this run, then stores it; a save that fails keeps the flag (and the
  // store's value) and answers the store's failure text: the choice will not outlive the run.
  util::Status set_enabled(framework::App& app, bool on);
};

// Shows desktop notifications. The program's is libnotify where there is a display; tests
// register their own with `app.state().manage<Notifier>(...)`.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Failures are ignored.
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// The system's notifier: libnotify when built with the desktop libraries, else one that shows
// nothing.
std::shared_ptr<Notifier> system_notifier();

// One notification with a title and a body, when notifications are on; never reports an error.
void notify(framework::App& app, const std::string& title, const std::string& body);

}  // namespace pelnira::services::notifications
