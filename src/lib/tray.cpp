/*
 * Builds the tray "main-tray" and wires what drives it: menu choices and left clicks call the
 * window and tunnel operations, and the app events for app launched, app closed and
 * "tunnel-status" become notifications, tooltip changes and new text for the "status" item. Every
 * window operation goes through main_window, which prefers a registered WindowHost over the window
 * itself. Each handler and listener holds a raw App pointer, so the App must outlive the tray and
 * its event listeners. Quitting marks the app as quitting, records telemetry, ends the tunnel,
 * waits and exits with 0.
 */
#include "lib/tray.hpp"

#include <sys/stat.h>

#include "framework/desktop/window.hpp"
#include "framework/desktop/xdg_desktop.hpp"
#include "framework/page/embedded.hpp"
#include "services/notifications.hpp"
#include "services/process_monitor.hpp"
#include "services/telemetry.hpp"
#include "services/tunnel/manager.hpp"

namespace pelnira::lib {

namespace {

using services::notifications::notify;
using services::tunnel::TunnelStatus;

// The window "main": the page's view of it when one is registered, else the window itself.
std::shared_ptr<framework::WindowHost> main_window(framework::App& app) {
  // A registered WindowHost wins over the window "main"; with neither, callers get null and do
  // nothing.
  if (auto host = app.try_state<framework::WindowHost>()) return host;
  if (auto w = app.get_window("main")) return framework::window_host_for(w);
  return nullptr;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The indicator takes an image file: the program's own icon, written where this run keeps its
// files. Should that fail, the theme's generic icon stands in; a program built without its icon
// is a build fault.
util::Result<std::string> tray_icon(framework::App& app) {
  std::string name = app.config().default_window_icon;
  // With no configured icon the file is runtime/icons/32x32.png, a path below the run's runtime
  // folder.
  if (name.empty()) name = "icons/32x32.png";
  const auto* icon = framework::embedded::find(framework::embedded::icons(), name);
  if (!icon) return util::err("this program was built without its icon " + name);
  const auto runtime = app.paths().runtime;
  (void)framework::make_folder(runtime, 0700);  // the write below says what is wrong, if anything is
  const auto file = runtime / name;
  // A failed write is not an error: the theme icon name is returned as the icon, so only an icon
  // missing from the build makes build_tray fail.
  if (!framework::xdg::write_if_changed(file, icon->data, 0600).ok()) return std::string("network-vpn");
  return file.string();
}

// Both the strict JSON parse and the payload read must succeed; on any failure the event gets no
// notification.
std::optional<services::process_monitor::AppEventPayload> read_payload(const std::string& text) {
  auto v = util::parse_strict(text);
  if (!v.ok()) return std::nullopt;
  auto p = services::process_monitor::read_app_event_payload(*v);
  if (!p.ok()) return std::nullopt;
  return *p;
}

}  // namespace

framework::Trays& trays_of(framework::App& app) {
  if (auto t = app.try_state<framework::Trays>()) return *t;
  // Registering the headless tray set means later calls, and the later set_tray_connected, find
  // this same instance through get_state.
  app.state().manage<framework::Trays>(std::make_shared<framework::HeadlessTrays>());
  return app.get_state<framework::Trays>();
}

util::Status build_tray(framework::App& app) {
  framework::TrayOptions o;
  o.id = kTrayId;
  auto icon = tray_icon(app);
  // The missing-icon error goes back unchanged, and setup_app returns it.
  if (!icon.ok()) return icon.take_error();
  o.icon = *icon;
  o.tooltip = kTooltipDisconnected;
  o.menu_on_left_click = false;
  // The ids "show", "disconnect" and "quit" are those on_menu_event dispatches on; "status" is the
  // item on_tunnel_status rewrites.
  o.menu = {{"status", "Status: Disconnected", false}, {},
            {"disconnect", "Disconnect", true},     {"show", "Show Pelnira", true},
            {},                                     {"quit", "Quit", true}};
  framework::App* a = &app;
  o.on_menu = [a](const std::string& id) { on_menu_event(*a, id); };
  o.on_icon = [a](const framework::TrayEvent& e) { on_tray_icon_event(*a, e); };
  o.on_hosted = [a](bool hosted) { on_tray_hosted(*a, hosted); };
  auto tray = trays_of(app).create(std::move(o));
  if (!tray.ok()) return tray.take_error();
  // The listeners are registered only once the tray exists; if create fails, none are.
  listen_app_launched(app);
  listen_app_closed(app);
  // The status listener keeps its own shared reference, so the tray stays alive as long as that
  // listener does.
  listen_tunnel_status(app, *tray);
  return {};
}

void show_main_window(framework::App& app) {
  auto w = main_window(app);
  if (!w) return;
  // Show, then unminimize, then focus, so a window that was hidden while minimised comes back
  // restored and in front.
  w->show();
  w->unminimize();
  w->set_focus();
}

void toggle_main_window(framework::App& app) {
  auto w = main_window(app);
  if (!w) return;
  if (w->is_visible())
    w->hide();
  else
    show_main_window(app);
}

void set_tray_connected(framework::App& app, bool connected) {
  auto tray = trays_of(app).tray(kTrayId);
  // Without a tray of this id nothing happens; a failed tooltip change is ignored.
  if (!tray) return;
  (void)tray->set_tooltip(connected ? kTooltipConnected : kTooltipDisconnected);
}

void on_tray_hosted(framework::App& app, bool hosted) {
  // Only losing the host acts, and only on a window that is not visible; a host coming back
  // changes nothing.
  if (hosted) return;
  auto w = main_window(app);
  if (!w || w->is_visible()) return;
  // Minimised before it is shown, so that it maps to the task bar rather than over the desktop.
  w->minimize();
  w->show();
}

void on_menu_event(framework::App& app, const std::string& item_id) {
  if (item_id == "show")
    show_main_window(app);
  else if (item_id == "disconnect")
    app.spawn(tray_disconnect(&app));
  else if (item_id == "quit")
    app.spawn(quit_app(&app));
}

void on_tray_icon_event(framework::App& app, const framework::TrayEvent& e) {
  // Only the release of a left click toggles; presses, other buttons and other event kinds are
  // ignored.
  if (e.kind == framework::TrayEventKind::Click && e.button == framework::MouseButton::Left &&
      e.state == framework::ButtonState::Up)
    toggle_main_window(app);
}

void listen_app_launched(framework::App& app) {
  framework::App* a = &app;
  app.events().listen(services::process_monitor::kAppLaunched,
                      [a](const std::string& payload) { a->spawn(notify_app_detected(a, payload)); });
}

void listen_app_closed(framework::App& app) {
  framework::App* a = &app;
  app.events().listen(services::process_monitor::kAppClosed,
                      [a](const std::string& payload) { a->spawn(notify_app_closed(a, payload)); });
}

void listen_tunnel_status(framework::App& app, std::shared_ptr<framework::Tray> status_item_owner) {
  framework::App* a = &app;
  app.events().listen("tunnel-status", [a, tray = std::move(status_item_owner)](const std::string& payload) {
    on_tunnel_status(*a, *tray, payload);
  });
}

void on_tunnel_status(framework::App& app, framework::Tray& tray, const std::string& payload) {
  // "disconnected" contains "connected", so it is excluded. A payload with "disconnected" is not
  // connected; "connecting" does not contain "connected" and falls to the next case. A payload
  // with only "error" reads "Status: Error" and sends no notification.
  bool connected = contains(payload, "connected") && !contains(payload, "disconnected");
  set_tray_connected(app, connected);
  const char* item = connected                         ? "Status: Connected"
                     : contains(payload, "connecting") ? "Status: Connecting..."
                     : contains(payload, "error")      ? "Status: Error"
                                                       : "Status: Disconnected";
  (void)tray.set_item_text("status", item);
  // Each connected event notifies again, including repeats; connecting and error events only
  // change the text.
  if (connected)
    notify(app, "Pelnira Connected", "Tunnel is active \u2014 your route is optimized");
  else if (contains(payload, "disconnected"))
    notify(app, "Pelnira Disconnected", "Tunnel has been disconnected");
}

framework::Task<void> notify_app_detected(framework::App* app, std::string payload) {
  auto p = read_payload(payload);
  if (p) notify(*app, p->name + " Detected", "Open Pelnira to enable your optimized route");
  co_return;
}

framework::Task<void> notify_app_closed(framework::App* app, std::string payload) {
  auto p = read_payload(payload);
  if (p) notify(*app, p->name + " Closed", p->name + " has stopped");
  co_return;
}

framework::Task<void> tray_disconnect(framework::App* app) {
  // Only a tunnel in the Connected or Connecting state is disconnected; in any other state the
  // tray choice does nothing.
  auto engine = app->get_state<services::tunnel::TunnelManager>().engine();
  TunnelStatus s = co_await engine->status();
  if (s == TunnelStatus::Connected || s == TunnelStatus::Connecting) (void)co_await engine->disconnect(*app);
}

framework::Task<void> quit_app(framework::App* app, std::chrono::nanoseconds delay) {
  app->mark_quitting();  // an update under way stops now, not after the wait
  auto& telemetry = app->get_state<services::telemetry::TelemetryState>();
  telemetry.record("app_stop", util::json::object());
  (void)app->emit("app-quitting", std::string("null"));
  auto engine = app->get_state<services::tunnel::TunnelManager>().engine();
  TunnelStatus s = co_await engine->status();
  // Both branches disconnect; only a connected tunnel also records the "app_exit" disconnect in
  // telemetry.
  if (s == TunnelStatus::Connected) {
    telemetry.record_disconnected("app_exit");
    (void)co_await engine->disconnect(*app);
  } else {
    // A connect under way is not left to finish after the exit, with its adapter, session and
    // filters still up: the engine's disconnect waits for it to end and then tears down what it
    // built (on an idle engine it does nothing).
    (void)co_await engine->disconnect(*app);
  }
  // With the default kQuitDelay this waits 1.5 s. exit(0) follows whatever the disconnect
  // returned.
  co_await framework::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  app->exit(0);
}

}  // namespace pelnira::lib
