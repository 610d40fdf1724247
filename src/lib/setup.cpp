#include "lib/setup.hpp"

#include <boost/asio/post.hpp>

#include "commands/tunnel.hpp"
#include "framework/desktop/autostart.hpp"
#include "framework/desktop/gui_module.hpp"
#include "framework/desktop/tray.hpp"
#include "framework/log.hpp"
#include "framework/page/embedded.hpp"
#include "framework/state.hpp"
#include "lib/deep_link.hpp"
#include "lib/run.hpp"
#include "lib/tray.hpp"
#include "platform/registry_state.hpp"
#include "services/app_registry.hpp"
#include "services/apps_sync.hpp"
#include "services/auth_session.hpp"
#include "services/mtu_probe.hpp"
#include "services/notifications.hpp"
#include "services/process_monitor.hpp"
#include "services/tunnel/wfp_callout/driver_service.hpp"

namespace pelnira::lib {

namespace {
namespace log = framework::log;
}  // namespace

framework::Task<void> emit_startup_auth_state(framework::App* app) {
  util::json state = co_await services::auth_session::auth_state(*app);
  auto s = app->emit("auth://state", state);
  if (!s.ok()) log::error(kLogTarget, "[auth] emitting startup auth state failed: {}", s.error());
}

framework::Task<void> start_process_monitor_on_launch(framework::App* app) {
  auto& state = app->get_state<services::process_monitor::ProcessMonitorState>();
  co_await services::process_monitor::start(*app, state);
}

bool on_main_window_close_requested(framework::App& app, framework::Window& window) {
  auto trays = app.try_state<framework::Trays>();
  auto tray = trays ? trays->tray(kTrayId) : nullptr;
  // Failures of either are ignored, as those of every window operation.
  if (tray && !tray->hosted())
    (void)window.minimize();
  else
    (void)window.hide();
  return true;
}

util::Status setup_app(framework::App& app) {
  // 1. The first auth state for the page.
  app.spawn(emit_startup_auth_state(&app));

  // 2. The deep-link scheme, for this executable: in the registry, and as the desktop's handler.
  auto registry = platform::registry_of(app.state());
  const auto& identity = app.config().identity;
  const framework::xdg::SchemeHandler desktop{app.paths().data_home, app.paths().config_home, identity.identifier,
                                              identity.product_name, identity.description, framework::embedded::icons()};
  ensure_deep_link_registered(*registry, app.config().deep_link.desktop_schemes, framework::current_executable, &desktop);

  // 3. The driver service, in the background.
  auto env = services::tunnel::wfp_callout::default_driver_env();
  env.registry = registry;
  boost::asio::post(app.runtime().blocking_pool(), [env] { services::tunnel::wfp_callout::bootstrap_driver_service(env); });

  // 4, 5. Stored settings and app lists, before anything that notifies or refreshes them.
  app.get_state<services::notifications::NotificationState>().load(app);
  auto& apps = app.get_state<services::app_registry::AppRegistryState>();
  apps.load_catalog(app);
  apps.load_user_state(app);

  // 6. One catalogue refresh.
  app.spawn(services::apps_sync::sync_catalog(app));

  // 7. The path MTU probe, once per launch. It holds one pool thread while it waits on echoes and
  // its pause; the pool's other threads stay free for the connect sequence and game detection.
  boost::asio::post(app.runtime().blocking_pool(), [&app] { services::mtu_probe::run_once(app); });

  // 8, 9. The tray and its three listeners; the indicator where there is a window to return to.
  if (!app.try_state<framework::Trays>() && app.windows() && !app.windows()->headless())
    if (const auto* desktop = framework::gui::facilities())
      app.state().manage<framework::Trays>(std::shared_ptr<framework::Trays>(desktop->make_trays()));
  if (auto s = build_tray(app); !s.ok()) return s;
  commands::tunnel::listen_tunnel_down(app);

  // 10. The process monitor.
  app.spawn(start_process_monitor_on_launch(&app));

  // 11. Closing the main window hides it (to the tray, where there is one to come back by).
  auto main = app.get_window("main");
  if (!main) framework::fatal("the main window does not exist at setup");
  framework::App* a = &app;
  main->on_close_requested([a](framework::Window& w) { return on_main_window_close_requested(*a, w); });
  return {};
}

}  // namespace pelnira::lib
