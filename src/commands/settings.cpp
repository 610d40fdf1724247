/*
 * Serves the settings page: the notification switch, the stored theme and locale, start with the
 * system, tunnel engine availability and the crash-report user. The reads that open the settings
 * store or check the driver service run on the blocking pool through read_settings and
 * read_engine_info, and the to_json overloads here shape their replies. The remaining handlers run
 * inline; they call the state object and return either an empty answer or that object's error.
 */
#include "commands/settings.hpp"

#include "framework/crash/crash_report.hpp"
#include "platform/registry_state.hpp"
#include "services/notifications.hpp"
#include "services/tunnel/manager.hpp"
#include "services/tunnel/wfp_callout/driver_service.hpp"

namespace pelnira::commands::settings {

namespace ipc = framework::ipc;
using services::notifications::NotificationState;

namespace {

// Only a string value counts. A missing key, or a value of any other JSON type, gives nullopt,
// which to_json writes as null.
std::optional<std::string> string_member(const framework::Store& store, const std::string& key) {
  auto v = store.get(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

framework::Task<ipc::Outcome> get_settings(ipc::Args& a) {
  auto state = a.state<NotificationState>("notifState");
  framework::App& app = a.app();
  // The notification flag is read before the job is handed off. The job's captures by reference
  // stay valid because the coroutine waits for it.
  auto info = co_await app.runtime().run_blocking([&] { return read_settings(app, state->is_enabled()); });
  co_return ipc::Answer(to_json(info));
}

ipc::Outcome set_notifications(ipc::Args& a) {
  bool enabled = a.boolean("enabled");
  auto state = a.state<NotificationState>("state");
  // A failed switch passes the state's own error text back to the page.
  if (auto s = state->set_enabled(a.app(), enabled); !s.ok()) return s.take_error();
  return ipc::Answer();
}

// Replies with a JSON boolean, or with the autostart backend's error.
ipc::Outcome get_autostart(ipc::Args& a) {
  auto on = framework::autostart_of(a.app())->is_enabled();
  if (!on.ok()) return on.take_error();
  return ipc::Answer(util::json(*on));
}

ipc::Outcome set_autostart(ipc::Args& a) {
  bool enabled = a.boolean("enabled");
  auto autostart = framework::autostart_of(a.app());
  // The flag picks enable or disable, and both results are handled the same way.
  auto s = enabled ? autostart->enable() : autostart->disable();
  if (!s.ok()) return s.take_error();
  return ipc::Answer();
}

framework::Task<ipc::Outcome> get_engine_info(ipc::Args& a) {
  auto mgr = a.state<services::tunnel::TunnelManager>("tunnelMgr");
  framework::App& app = a.app();
  // The engine name is read on this thread; only the driver check runs on the blocking pool.
  std::string name = mgr->engine_name();
  auto info = co_await app.runtime().run_blocking([&] { return read_engine_info(app, name); });
  co_return ipc::Answer(to_json(info));
}

ipc::Outcome set_sentry_user(ipc::Args& a) {
  std::string id = a.text("userId");
  std::optional<std::string> email = a.opt_text("email");
  // Without a crash-report client in the app's state the user is dropped, and the command still
  // succeeds.
  if (auto client = a.app().try_state<framework::crash_report::Client>()) client->set_user(std::move(id), std::move(email));
  return ipc::Answer();
}

}  // namespace

// Keys come out in this fixed order, and a missing theme or locale is written as null.
util::ordered_json to_json(const SettingsInfo& s) {
  util::ordered_json j;
  j["notifications"] = s.notifications;
  j["theme"] = util::text_or_null(s.theme);
  j["locale"] = util::text_or_null(s.locale);
  return j;
}

util::ordered_json to_json(const EngineInfo& e) {
  util::ordered_json j;
  j["active"] = e.active;
  j["available"] = e.available;
  j["reason"] = util::text_or_null(e.reason);
  return j;
}

SettingsInfo read_settings(framework::App& app, bool notifications) {
  SettingsInfo info;
  info.notifications = notifications;
  // If the store does not open, theme and locale stay empty and only the notification flag carries
  // a value.
  if (auto store = app.stores().open("settings.json")) {
    info.theme = string_member(*store, "theme");
    info.locale = string_member(*store, "locale");
  }
  return info;
}

EngineInfo read_engine_info(framework::App& app, const std::string& engine_name) {
  auto env = services::tunnel::wfp_callout::default_driver_env();
  env.registry = platform::registry_of(app.state());
  EngineInfo info;
  // Availability is whether the driver service is installed, checked through the app's registry
  // access. active is the given engine name whether or not the driver is there.
  info.available = services::tunnel::wfp_callout::driver_service_installed(env);
  info.active = engine_name;
  // The reason is set only when the driver is unavailable; otherwise to_json writes null for it.
  if (!info.available) info.reason = std::string(kDriverMissing);
  return info;
}

// Coroutine handlers are added as tasks, and handlers that return at once are added as inline
// handlers.
void register_settings_commands(ipc::Dispatcher& d) {
  d.add_task("get_settings", get_settings);
  d.add_inline("set_notifications", set_notifications);
  d.add_inline("get_autostart", get_autostart);
  d.add_inline("set_autostart", set_autostart);
  d.add_task("get_engine_info", get_engine_info);
  d.add_inline("set_sentry_user", set_sentry_user);
}

}  // namespace pelnira::commands::settings
