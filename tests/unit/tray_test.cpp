// The tray, its listeners, the window operations, the tray's disconnect and the quit sequence,
// on the tray stand-in with a fake engine.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "framework/desktop/window.hpp"
#include "framework/page/embedded.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "services/notifications.hpp"
#include "services/telemetry.hpp"
#include "services/tunnel/manager.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

using services::tunnel::TunnelStatus;

// A log of what happened, in order, across the fakes.
struct Journal {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return lines;
  }
};

class FakeEngine final : public services::tunnel::TunnelEngine {
 public:
  explicit FakeEngine(Journal& j) : j_(j) {}
  framework::Task<util::Status> connect(framework::App&, const services::WgConfig&, std::vector<std::string>) override {
    co_return util::Status();
  }
  framework::Task<util::Status> disconnect(framework::App&) override {
    if (status_ == TunnelStatus::Disconnected) co_return util::Status();  // idle: nothing to do
    j_.add("engine.disconnect");
    // Like the real engine, a disconnect during a connect waits for that connect to end first.
    if (status_ == TunnelStatus::Connecting) {
      co_await framework::sleep_for(std::chrono::milliseconds(50));
      j_.add("connect ended");
    }
    status_ = TunnelStatus::Disconnected;
    j_.add("torn down");
    co_return util::err("already gone");  // a failure the callers ignore
  }
  framework::Task<TunnelStatus> status() override { co_return status_.load(); }
  std::optional<uint64_t> connected_since() const override { return std::nullopt; }
  std::optional<services::tunnel::quality::QualitySnapshot> quality() const override { return std::nullopt; }
  void request_stop() override {}
  std::atomic<TunnelStatus> status_{TunnelStatus::Disconnected};

 private:
  Journal& j_;
};

// The main window, as the toolkit's would be: it records what it is asked to do.
struct FakeWindow final : framework::Window {
  explicit FakeWindow(Journal& j) : j(j) {}
  Journal& j;
  std::atomic<bool> visible{true};
  const std::string& label() const override { return label_; }
  util::Status show() override { return j.add("show"), visible = true, util::Status(); }
  util::Status hide() override { return j.add("hide"), visible = false, util::Status(); }
  util::Status minimize() override { return j.add("minimize"), util::Status(); }
  util::Status unminimize() override { return j.add("unminimize"), util::Status(); }
  util::Status set_focus() override { return j.add("focus"), util::Status(); }
  util::Status toggle_maximize() override { return {}; }
  util::Status close() override { return j.add("close"), util::Status(); }
  util::Status start_dragging() override { return {}; }
  bool is_visible() const override { return visible; }
  void on_close_requested(CloseRequestHook hook) override { hook_ = std::move(hook); }

 protected:
  CloseRequestHook close_hook() const override { return hook_; }

 private:
  std::string label_ = "main";
  CloseRequestHook hook_;
};

struct Notes final : services::notifications::Notifier {
  explicit Notes(Journal& j) : j(j) {}
  Journal& j;
  void show(const std::string& t, const std::string& b) override { j.add("notify " + t + " | " + b); }
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : app({.paths = framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 2, .main_loop = nullptr}) {
    engine = std::make_shared<FakeEngine>(journal);
    window = std::make_shared<FakeWindow>(journal);
    telemetry = std::make_shared<services::telemetry::TelemetryState>("Windows 11 Pro");
    notif = std::make_shared<services::notifications::NotificationState>();
    notif->enabled = true;
    app.state().manage(std::make_shared<services::tunnel::TunnelManager>("wfp_callout", engine));
    app.state().manage(telemetry);
    app.state().manage(notif);
    app.state().manage<framework::WindowHost>(framework::window_host_for(window));
    app.state().manage<services::notifications::Notifier>(std::make_shared<Notes>(journal));
  }
  void SetUp() override {
    ASSERT_TRUE(lib::build_tray(app).ok());
    tray = std::dynamic_pointer_cast<framework::HeadlessTray>(lib::trays_of(app).tray("main-tray"));
    ASSERT_TRUE(tray);
  }
  std::string status_item() const { return tray->menu().at(0).text; }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : telemetry->queued()) out.push_back(e.type);
    return out;
  }
  // Waits until the spawned notification tasks have shown `n` notifications.
  std::vector<std::string> settle(size_t n) {
    test::eventually([&] { return journal.take().size() >= n; });
    return journal.take();
  }

  test::TempDir tmp;
  framework::App app;
  Journal journal;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<services::telemetry::TelemetryState> telemetry;
  std::shared_ptr<services::notifications::NotificationState> notif;
  std::shared_ptr<framework::HeadlessTray> tray;
};

