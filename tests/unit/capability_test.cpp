// The page's capability: the application configuration's table is what the bridge enforces, and
// every framework operation it grants is routed to a facility.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "framework/app.hpp"
#include "framework/deep_link.hpp"
#include "framework/desktop/autostart.hpp"
#include "framework/desktop/tray.hpp"
#include "framework/page/bridge.hpp"
#include "framework/page/bridge_client.hpp"
#include "framework/page/page_facilities.hpp"
#include "lib/config.hpp"
#include "platform/sim/registry.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using namespace pelnira::framework;
using util::json;

namespace {

AppConfig program_config() {
  auto c = lib::config::build("", "");
  EXPECT_TRUE(c.ok()) << c.error();
  return *c;
}

// The program's page facilities behind a real bridge, with the given configuration.
struct Page {
  test::TempDir tmp;
  App app{{.paths = paths_under(tmp.path()), .main_loop = nullptr}};
  ipc::Dispatcher d{app};
  std::thread loop;
  std::unique_ptr<BridgeServer> server;
  std::unique_ptr<BridgeClient> client;

  explicit Page(AppConfig config) {
    app.set_config(std::move(config));
    auto registry = std::make_shared<platform::sim::SimRegistry>(std::make_shared<platform::sim::MachineState>(tmp.path() / "sim"));
    app.state().manage(std::make_shared<Autostart>(registry, "Pelnira", [] { return util::Result<std::filesystem::path>("/opt/pelnira/pelnira"); }));
    auto opts = page_facilities::build_options();
    opts.launcher = [](const std::vector<std::string>&) -> util::Status { return {}; };
    page_facilities::register_page_facilities(d, std::move(opts));
    loop = std::thread([this] { app.main_loop().run(); });
    auto s = BridgeServer::start(app, d, {.install_sinks = false});
    EXPECT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
    auto c = BridgeClient::connect({server->port(), server->token()});
    EXPECT_TRUE(c.ok()) << c.error();
    client = std::move(*c);
  }
  ~Page() {
    client.reset();
    server->stop();
    app.main_loop().quit(0);
    loop.join();
  }
  // The error text of a call, or "" when it answered a value.
  std::string error_of(const std::string& name, const json& args = json::object()) {
    auto r = client->call(name, args);
    return r.ok() ? "" : r.error();
  }
};

}  // namespace

TEST(Capability, EveryGrantedOperationIsRoutedAndNothingElseIsOffered) {
  const AppConfig config = program_config();
  Page page(config);
  ASSERT_EQ(config.capabilities.size(), 1u);
  const Capability& cap = config.capabilities[0];
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});

  std::set<std::string> granted;
  for (const auto& p : cap.permissions)
    for (const auto& op : p.operations) granted.insert(fmt::format("plugin:{}|{}", p.facility, op));
  // Ending the test's own loop is not something to do midway; these two are checked by name.
  const std::set<std::string> not_called = {"plugin:process|exit", "plugin:process|restart"};
  for (const auto& name : granted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(page_facilities::capability_allows(config, name));
    EXPECT_TRUE(page.d.contains(name)) << "granted but not routed";
    if (not_called.count(name)) continue;
    // With no arguments a facility answers, or fails on its arguments or its scope: it is reached.
    auto err = page.error_of(name);
    EXPECT_NE(err, page_facilities::refusal_text(name));
    EXPECT_NE(err, ipc::not_found_text(name));
  }

  // Nothing is offered that the configuration does not grant.
  for (const auto& name : page.d.names())
    if (name.starts_with("plugin:")) EXPECT_TRUE(granted.count(name)) << name << " is offered but not granted";

  // Everything else is refused with the permission text, registered or not.
  for (std::string name : {"plugin:window|set_size", "plugin:window|set_decorations", "plugin:fs|read_file",
                           "plugin:fs|read", "plugin:fs|remove", "plugin:shell|kill", "plugin:shell|stdin_write",
                           "plugin:http|fetch", "plugin:dialog|open", "plugin:opener|open_path",
                           "plugin:webview|set_webview_size", "plugin:app|set_app_theme", "plugin:window",
                           "plugin:|log", "plugin:log|"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(page_facilities::capability_allows(config, name));
    EXPECT_EQ(page.error_of(name), page_facilities::refusal_text(name));
  }
  // Application commands are not the capability's: an unknown one is plainly not found.
  EXPECT_EQ(page.error_of("get_setting"), "Command get_setting not found");
}

