// The setup step on a headless run with a stand-in registry.
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "framework/desktop/window.hpp"
#include "framework/log.hpp"
#include "lib/config.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "platform/sim/registry.hpp"
#include "services/notifications.hpp"
#include "services/telemetry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

// Runs setup_app on a headless app with a simulated registry. It checks that setup registers the
// deep-link scheme, reads the stored notification switch and builds a tray that follows
// tunnel-status events. It also checks that a disconnect ends the telemetry connection, that
// closing the main window hides it and that the show menu item brings it back.
TEST(Setup, RegistersSchemeLoadsFlagBuildsTrayAndCloseHides) {
  test::TempDir dir;
  ::setenv("PELNIRA_API_URL", "http://127.0.0.1:1", 1);  // the refresh fails at once
  framework::App app({.paths = framework::paths_under(dir.path()), .workers = 2, .blocking_threads = 2, .main_loop = nullptr});
  app.state().manage<platform::Registry>(
      std::make_shared<platform::sim::SimRegistry>(std::make_shared<platform::sim::MachineState>(dir.path() / "sim")));
  ::setenv("PELNIRA_SIM_ROOT", (dir.path() / "sim").c_str(), 1);
  // register_state reads PELNIRA_SIM_ROOT, so the variable is set only around this call.
  lib::register_state(app);
  ::unsetenv("PELNIRA_SIM_ROOT");
  // The switch is saved before setup_app, so setup has a stored true to load.
  auto store = app.stores().open("settings.json");
  store->set("notifications", true);
  ASSERT_TRUE(store->save().ok());
  auto config = lib::config::build();
  ASSERT_TRUE(config.ok()) << config.error();
  app.set_config(*config);
  app.set_windows(framework::make_headless_windows(app.paths()));
  framework::WindowConfig wc;
  wc.label = "main";
  ASSERT_TRUE(app.windows()->create(wc, "http://127.0.0.1:1/#token=abc").ok());

  {
    framework::log::Capture cap;
    ASSERT_TRUE(lib::setup_app(app).ok());
    EXPECT_TRUE(cap.contains("[lib] deep-link scheme missing or stale, registering"));
  }
  EXPECT_TRUE(app.get_state<services::notifications::NotificationState>().is_enabled());
  auto tray = std::dynamic_pointer_cast<framework::HeadlessTray>(lib::trays_of(app).tray("main-tray"));
  ASSERT_TRUE(tray);
  ASSERT_TRUE(app.emit("tunnel-status", std::string("\"connecting\"")).ok());
  // The tunnel-status payload is JSON text, and "connecting" becomes the first menu item's status
  // line.
  EXPECT_EQ(tray->menu().at(0).text, "Status: Connecting...");
  // A tunnel that goes down, whatever took it down, ends the connection the beats report.
  auto& connection = app.get_state<services::telemetry::TelemetryState>();
  connection.begin_connect("srv-1");
  ASSERT_TRUE(app.emit("tunnel-status", std::string("\"connected\"")).ok());
  EXPECT_TRUE(connection.beat_snapshot().connected);
  ASSERT_TRUE(app.emit("tunnel-status", std::string("\"disconnected\"")).ok());
  EXPECT_FALSE(connection.beat_snapshot().connected);
  // Disconnecting also clears the server id that begin_connect set.
  EXPECT_EQ(connection.beat_snapshot().server_id, std::nullopt);

  auto main = app.get_window("main");
  // A close request hides the window instead of destroying it, so the same handle can be shown
  // again.
  main->request_close();
  EXPECT_FALSE(main->is_visible());
  main->request_close();  // already hidden: nothing more
  EXPECT_FALSE(main->is_visible());
  lib::on_menu_event(app, "show");
  EXPECT_TRUE(main->is_visible());

  // The path MTU probe ran in the background, towards this machine as the test binary sets it.
  auto& telemetry = app.get_state<services::telemetry::TelemetryState>();
  // Looks at the first queued path_mtu event only and checks that its target is the loopback host.
  auto probed = [&] {
    for (const auto& e : telemetry.queued())
      if (e.type == "path_mtu") return e.payload.value("target", "") == "127.0.0.1";
    return false;
  };
  // The probe runs in the background, so test::eventually polls until it appears.
  EXPECT_TRUE(test::eventually(probed));
  // The runtime is shut down while the app and its state still exist.
  app.runtime().shutdown();
  ::unsetenv("PELNIRA_API_URL");
}

}  // namespace
}  // namespace pelnira