TEST_F(TrayTest, BuiltWithItsMenuAndTooltip) {
  EXPECT_EQ(tray->tooltip(), "Pelnira \xE2\x80\x94 Disconnected");
  EXPECT_FALSE(tray->menu_on_left_click());
  std::vector<std::string> shape;
  for (const auto& i : tray->menu()) shape.push_back(i.separator() ? "---" : i.id + ":" + i.text + (i.enabled ? "" : " (off)"));
  EXPECT_EQ(shape, (std::vector<std::string>{"status:Status: Disconnected (off)", "---", "disconnect:Disconnect",
                                             "show:Show Pelnira", "---", "quit:Quit"}));
}

TEST_F(TrayTest, TheIconIsTheProgramsOwn) {
  // The indicator is given a file of this run's holding the built-in 32 x 32 icon.
  const auto* icon = framework::embedded::find(framework::embedded::icons(), "icons/32x32.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(tray->icon(), (app.paths().runtime / "icons" / "32x32.png").string());
  EXPECT_EQ(test::read_text(tray->icon()), icon->data);
  ASSERT_GE(icon->data.size(), 26u);
  EXPECT_EQ(icon->data.substr(12, 12), std::string_view("IHDR\0\0\0\x20\0\0\0\x20", 12));  // width and height
}

TEST_F(TrayTest, TunnelStatusUpdatesTrayAndNotifies) {
  struct Case {
    const char* payload;
    const char* tooltip;
    const char* item;
    const char* note;  // null: none
  };
  const Case cases[] = {
      {"\"connecting\"", "Pelnira \xE2\x80\x94 Disconnected", "Status: Connecting...", nullptr},
      {"\"connected\"", "Pelnira \xE2\x80\x94 Connected", "Status: Connected",
       "notify Pelnira Connected | Tunnel is active \xE2\x80\x94 your route is optimized"},
      {"\"error\"", "Pelnira \xE2\x80\x94 Disconnected", "Status: Error", nullptr},
      {"\"disconnected\"", "Pelnira \xE2\x80\x94 Disconnected", "Status: Disconnected",
       "notify Pelnira Disconnected | Tunnel has been disconnected"},
  };
  for (const auto& c : cases) {
    journal.lines.clear();
    ASSERT_TRUE(app.emit("tunnel-status", std::string(c.payload)).ok());
    EXPECT_EQ(tray->tooltip(), c.tooltip) << c.payload;
    EXPECT_EQ(status_item(), c.item) << c.payload;
    auto lines = journal.take();
    if (c.note)
      EXPECT_EQ(lines, std::vector<std::string>{c.note}) << c.payload;
    else
      EXPECT_TRUE(lines.empty()) << c.payload;
  }
  // Notifications off: the tray still follows, nothing is shown.
  notif->enabled = false;
  journal.lines.clear();
  ASSERT_TRUE(app.emit("tunnel-status", std::string("\"connected\"")).ok());
  EXPECT_EQ(status_item(), "Status: Connected");
  EXPECT_TRUE(journal.take().empty());
}

TEST_F(TrayTest, AppEventsNotifyWithTheNameAsGiven) {
  ASSERT_TRUE(app.emit("app-launched", std::string(R"({"id":"cs2","name":"Counter-Strike 2 Ğ"})")).ok());
  ASSERT_TRUE(app.emit("app-closed", std::string(R"({"id":"cs2","name":" CS 2 "})")).ok());
  ASSERT_TRUE(app.emit("app-closed", std::string(R"({"id":"cs2"})")).ok());  // not a payload: nothing
  // The unreadable payload was emitted last; its task has had the time of the other two.
  auto lines = settle(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"notify  CS 2  Closed |  CS 2  has stopped",
                                             "notify Counter-Strike 2 Ğ Detected | Open Pelnira to enable your optimized route"}));
}