TEST(Capability, TheBridgeEnforcesTheConfigurationsTable) {
  // The same facilities under a configuration without the opener and with a window only for
  // another label: the bridge follows the configuration, not a list of its own.
  AppConfig config = program_config();
  auto& perms = config.capabilities[0].permissions;
  std::erase_if(perms, [](const Permission& p) { return p.facility == "opener"; });
  Page page(config);
  EXPECT_TRUE(page.d.contains("plugin:opener|open_url"));
  EXPECT_EQ(page.error_of("plugin:opener|open_url", {{"url", "https://example.com"}}),
            "plugin:opener|open_url not allowed: the page's capability does not grant it");
  EXPECT_EQ(page.error_of("plugin:app|version"), "");

  AppConfig other = program_config();
  other.capabilities[0].windows = {"settings"};
  Page elsewhere(other);
  EXPECT_EQ(elsewhere.error_of("plugin:app|version"),
            "plugin:app|version not allowed: the page's capability does not grant it");
}

TEST(Capability, ScopesComeFromTheConfiguration) {
  // Narrower scopes than the program's: the opener and the user folders follow them.
  AppConfig config = program_config();
  for (auto& p : config.capabilities[0].permissions) {
    if (p.facility == "opener") p.scope.url_schemes = {"https", "mailto"};
    if (p.facility == "fs") p.scope.folders = {UserFolder::Pictures};
  }
  Page page(config);
  EXPECT_EQ(page.error_of("plugin:opener|open_url", {{"url", "https://example.com"}}), "");
  EXPECT_EQ(page.error_of("plugin:opener|open_url", {{"url", "http://example.com"}}),
            "Not allowed to open `http:` URLs: only https and mailto are allowed");
  EXPECT_EQ(page.error_of("plugin:shell|open", {{"path", "tel:+905551112233"}}),
            "Not allowed to open `tel:` URLs: only https and mailto are allowed");

  const auto home = page.app.paths().home;
  test::write_text(home / "Pictures" / "card.png", "png");
  test::write_text(home / "notes.txt", "text");
  EXPECT_EQ(page.error_of("plugin:opener|reveal_item_in_dir", {{"path", (home / "Pictures" / "card.png").string()}}),
            "");
  EXPECT_EQ(page.error_of("plugin:opener|reveal_item_in_dir", {{"path", (home / "notes.txt").string()}}),
            "Not allowed to reveal this file: only files in the home, desktop, downloads, documents and pictures "
            "folders are allowed");
}

TEST(Capability, WindowQueriesDeepLinkAndAutostartAnswer) {
  Page page(program_config());
  auto value = [&](const std::string& name, const json& args = json::object()) {
    auto r = page.client->call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r.ok() ? *r : json();
  };
  // No window (a page in a browser tab): the window as configured.
  EXPECT_EQ(value("plugin:window|is_decorated"), false);
  EXPECT_EQ(value("plugin:window|is_resizable"), false);
  EXPECT_EQ(value("plugin:window|inner_size"), json({{"width", 450}, {"height", 700}}));
  EXPECT_EQ(value("plugin:window|title"), "Pelnira");
  EXPECT_EQ(value("plugin:window|get_all_windows"), json::array({"main"}));
  EXPECT_EQ(value("plugin:webview|get_all_webviews"), json::array({{{"label", "main"}, {"windowLabel", "main"}}}));

  EXPECT_EQ(value("plugin:deep-link|get_current"), nullptr);
  page.app.state().manage(std::make_shared<DeepLinks>());
  page.app.get_state<DeepLinks>().set_current({"pelnira://connect?server=fra-1"});
  EXPECT_EQ(value("plugin:deep-link|get_current"), json::array({"pelnira://connect?server=fra-1"}));

  EXPECT_EQ(value("plugin:autostart|is_enabled"), false);
  value("plugin:autostart|enable");
  EXPECT_EQ(value("plugin:autostart|is_enabled"), true);
  EXPECT_EQ(*page.app.get_state<Autostart>().is_enabled(), true);
  value("plugin:autostart|disable");
  EXPECT_EQ(value("plugin:autostart|is_enabled"), false);

  // The program's tray icon: the page may find it and change its tooltip, not add or remove icons.
  auto trays = std::make_shared<HeadlessTrays>();
  auto tray = trays->create({.id = "main", .tooltip = "Pelnira"});
  ASSERT_TRUE(tray.ok());
  page.app.state().manage<Trays>(trays);
  auto rid = value("plugin:tray|get_by_id", {{"id", "main"}});
  ASSERT_TRUE(rid.is_number_unsigned());
  value("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Pelnira: connected"}});
  EXPECT_EQ(std::static_pointer_cast<HeadlessTray>(*tray)->tooltip(), "Pelnira: connected");
  EXPECT_EQ(value("plugin:tray|get_by_id", {{"id", "other"}}), nullptr);
  EXPECT_EQ(page.error_of("plugin:tray|new", {{"options", json::object()}}),
            "The page cannot add a tray icon: the program has its own");

  EXPECT_EQ(page.error_of("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "id"}}}),
            "Not allowed to run `sh`: the shell's scope names no program");
  // Granted and routed: an update never offered is refused by the updater itself.
  EXPECT_EQ(page.error_of("plugin:updater|download_and_install", {{"rid", 1}}),
            "The update is no longer offered: check for updates again");
}
