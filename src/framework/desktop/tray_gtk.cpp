// The tray icon on a Linux desktop, with a GTK menu.
//
// Where the desktop's tray is a StatusNotifierItem host (a StatusNotifierWatcher on the session
// bus), the icon is an item of our own that is not menu-only: the host reports a left click as
// Activate and a right click as ContextMenu, and we pop up the menu ourselves, so the icon gives
// the clicks the program expects of a notification-area icon. Without a watcher it is an ayatana
// indicator, which has no left click to report: its host opens the menu on any click, and a
// middle click shows the window (the indicator's secondary activation, on "show"). The indicator
// finds a watcher that comes later by itself, and until then docks in an XEmbed system tray
// where the display has one. The indicator library may lose the race between its own session-bus
// connection and a watcher it sees appear, and then never registers with it for the rest of the
// run: an indicator that has not connected a few seconds after a watcher appeared gives way to
// the item of our own, as though the watcher had been there at the start.
//
// Whether a host shows the icon is followed as it changes: the watcher's name on the bus (our
// own item), the indicator's connection to a watcher, and the owner of the display's
// system-tray selection (the indicator's XEmbed icon).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/desktop/tray.hpp"

namespace pelnira::framework {

namespace x11 {  // tray_host_x11_gtk.cpp
// Whether a manager holds the X display's system-tray selection (never off X).
bool system_tray_manager_present();
// Calls `changed` on the main thread whenever that selection's owner changes, with whether one
// holds it now; a handle for `unwatch_system_tray`, or null off X.
void* watch_system_tray(std::function<void(bool present)> changed);
void unwatch_system_tray(void* watch);
}  // namespace x11

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long a call to the bus may take at start (the bus is local; a hung one must not hang us).
constexpr int kBusCallMs = 2000;
// How long an indicator may take to connect to a watcher that is there.
constexpr guint kIndicatorPatienceMs = 3000;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

void on_gtk_thread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT,
                             +[](gpointer p) -> gboolean {
                               (*static_cast<std::function<void()>*>(p))();
                               return G_SOURCE_REMOVE;
                             },
                             job, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The session bus, when there is one and a StatusNotifierItem host's watcher is on it.
GDBusConnection* bus_with_watcher() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &error);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  g_clear_error(&error);
  if (!owned) {
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

// The icon file as the item's pixmap: ARGB32 in network byte order, as hosts read it.
GVariant* pixmap_of(const std::string& file) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  GdkPixbuf* loaded = file.find('/') != std::string::npos ? gdk_pixbuf_new_from_file(file.c_str(), nullptr) : nullptr;
  if (loaded) {
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    std::string argb;
    argb.reserve(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guint8* p = px + y * stride + x * 4;
        argb += static_cast<char>(p[3]);
        argb += static_cast<char>(p[0]);
        argb += static_cast<char>(p[1]);
        argb += static_cast<char>(p[2]);
      }
    g_object_unref(rgba);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
  }
  return g_variant_builder_end(&list);
}