TEST_F(TrayTest, IconClicksToggleAndMenuShows) {
  using framework::ButtonState;
  using framework::MouseButton;
  using framework::TrayEventKind;
  tray->icon_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Down});
  tray->icon_event({TrayEventKind::Click, MouseButton::Right, ButtonState::Up});
  tray->icon_event({TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(journal.take().empty());
  tray->icon_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(journal.take(), std::vector<std::string>{"hide"});
  tray->icon_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
  journal.lines.clear();
  tray->choose("show");
  tray->choose("status");  // information only
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// The window's close hides it to the tray, where a tray host shows the icon to come back by;
// with none, it is minimised and stays in the task bar. A host that goes while the window is
// hidden to it brings the window back, minimised; one that comes, or goes while the window is
// shown, changes nothing.
TEST_F(TrayTest, CloseHidesToTheTrayOnlyWhereAHostShowsIt) {
  window->on_close_requested([&](framework::Window& w) { return lib::on_main_window_close_requested(app, w); });
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> done;
  };
  const Step steps[] = {
      {"close with a host", [&] { window->request_close(); }, {"hide"}},
      {"the host goes", [&] { tray->set_hosted(false); }, {"minimize", "show"}},
      {"close without a host", [&] { window->request_close(); }, {"minimize"}},
      {"a host comes", [&] { tray->set_hosted(true); }, {}},
      {"close with it", [&] { window->request_close(); }, {"hide"}},
      {"shown from the tray", [&] { tray->choose("show"); }, {"show", "unminimize", "focus"}},
      {"the host goes while shown", [&] { tray->set_hosted(false); }, {}},
  };
  for (const auto& step : steps) {
    journal.lines.clear();
    step.act();
    EXPECT_EQ(journal.take(), step.done) << step.what;
  }
}

TEST_F(TrayTest, DisconnectOnlyWhenConnectedOrConnecting) {
  (void)telemetry->take_batch(services::telemetry::kMaxQueuedEvents);
  for (auto [s, expect] : {std::pair{TunnelStatus::Disconnected, false}, {TunnelStatus::Error, false},
                           {TunnelStatus::Connecting, true}, {TunnelStatus::Connected, true}}) {
    journal.lines.clear();
    engine->status_ = s;
    test::run_task(app.runtime(), lib::tray_disconnect(&app));
    const auto lines = journal.take();
    EXPECT_EQ(!lines.empty() && lines.front() == "engine.disconnect", expect) << static_cast<int>(s);
  }
  EXPECT_EQ(types(), std::vector<std::string>{});  // nothing recorded
}

TEST_F(TrayTest, QuitWhileConnectedRunsInOrderAndExitsZero) {
  telemetry->begin_connect("srv-1");
  engine->status_ = TunnelStatus::Connected;
  app.events().listen("app-quitting", [&](const std::string& payload) {
    auto t = types();
    journal.add("app-quitting " + payload + " after " + (t.empty() ? "" : t.back()));
  });
  (void)telemetry->take_batch(services::telemetry::kMaxQueuedEvents);
  app.spawn(lib::quit_app(&app, std::chrono::milliseconds(1)));
  int code = app.main_loop().run();
  EXPECT_EQ(code, 0);
  auto lines = journal.take();
  std::erase_if(lines, [](const std::string& l) { return l.rfind("notify", 0) == 0; });
  EXPECT_EQ(lines, (std::vector<std::string>{"app-quitting null after app_stop", "engine.disconnect", "torn down"}));
  auto q = telemetry->queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].type, "app_stop");
  EXPECT_EQ(q[0].payload, util::json::object());
  EXPECT_EQ(q[1].type, "tunnel_disconnected");
  EXPECT_EQ(q[1].payload, (util::json{{"cause", "app_exit"}, {"serverId", "srv-1"}, {"durationS", 0}}));
}

