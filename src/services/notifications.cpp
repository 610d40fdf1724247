/*
 * Decides whether a desktop notification is shown and through which notifier. notify does nothing
 * unless NotificationState is registered and on. It then prefers a Notifier registered in the app
 * state and falls back to one process-wide system notifier.
 */
#include "services/notifications.hpp"

#include "framework/app.hpp"
#include "framework/desktop/gui_module.hpp"

namespace pelnira::services::notifications {

namespace {
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kKey = "notifications";

class SilentNotifier final : public Notifier {
 public:
  void show(const std::string&, const std::string&) override {}
};
}  // namespace

std::shared_ptr<Notifier> system_notifier() {
  // Built once on the first call, using the language's thread-safe static initialisation;
  // whichever notifier is chosen then serves the rest of the run.
  static std::shared_ptr<Notifier> n = [] () -> std::shared_ptr<Notifier> {
    if (const auto* desktop = framework::gui::facilities()) return desktop->make_notifier();
    return std::make_shared<SilentNotifier>();
  }();
  return n;
}

void NotificationState::load(framework::App& app) {
  auto store = app.stores().open(kSettingsFile);
  // A missing file, a missing key or a non-boolean value leaves the flag as it was.
  if (!store) return;
  auto v = store->get(kKey);
  if (v && v->is_boolean()) enabled.store(v->get<bool>(), std::memory_order_relaxed);
}

util::Status NotificationState::set_enabled(framework::App& app, bool on) {
  // The flag first: notifications follow the choice for this run, whatever becomes of the file.
  enabled.store(on, std::memory_order_relaxed);
  auto store = app.stores().open(kSettingsFile);
  if (!store) return util::err("settings.json could not be opened");
  return store->save_value(kKey, util::json(on));
}

void notify(framework::App& app, const std::string& title, const std::string& body) {
  auto state = app.try_state<NotificationState>();
  if (!state || !state->is_enabled()) return;
  auto notifier = app.try_state<Notifier>();
  if (!notifier) notifier = system_notifier();
  notifier->show(title, body);
}

}  // namespace pelnira::services::notifications