class GtkTray final : public Tray {
 public:
  explicit GtkTray(TrayOptions options) : options_(std::move(options)), tooltip_(options_.tooltip) {}
  ~GtkTray() override {
    x11::unwatch_system_tray(x_tray_watch_);
    if (bus_) {
      if (watch_) g_bus_unwatch_name(watch_);
      if (object_) g_dbus_connection_unregister_object(bus_, object_);
      if (!item_name_.empty())
        g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", item_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (connect_timer_) g_source_remove(connect_timer_);
    if (indicator_watch_) g_bus_unwatch_name(indicator_watch_);
    drop_indicator();
    if (indicator_bus_) g_object_unref(indicator_bus_);
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  util::Status build() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : options_.menu) {
      GtkWidget* w = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!w) return util::err("could not create the menu item " + item.id);
      if (!item.separator()) {
        gtk_widget_set_sensitive(w, item.enabled);
        items_[item.id] = GTK_MENU_ITEM(w);
        g_object_set_data_full(G_OBJECT(w), "pelnira-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* t = static_cast<GtkTray*>(self);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "pelnira-id"));
                           if (id && t->options_.on_menu) t->options_.on_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);
    if (GDBusConnection* bus = bus_with_watcher()) {
      bus_ = bus;
      watcher_ = true;
      if (auto s = export_item(); !s.ok()) return s;
    } else if (auto s = build_indicator(); !s.ok()) {
      return s;
    }
    hosted_ = hosted();
    return {};
  }

  bool hosted() const override {
    // Our own item is shown only by a watcher's host; the indicator by one, or by an XEmbed tray.
    if (!indicator_) return watcher_;
    return watcher_ || x_tray_;
  }

  const std::string& id() const override { return options_.id; }
  // Callers may be on any thread; GTK and the bus are touched only on the main thread.
  util::Status set_tooltip(const std::string& text) override {
    on_gtk_thread([this, text] {
      tooltip_ = text;  // also for our own item, should the indicator give way to it
      if (indicator_) {
        // Indicators have no tooltip of their own; the title is what hosts show on hover.
        app_indicator_set_title(indicator_, text.c_str());
        return;
      }
      emit("NewTitle");
      emit("NewToolTip");
    });
    return {};
  }
  util::Status set_item_text(const std::string& item_id, const std::string& text) override {
    auto it = items_.find(item_id);
    if (it == items_.end()) return util::err("no menu item " + item_id);
    GtkMenuItem* mi = it->second;
    on_gtk_thread([mi, text] { gtk_menu_item_set_label(mi, text.c_str()); });
    return {};
  }

 private:
  util::Status build_indicator() {
    // The session bus held while the indicator lives, from before it is made (the library's own
    // connection is then this one, already made); a watcher that appears is followed here too.
    GError* error = nullptr;
    indicator_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (auto s = make_indicator(); !s.ok()) return s;
    if (indicator_bus_)
      indicator_watch_ = g_bus_watch_name_on_connection(
          indicator_bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<GtkTray*>(self)->watch_indicator(); },
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* t = static_cast<GtkTray*>(self);
            if (t->connect_timer_) g_source_remove(std::exchange(t->connect_timer_, 0));
          },
          this, nullptr);
    // The selection's owner changes as a tray manager starts or ends.
    x_tray_watch_ = x11::watch_system_tray([this](bool present) {
      x_tray_ = present;
      host_changed();
    });
    x_tray_ = x11::system_tray_manager_present();
    return {};
  }

  util::Status make_indicator() {
    indicator_ = app_indicator_new(options_.id.c_str(), options_.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return util::err("could not create the tray icon");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_title(indicator_, tooltip_.c_str());
    if (auto show = items_.find("show"); show != items_.end())
      app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(show->second));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    connection_handler_ = g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                           G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                                             auto* t = static_cast<GtkTray*>(self);
                                             t->watcher_ = connected;
                                             t->host_changed();
                                           }),
                                           this);
    return {};
  }

  void drop_indicator() {
    if (!indicator_) return;
    if (connection_handler_) g_signal_handler_disconnect(indicator_, std::exchange(connection_handler_, 0));
    g_object_unref(std::exchange(indicator_, nullptr));
  }

  // A watcher is there: the indicator has a while to connect to it, and gives way to our own
  // item when it has not.
  void watch_indicator() {
    if (connect_timer_ || watcher_) return;
    connect_timer_ = g_timeout_add(
        kIndicatorPatienceMs,
        +[](gpointer self) -> gboolean {
          auto* t = static_cast<GtkTray*>(self);
          t->connect_timer_ = 0;
          if (!t->watcher_ && t->indicator_) t->leave_indicator();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void leave_indicator() {
    // Hidden first: an indicator the library still holds must not show as a second icon.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    drop_indicator();
    g_bus_unwatch_name(std::exchange(indicator_watch_, 0));
    x11::unwatch_system_tray(std::exchange(x_tray_watch_, nullptr));
    x_tray_ = false;
    bus_ = std::exchange(indicator_bus_, nullptr);
    // A failure leaves no icon, as a start whose item cannot be made has none.
    (void)export_item();
    host_changed();
  }

  // Tells the program when the answer of `hosted` has changed.
  void host_changed() {
    const bool now = hosted();
    if (now == hosted_) return;
    hosted_ = now;
    if (options_.on_hosted) options_.on_hosted(now);
  }

  util::Status export_item() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node) {
      std::string why = error ? error->message : "?";
      g_clear_error(&error);
      return util::err("could not describe the tray icon: " + why);
    }
    static const GDBusInterfaceVTable vtable = {&GtkTray::on_call, &GtkTray::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object_) {
      std::string why = error ? error->message : "?";
      g_clear_error(&error);
      return util::err("could not offer the tray icon on the session bus: " + why);
    }
    // The name hosts know an item by; one per icon of this process.
    static std::atomic<int> count{0};
    const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++count);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &error);
    guint32 reply = 0;
    if (r) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    g_clear_error(&error);
    if (reply != 1) return util::err("could not take the tray icon's name " + name + " on the session bus");
    item_name_ = name;
    // Registered with the watcher now, and again whenever a watcher comes back (a panel that
    // restarted forgets its items); while there is none, no host shows the item.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* c, const gchar*, const gchar* owner, gpointer self) {
          auto* t = static_cast<GtkTray*>(self);
          g_dbus_connection_call(c, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", t->item_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                 nullptr, nullptr, nullptr);
          t->watcher_ = true;
          t->host_changed();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* t = static_cast<GtkTray*>(self);
          t->watcher_ = false;
          t->host_changed();
        },
        this, nullptr);
    return {};
  }

  void emit(const char* signal, GVariant* args = nullptr) {
    if (!bus_) return;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }

  // What the platform's icon reports for a click: the button going down, then up.
  void clicked(MouseButton button) {
    if (!options_.on_icon) return;
    options_.on_icon({TrayEventKind::Click, button, ButtonState::Down});
    options_.on_icon({TrayEventKind::Click, button, ButtonState::Up});
  }

  // Where the host says the click was (screen coordinates); a host's call brings no event of
  // ours to place it by.
  void pop_up_menu(int x, int y) {
    // On X the root window places it (told apart by name: the X headers' macros stay out of
    // this file); elsewhere there is no root window to place by, and the pointer is where the
    // click was.
    // The click itself, as GTK would have seen it, so the menu takes the pointer as after one.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
    click->button.window = GDK_WINDOW(g_object_ref(root));
    click->button.time = GDK_CURRENT_TIME;
    click->button.button = GDK_BUTTON_SECONDARY;
    click->button.x = click->button.x_root = x;
    click->button.y = click->button.y_root = y;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_event_set_device(click, gdk_seat_get_pointer(seat));
    if (std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") {
      GdkRectangle at{x, y, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(menu_), click);
    }
    gdk_event_free(click);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    const std::string m = method;
    gint32 x = 0, y = 0;
    if (m != "Scroll") g_variant_get(args, "(ii)", &x, &y);
    // Answered first: a handler that shows the window or a menu must not keep the host waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
      t->clicked(MouseButton::Left);
      if (t->options_.menu_on_left_click) t->pop_up_menu(x, y);
    } else if (m == "ContextMenu") {
      t->clicked(MouseButton::Right);
      t->pop_up_menu(x, y);
    } else if (m == "SecondaryActivate") {
      t->clicked(MouseButton::Middle);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self) {
    auto* t = static_cast<GtkTray*>(self);
    const std::string p = property;
    const bool file = t->options_.icon.find('/') != std::string::npos;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(t->options_.id.c_str());
    if (p == "Title") return g_variant_new_string(t->tooltip_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(file ? "" : t->options_.icon.c_str());
    if (p == "IconPixmap") return pixmap_of(t->options_.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_of("");
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") return g_variant_new_string("");
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_of(""), t->tooltip_.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    return nullptr;
  }

  TrayOptions options_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkMenuItem*> items_;
  // The item of our own, when the desktop has a watcher.
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint watch_ = 0;
  std::string item_name_;
  std::string tooltip_;
  // What shows the icon: a watcher (ours registered with it, or the indicator connected to it),
  // and the display's system-tray selection, followed for the indicator.
  bool watcher_ = false;
  gulong connection_handler_ = 0;
  // The indicator's session bus and its watch for a watcher; the pending check that it connected.
  GDBusConnection* indicator_bus_ = nullptr;
  guint indicator_watch_ = 0;
  guint connect_timer_ = 0;
  bool x_tray_ = false;
  void* x_tray_watch_ = nullptr;
  bool hosted_ = false;  // as last told
};

class GtkTrays final : public Trays {
 protected:
  util::Result<std::shared_ptr<Tray>> make(TrayOptions options) override {
    auto t = std::make_shared<GtkTray>(std::move(options));
    auto s = t->build();
    if (!s.ok()) return s.take_error();
    return std::shared_ptr<Tray>(t);
  }
};

}  // namespace

std::unique_ptr<Trays> make_gtk_trays() { return std::make_unique<GtkTrays>(); }

}  // namespace pelnira::framework