// Quit while connecting waits for the connect and tears the tunnel down before the exit; only a
// connected tunnel records "tunnel_disconnected".
TEST_F(TrayTest, QuitWhileConnectingWaitsForTheConnectAndTearsItDown) {
  engine->status_ = TunnelStatus::Connecting;
  (void)telemetry->take_batch(services::telemetry::kMaxQueuedEvents);
  app.spawn(lib::quit_app(&app, std::chrono::milliseconds(1)));
  EXPECT_EQ(app.main_loop().run(), 0);
  EXPECT_EQ(types(), std::vector<std::string>{"app_stop"});
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"engine.disconnect", "connect ended", "torn down"}));
  EXPECT_EQ(engine->status_, TunnelStatus::Disconnected);
}

TEST_F(TrayTest, QuitWhileDisconnectedExitsWithNothingToTearDown) {
  (void)telemetry->take_batch(services::telemetry::kMaxQueuedEvents);
  app.spawn(lib::quit_app(&app, std::chrono::milliseconds(1)));
  EXPECT_EQ(app.main_loop().run(), 0);
  EXPECT_EQ(types(), std::vector<std::string>{"app_stop"});
  EXPECT_TRUE(journal.take().empty());
}

// The program counts as quitting from the sequence's start, not only at its exit: an update under
// way stops during the wait.
TEST_F(TrayTest, QuitMarksTheProgramQuittingBeforeItsWait) {
  app.spawn(lib::quit_app(&app, std::chrono::milliseconds(1500)));
  EXPECT_TRUE(test::eventually([&] { return app.quitting(); }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(app.main_loop().run(), 0);
}

}  // namespace
}  // namespace pelnira

#ifdef PELNIRA_WITH_GUI
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "framework/main_loop.hpp"
#include "framework/page/ipc.hpp"
#include "framework/page/page_facilities.hpp"
#include "lib/config.hpp"
#include "test_support/desktop.hpp"

namespace pelnira {
namespace {

// Runs the main context (where the tray and the watcher below answer) until `done`, at most
// `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What a desktop's tray is on the bus: a StatusNotifierWatcher that items register with, on a
// connection of its own, and the host's calls on the items it was told of.
class FakeWatcher {
 public:
  // It refuses the first `refuse` registrations, as a watcher still starting may; it takes the
  // watcher's name at once, or at `claim` when told to wait.
  explicit FakeWatcher(const std::string& address, int refuse = 0, bool claim_now = true) : refuse_(refuse) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (!bus_) return;
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)xml";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* args,
            GDBusMethodInvocation* inv, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          auto* w = static_cast<FakeWatcher*>(self);
          if (w->refused < w->refuse_) {
            ++w->refused;
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "not yet");
            return;
          }
          w->items.push_back({sender, service});
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**, gpointer) {
          return std::string(property) == "ProtocolVersion" ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (claim_now) claim();
  }
  void claim() {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 reply = 0;
      g_variant_get(r, "(u)", &reply);
      owned_ = reply == 1;
      g_variant_unref(r);
    }
  }
  ~FakeWatcher() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool ready() const { return bus_ && owned_; }
  bool connected() const { return bus_ != nullptr; }

  // A call on the item a host was told of, as the host makes it; the answer, or none.
  GVariant* call(const std::string& method, GVariant* args) {
    const auto& [sender, service] = items.at(0);
    // An item may give its bus name or only its path; the sender is who it is then.
    const std::string name = service[0] == '/' ? sender : service;
    const std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    return call_at(name, path, method, args);
  }
  // The same on the object `path` of the bus name `name`.
  GVariant* call_at(const std::string& name, const std::string& path, const std::string& method, GVariant* args) {
    struct Reply {
      bool done = false;
      GVariant* value = nullptr;
    } reply;
    g_dbus_connection_call(
        bus_, name.c_str(), path.c_str(), method.rfind("Get", 0) == 0 ? "org.freedesktop.DBus.Properties" : "org.kde.StatusNotifierItem",
        method.c_str(), args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* c, GAsyncResult* res, gpointer p) {
          auto* r = static_cast<Reply*>(p);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(c), res, nullptr);
          r->done = true;
        },
        &reply);
    pump_until([&] { return reply.done; });
    return reply.value;
  }
  // A click the host reports; whether the item answered.
  bool click(const std::string& method) {
    GVariant* answer = call(method, g_variant_new("(ii)", 100, 100));
    if (answer) g_variant_unref(answer);
    return answer != nullptr;
  }

  std::vector<std::pair<std::string, std::string>> items;  // (sender, service) as registered
  int refused = 0;

 private:
  int refuse_;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

