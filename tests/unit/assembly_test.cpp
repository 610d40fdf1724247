/*
 * Tests how the app is assembled and the fixed inputs it starts from. It checks that
 * register_state installs nine state objects with their starting contents. It checks that the
 * embedded configuration decodes to the expected window, deep-link, updater and capability values,
 * and that it is built on a thread with an 8 MiB stack. For the crash-report client it checks that
 * the address is parsed, that the client stays off without a usable address, and that a fatal
 * report is delivered before the process ends. Finally it checks that the headless window host
 * writes the page address to a user-only file and hides the main window on close.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "dev-service/dev_service.hpp"
#include "framework/app.hpp"
#include "framework/crash/crash_report.hpp"
#include "framework/desktop/window.hpp"
#include "lib/config.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "services/app_registry.hpp"
#include "services/notifications.hpp"
#include "services/telemetry.hpp"
#include "services/tunnel/manager.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using pelnira::test::TempDir;

// PELNIRA_SIM_ROOT is set only around register_state, so the simulated platform state roots itself
// under the temp dir while being registered, and no later test sees the variable.
TEST(Assembly, NineStateObjectsWithTheirStartContents) {
  TempDir dir;
  ::setenv("PELNIRA_SIM_ROOT", (dir.path() / "sim").c_str(), 1);
  framework::App app({.paths = framework::paths_under(dir.path()), .workers = 1, .blocking_threads = 1, .main_loop = {}});
  lib::register_state(app);
  ::unsetenv("PELNIRA_SIM_ROOT");
  // This counts every managed state object, so adding or removing one in register_state changes
  // this number.
  EXPECT_EQ(app.state().size(), 9u);
  auto& tm = app.get_state<services::tunnel::TunnelManager>();
  EXPECT_EQ(tm.engine_name(), "wfp_callout");
  EXPECT_EQ(tm.server_id(), std::nullopt);
  // The user-app list starts with the single entry {cs2, true}.
  EXPECT_EQ(app.get_state<services::app_registry::AppRegistryState>().user_apps(),
            (std::vector<services::app_registry::UserApp>{{"cs2", true}}));
  EXPECT_FALSE(app.get_state<services::notifications::NotificationState>().enabled.load());
  // Start-up queues at least one telemetry event, and the first one is app_start with an empty
  // object as payload.
  auto queued = app.get_state<services::telemetry::TelemetryState>().queued();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front().type, "app_start");
  EXPECT_EQ(queued.front().payload, util::json::object());
  EXPECT_EQ(lib::release_name(), "pelnira-app@0.23.0");

  // The settings file's values are judged one by one: a member given twice is left to its reader.
  std::filesystem::create_directories(app.paths().local_data);
  { std::ofstream(app.paths().local_data / "settings.json") << R"({"userApps":1,"userApps":2,"theme":"hud"})"; }
  // The file is written before the store is opened, so the store reads this content. The
  // duplicated userApps member reads as a repeated-member mark instead of 1 or 2, while theme
  // reads normally. If userApps were absent, value_or(nullptr) would yield null, which is not a
  // mark.
  auto settings = app.stores().open("settings.json");
  EXPECT_EQ(settings->get("theme"), util::json("hud"));
  EXPECT_TRUE(util::is_repeated_member_mark(settings->get_as_read("userApps").value_or(nullptr)));
}

// build takes the updater endpoint and a second string. The endpoint template is kept as given,
// placeholders included.
TEST(Config, EmbeddedValuesAndCapability) {
  const std::string endpoint =
      "https://download.example.com/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}";
  auto c = lib::config::build(endpoint, "");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->identity.identifier, "com.pelnira.app");
  EXPECT_EQ(c->identity.package_name, "pelnira-app");
  const auto* w = c->window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(450, 700));
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->resizable);
  EXPECT_FALSE(w->decorations);
  EXPECT_EQ(c->deep_link.desktop_schemes, std::vector<std::string>{"pelnira"});
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_EQ(c->updater.endpoints[0], endpoint);

  // allows is keyed by window label, plugin and command: only the main label holds the capability,
  // and only the listed commands pass, so set_size and anything for the label other fail.
  EXPECT_TRUE(c->allows("main", "window", "start_dragging"));
  EXPECT_TRUE(c->allows("main", "store", "save"));
  EXPECT_FALSE(c->allows("main", "window", "set_size"));
  EXPECT_FALSE(c->allows("other", "window", "minimize"));
  EXPECT_FALSE(c->allows("main", "process", "kill"));
  const auto* opener = c->capabilities[0].find("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(opener->scope.url_schemes, (std::vector<std::string>{"mailto", "tel", "http", "https"}));
  EXPECT_TRUE(c->capabilities[0].find("shell")->scope.programs.empty());
  // The opener scope allows four URL schemes, the shell scope lists no programs and the fs scope
  // grants five folders.
  EXPECT_EQ(c->capabilities[0].find("fs")->scope.folders.size(), 5u);

  // A plain-http endpoint is refused, and so is a second argument that does not decode.
  EXPECT_FALSE(lib::config::build("http://download.example.com", "").ok());
  EXPECT_FALSE(lib::config::build("", "not base64!").ok());
}

// 8'388'608 bytes is 8 × 1024 × 1024. pthread_getattr_np reads the size of the stack the callback
// actually runs on, not a requested value.
TEST(Config, BuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  lib::config::run_on_config_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(stack, 8'388'608u);
  // build_on_thread returns the configuration itself rather than a result that could fail.
  auto c = lib::config::build_on_thread();
  EXPECT_EQ(c.identity.product_name, "Pelnira");
}

TEST(CrashReport, AddressMonitorArgumentAndDisabledClient) {
  auto d = framework::crash_report::parse_dsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/1234567890123456");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->envelope_url(), "https://o1.ingest.example.io/api/1234567890123456/envelope/");
  EXPECT_FALSE(framework::crash_report::parse_dsn("not an address").ok());

  using framework::crash_report::monitor_channel;
  // monitor_channel returns the value of a --crash-reporter-server= argument and nullopt for
  // anything else, a deep-link argument included.
  EXPECT_EQ(monitor_channel({"/p", "--crash-reporter-server=fd:3"}), "fd:3");
  EXPECT_EQ(monitor_channel({"/p"}), std::nullopt);
  EXPECT_EQ(monitor_channel({"/p", "pelnira://x"}), std::nullopt);

  // Without a service address, or with one that is none (here naming a live stand-in), the
  // client is off: nothing is queued or sent, and closing does not wait out its time-out.
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  // The two addresses are an empty one and one with no key before the host. After the loop, an
  // empty request log shows nothing was sent even though the second address reaches a live
  // service. Closing in less than shutdown_timeout shows close did not wait.
  for (const std::string& dsn : {std::string(), fmt::format("http://127.0.0.1:{}/7", svc.port())}) {
    SCOPED_TRACE("service address '" + dsn + "'");
    auto client = framework::crash_report::Client::start({.dsn = dsn, .release = "pelnira-app@0.23.0"});
    EXPECT_FALSE(client->enabled());
    client->capture_message("error", "x");
    EXPECT_TRUE(client->capture_envelope("{}\n{\"type\":\"event\"}\n{}\n").ok());
    EXPECT_EQ(client->queued(), 0u);
    const auto closing = std::chrono::steady_clock::now();
    client->close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, client->options().shutdown_timeout);
  }
  EXPECT_TRUE(svc.requests().empty());
}

// A fatal error is reported with its text through the crash-report client, and the report has
// reached the service by the time the process has ended; the run's session ends "crashed".
TEST(CrashReport, AFatalErrorIsReportedBeforeTheProgramEnds) {
  // This address carries a key and points at the local service's project 7, so the child's
  // envelopes arrive at this process's service.
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  const std::string dsn = fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", svc.port());
  // The threadsafe style would rerun the test body in a fresh process, which would start a second
  // service on another port. The fast style forks from here, so the child reports to the parent's
  // service.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child reports to this process's service
  // The child must exit with code 101, and its stderr must match the fatal message.
  EXPECT_EXIT(
      {
        auto client = framework::crash_report::Client::start({.dsn = dsn, .release = "pelnira-app@0.23.0"});
        framework::crash_report::report_fatal_errors(client);
        client->add_breadcrumb({{"category", "navigation"}, {"message", "/apps"}});
        framework::fatal("Failed to setup app: the window could not be created");
      },
      testing::ExitedWithCode(101), "fatal: Failed to setup app: the window could not be created");
  // Already there: the process waited for its delivery.
  std::vector<util::json> items;
  // Each envelope body is read as three parts: a header line, an item header on the second line,
  // and everything after the second newline as that item's payload, which goes into the item
  // member.
  for (const auto& r : svc.requests("POST", "/7/envelope/")) {
    const auto first = r.body.find('\n');
    const auto second = r.body.find('\n', first + 1);
    items.push_back(util::json::parse(r.body.substr(first + 1, second - first - 1)));
    items.back()["item"] = util::json::parse(r.body.substr(second + 1));
  }
  // There are three envelopes in order: the session opened ok, the fatal event with its release
  // and breadcrumb, and the same session, matched by sid, closed as crashed.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "session");
  EXPECT_EQ(items[0]["item"]["status"], "ok");
  EXPECT_EQ(items[1]["type"], "event");
  EXPECT_EQ(items[1]["item"]["level"], "fatal");
  EXPECT_EQ(items[1]["item"]["message"]["formatted"], "Failed to setup app: the window could not be created");
  EXPECT_EQ(items[1]["item"]["release"], "pelnira-app@0.23.0");
  EXPECT_EQ(items[1]["item"]["breadcrumbs"]["values"][0]["message"], "/apps");
  EXPECT_EQ(items[2]["type"], "session");
  EXPECT_EQ(items[2]["item"]["status"], "crashed");
  EXPECT_EQ(items[2]["item"]["sid"], items[0]["item"]["sid"]);
}

// The page address holds a token fragment, so the file that receives it must be readable by the
// user only (0600) inside a runtime dir closed to others (0700).
TEST(WindowHost, HeadlessWritesThePageAddressForTheUserOnlyAndCloseHides) {
  TempDir dir;
  auto paths = framework::paths_under(dir.path());
  auto host = framework::make_headless_windows(paths);
  framework::WindowConfig wc;
  wc.label = "main";
  auto w = host->create(wc, "http://127.0.0.1:1/#token=abc");
  ASSERT_TRUE(w.ok());
  auto file = framework::page_url_file(paths);
  EXPECT_EQ(file, paths.runtime / "page-url");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths.runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(host->window("main")->is_visible());
  framework::App app({.paths = paths, .main_loop = nullptr});
  // The handler returns true, and the window ends up hidden rather than destroyed, so it can still
  // be looked up by label.
  EXPECT_TRUE(lib::on_main_window_close_requested(app, *host->window("main")));
  EXPECT_FALSE(host->window("main")->is_visible());
  // Destroying the host removes the page-url file.
  host.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}