// A menu of ours popped up on the display.
bool menu_shown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next)
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data)); child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
      shown = true;
  g_list_free(all);
  return shown;
}

// A tray manager of the X display (a panel's notification area, stalonetray, i3bar): it holds the
// display's system-tray selection, from a connection of its own, while it runs.
class FakeTrayManager {
 public:
  FakeTrayManager() : display_(gdk_display_open(gdk_display_get_name(gdk_display_get_default()))) {
    if (!display_) return;
    GdkWindowAttr attr{};
    attr.window_type = GDK_WINDOW_TOPLEVEL;
    attr.wclass = GDK_INPUT_ONLY;
    attr.width = attr.height = 1;
    window_ = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(display_)), &attr, 0);
    // Xvfb has the one screen, 0.
    owned_ = gdk_selection_owner_set_for_display(display_, window_, gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE),
                                                 GDK_CURRENT_TIME, FALSE);
    gdk_display_flush(display_);
  }
  ~FakeTrayManager() {
    quit();
    if (display_) gdk_display_close(display_);
  }
  bool ready() const { return owned_; }
  // The manager ends, and its window with the selection goes.
  void quit() {
    if (!window_) return;
    gdk_window_destroy(window_);
    window_ = nullptr;
    gdk_display_flush(display_);
  }

 private:
  GdkDisplay* display_;
  GdkWindow* window_ = nullptr;
  bool owned_ = false;
};

// A desktop for this process's GTK (which opens its display once): made by the first test that
// needs it, ended with the process. Null when its display or bus could not start.
struct GtkDesktop {
  GtkDesktop() {
    if (!session.ok()) return;
    session.enter();
    loop = framework::make_gtk_main_loop();
  }
  ~GtkDesktop() {
    // The process's shared bus connection ends the process (SIGTERM) when its bus goes first:
    // closed from this side beforehand, it does not.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  test::Desktop session;
  std::unique_ptr<framework::MainLoop> loop;
};
GtkDesktop* desktop() {
  static GtkDesktop d;
  return d.loop ? &d : nullptr;
}

// The program's tray on the indicator host of that desktop, with a window that records.
class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop()) PELNIRA_MISSING("no display or session bus (Xvfb, dbus-daemon)");
    window->visible = visible_at_start;
    app.state().manage(std::make_shared<services::tunnel::TunnelManager>("wfp_callout", std::make_shared<FakeEngine>(journal)));
    app.state().manage(std::make_shared<services::telemetry::TelemetryState>("Windows 11 Pro"));
    app.state().manage(std::make_shared<services::notifications::NotificationState>());
    app.state().manage<framework::WindowHost>(framework::window_host_for(window));
    app.state().manage<framework::Trays>(std::shared_ptr<framework::Trays>(framework::make_gtk_trays()));
  }
  const std::string& bus() const { return desktop()->session.bus_address(); }
  // The user's close of the main window, as the program handles it; what the window was asked.
  std::vector<std::string> close_window() {
    window->on_close_requested([&](framework::Window& w) { return lib::on_main_window_close_requested(app, w); });
    journal.lines.clear();
    window->request_close();
    return journal.take();
  }
  // What the window was asked once `done`, waited for.
  std::vector<std::string> after(const std::function<void()>& act, const std::function<bool()>& done) {
    journal.lines.clear();
    act();
    EXPECT_TRUE(pump_until(done));
    return journal.take();
  }

  bool visible_at_start = true;
  test::TempDir tmp;
  framework::App app{{.paths = framework::paths_under(tmp.path()), .workers = 1, .blocking_threads = 1, .main_loop = nullptr}};
  Journal journal;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(journal);
};

// The tray on a desktop whose tray hosts StatusNotifierItems: with a stand-in for the desktop's
// watcher, the host's calls reach the program's tray handlers.
TEST_F(GtkTrayTest, LeftClickTogglesTheWindowAndRightClickOpensTheMenu) {
  FakeWatcher watcher(bus());
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(lib::build_tray(app).ok());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << "the tray never registered with the watcher";

  // Not a menu-only item, and no menu for the host to open: clicks are the item's.
  GVariant* all = watcher.call("GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all);
  GVariant* props = g_variant_get_child_value(all, 0);
  gboolean is_menu = TRUE;
  EXPECT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  EXPECT_FALSE(g_variant_lookup_value(props, "Menu", nullptr));
  const gchar* title = nullptr;
  EXPECT_TRUE(g_variant_lookup(props, "Title", "&s", &title));
  EXPECT_STREQ(title, "Pelnira \xE2\x80\x94 Disconnected");
  GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, nullptr);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  g_variant_unref(pixmaps);
  g_variant_unref(props);
  g_variant_unref(all);

  // Left click: the window, visible, hides; again, it shows, un-minimises and takes the focus.
  ASSERT_TRUE(watcher.click("Activate"));
  EXPECT_TRUE(pump_until([&] { return !window->visible; }));
  ASSERT_TRUE(watcher.click("Activate"));
  EXPECT_TRUE(pump_until([&] { return window->visible.load(); }));
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
  EXPECT_FALSE(menu_shown()) << "a left click opened the menu";

  // Middle click: nothing.
  ASSERT_TRUE(watcher.click("SecondaryActivate"));
  // Right click: the menu opens; the window does not change.
  ASSERT_TRUE(watcher.click("ContextMenu"));
  EXPECT_TRUE(pump_until(menu_shown)) << "the menu did not open";
  EXPECT_EQ(journal.take().size(), 4u);

  // The tooltip follows the tunnel, and the host hears of it.
  ASSERT_TRUE(app.emit("tunnel-status", std::string("\"connected\"")).ok());
  EXPECT_TRUE(pump_until([&] {
    GVariant* t = watcher.call("Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    if (!t) return false;
    GVariant* inner = nullptr;
    g_variant_get(t, "(v)", &inner);
    const bool connected = std::string(g_variant_get_string(inner, nullptr)) == "Pelnira \xE2\x80\x94 Connected";
    g_variant_unref(inner);
    g_variant_unref(t);
    return connected;
  }));
}

// A watcher that comes later and refuses the indicator's first registration, which leaves the
// indicator as unregistered as its library's race with its own bus connection does: the
// indicator gives way to our own item, which registers, with the tooltip as it is now, and gives
// our item's clicks.
TEST_F(GtkTrayTest, AnIndicatorThatDoesNotRegisterWithAWatcherGivesWayToOurOwnItem) {
  window->visible = true;
  ASSERT_TRUE(lib::build_tray(app).ok());
  ASSERT_TRUE(app.emit("tunnel-status", std::string("\"connected\"")).ok());
  FakeWatcher watcher(bus(), 1);
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); }, std::chrono::seconds(15)))
      << "no item registered; refused " << watcher.refused;
  EXPECT_EQ(watcher.refused, 1);
  EXPECT_NE(watcher.items.at(0).second.at(0), '/') << "the indicator registered: " << watcher.items.at(0).second;
  EXPECT_TRUE(pump_until([&] { return lib::trays_of(app).tray("main-tray")->hosted(); }));
  GVariant* t = watcher.call("Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
  ASSERT_TRUE(t);
  GVariant* title = nullptr;
  g_variant_get(t, "(v)", &title);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Pelnira \xE2\x80\x94 Connected");
  g_variant_unref(title);
  g_variant_unref(t);
  journal.lines.clear();
  ASSERT_TRUE(watcher.click("Activate"));
  EXPECT_TRUE(pump_until([&] { return !window->visible; }));
  EXPECT_EQ(journal.take(), std::vector<std::string>{"hide"});
}

// No watcher when the tray is made: the ayatana indicator, whose host opens its menu on a click
// and whose middle click (its secondary activation) shows the window.
TEST_F(GtkTrayTest, WithoutAWatcherTheIndicatorsMiddleClickShowsTheWindow) {
  window->visible = false;
  ASSERT_TRUE(lib::build_tray(app).ok());
  // A watcher that comes later, once the indicator's library has its bus connection (its item
  // answers there): the indicator registers with it, menu and all.
  FakeWatcher watcher(bus(), 0, false);
  ASSERT_TRUE(watcher.connected());
  GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(ours);
  const std::string us = g_dbus_connection_get_unique_name(ours);
  g_object_unref(ours);
  ASSERT_TRUE(pump_until([&] {
    GVariant* id = watcher.call_at(us, "/org/ayatana/NotificationItem/main_tray", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"));
    if (id) g_variant_unref(id);
    return id != nullptr;
  })) << "the indicator's item is not on the bus";
  watcher.claim();
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << "the indicator never registered";
  GVariant* menu = watcher.call("Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  EXPECT_TRUE(menu) << "the indicator offers no menu to its host";
  EXPECT_TRUE(pump_until([&] { return lib::trays_of(app).tray("main-tray")->hosted(); }))
      << "the indicator's watcher does not count as its host";
  if (menu) g_variant_unref(menu);
  watcher.click("SecondaryActivate");
  EXPECT_TRUE(pump_until([&] { return window->visible.load(); }));
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// The window's close on a desktop with no tray host (no watcher, no tray manager: a plain
// GNOME) minimises the window, as nothing would show the icon to come back by. A tray manager
// that starts then shows the indicator's icon, and the close hides the window to it; when the
// manager ends, the hidden window comes back, minimised.
TEST_F(GtkTrayTest, WithoutATrayHostTheCloseMinimisesAndATrayManagerTakesItsPlace) {
  ASSERT_TRUE(lib::build_tray(app).ok());
  auto tray = lib::trays_of(app).tray("main-tray");
  EXPECT_FALSE(tray->hosted());
  EXPECT_EQ(close_window(), std::vector<std::string>{"minimize"});

  FakeTrayManager manager;
  ASSERT_TRUE(manager.ready());
  ASSERT_TRUE(pump_until([&] { return tray->hosted(); })) << "the tray manager does not count as a host";
  EXPECT_EQ(close_window(), std::vector<std::string>{"hide"});

  // The hidden window comes back when the manager ends.
  EXPECT_EQ(after([&] { manager.quit(); }, [&] { return window->visible.load(); }),
            (std::vector<std::string>{"minimize", "show"}));
  EXPECT_FALSE(tray->hosted());
}

// With a watcher the close hides the window to the tray. When the watcher goes (its panel quits),
// no host shows the item any more: the hidden window comes back, minimised, and a close then
// minimises it.
TEST_F(GtkTrayTest, WithAWatcherTheCloseHidesAndTheWatchersGoingBringsTheWindowBack) {
  auto watcher = std::make_unique<FakeWatcher>(bus());
  ASSERT_TRUE(watcher->ready());
  ASSERT_TRUE(lib::build_tray(app).ok());
  ASSERT_TRUE(pump_until([&] { return !watcher->items.empty(); })) << "the tray never registered with the watcher";
  auto tray = lib::trays_of(app).tray("main-tray");
  EXPECT_TRUE(tray->hosted());
  EXPECT_EQ(close_window(), std::vector<std::string>{"hide"});

  EXPECT_EQ(after([&] { watcher.reset(); }, [&] { return window->visible.load(); }),
            (std::vector<std::string>{"minimize", "show"}));
  EXPECT_FALSE(tray->hosted());
  EXPECT_EQ(close_window(), std::vector<std::string>{"minimize"});
}

// The page's save dialog is open (a loop of its own inside the main loop) when the program is
// told to quit, by a stop signal (which asks the loop to end, as here) or by the tray's Quit: the
// dialog is answered as cancelled and the loop ends at once, rather than when the user closes it.
TEST(GtkQuit, QuitWithTheSaveDialogOpenCancelsItAndEnds) {
  if (!desktop()) PELNIRA_MISSING("no display or session bus (Xvfb, dbus-daemon)");
  struct Case {
    const char* name;
    std::function<void(framework::App&)> quit;
  };
  const Case cases[] = {
      {"stop signal", [](framework::App& app) { app.exit(0); }},
      {"tray's Quit", [](framework::App& app) { app.spawn(lib::quit_app(&app, std::chrono::milliseconds(1))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    framework::App app({.paths = framework::paths_under(tmp.path()), .workers = 1, .blocking_threads = 1,
                        .main_loop = framework::make_gtk_main_loop()});
    auto config = lib::config::build("", "");
    ASSERT_TRUE(config.ok()) << config.error();
    app.set_config(*config);
    Journal journal;
    app.state().manage(std::make_shared<services::tunnel::TunnelManager>("wfp_callout", std::make_shared<FakeEngine>(journal)));
    app.state().manage(std::make_shared<services::telemetry::TelemetryState>("Windows 11 Pro"));
    app.state().manage<framework::SaveDialog>(framework::make_gtk_save_dialog(nullptr));
    framework::ipc::Dispatcher dispatcher(app);
    framework::page_facilities::register_page_facilities(dispatcher);

    std::promise<framework::ipc::Outcome> answered;
    auto answer = answered.get_future();
    std::atomic<bool> shown{false}, ended{false}, rescued{false};
    std::thread page([&] {
      dispatcher.dispatch({"plugin:dialog|save", util::json{{"defaultPath", "pelnira-ping.png"}}},
                          [&](const framework::ipc::Outcome& o) { answered.set_value(o); });
      // Asked on the loop, which the open dialog's own loop serves too.
      auto dialog_shown = [&] {
        std::promise<bool> shown;
        auto f = shown.get_future();
        app.main_loop().post([&] {
          bool any = false;
          GList* all = gtk_window_list_toplevels();
          for (GList* i = all; i; i = i->next)
            any = any || (GTK_IS_FILE_CHOOSER_DIALOG(i->data) && gtk_widget_get_mapped(GTK_WIDGET(i->data)));
          g_list_free(all);
          shown.set_value(any);
        });
        return f.get();
      };
      shown = test::eventually(dialog_shown, std::chrono::seconds(20));
      if (shown) c.quit(app);
      else app.exit(0);
      // Where the quit waits for the user, the test plays the user after a while, so that it
      // fails rather than hangs.
      if (!test::eventually([&] { return ended.load(); }, std::chrono::seconds(10))) {
        rescued = true;
        app.main_loop().post([] {
          GList* all = gtk_window_list_toplevels();
          for (GList* i = all; i; i = i->next)
            if (GTK_IS_DIALOG(i->data)) gtk_dialog_response(GTK_DIALOG(i->data), GTK_RESPONSE_CANCEL);
          g_list_free(all);
        });
      }
    });
    const int code = app.main_loop().run();
    ended = true;
    page.join();
    ASSERT_TRUE(shown) << "the save dialog did not open";
    EXPECT_FALSE(rescued) << "the loop did not end until the dialog was closed";
    EXPECT_EQ(code, 0);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the page's call was never answered";
    auto outcome = answer.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->text(), "null");  // cancelled: no path
    app.runtime().shutdown();
  }
}

}  // namespace
}  // namespace pelnira
#endif
