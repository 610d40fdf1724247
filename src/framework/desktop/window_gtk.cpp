// The window host and the main loop with a display: GTK 3 with a WebKitGTK 4.1 view.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "framework/desktop/window.hpp"
#include "framework/page/embedded.hpp"

namespace pelnira::framework {

namespace {

// The main loop is GLib's default context, which GTK dispatches its own events on too.
class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_(std::this_thread::get_id()) {}
  ~GlibMainLoop() override { g_main_loop_unref(loop_); }

  void post(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  int run() override {
    thread_ = std::this_thread::get_id();
    if (!quit_requested_) g_main_loop_run(loop_);
    return code_.load();
  }

  void quit(int code) override {
    if (quit_requested_.exchange(true)) return;
    code_ = code;
    post([this] {
      // A dialog open now (the page's save dialog) runs a loop of its own inside this one, which
      // would hold the quit until the user closed it: it is answered as cancelled instead.
      cancel_dialogs();
      g_main_loop_quit(loop_);
    });
  }

  bool on_loop_thread() const override { return std::this_thread::get_id() == thread_; }

 private:
  static void cancel_dialogs() {
    GList* all = gtk_window_list_toplevels();
    g_list_foreach(all, +[](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
    for (GList* i = all; i; i = i->next)
      if (GTK_IS_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)))
        gtk_dialog_response(GTK_DIALOG(i->data), GTK_RESPONSE_CANCEL);
    g_list_free_full(all, g_object_unref);
  }

  GMainLoop* loop_;
  std::thread::id thread_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> code_{0};
};

// The program's icons for the window manager (title bars, task switchers), decoded once; GTK
// picks the size each place needs.
GList* window_icons() {
  static GList* icons = [] {
    GList* list = nullptr;
    for (const auto& icon : embedded::icons()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) continue;
      const bool wrote =
          gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data.data()), icon.data.size(), nullptr);
      const bool read = gdk_pixbuf_loader_close(loader, nullptr) && wrote;
      // RGBA, as the configuration describes the window icon (an opaque PNG decodes to RGB).
      if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
        list = g_list_append(list, gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
      g_object_unref(loader);
    }
    return list;
  }();
  return icons;
}

class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(const WindowConfig& c, const std::string& url) : label_(c.label), configured_(window_info(c)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, c.title.c_str());
    gtk_window_set_icon_list(window_, window_icons());
    gtk_window_set_default_size(window_, c.width, c.height);
    if (!c.resizable) {
      // A fixed window: GTK honours min = max size hints as "not resizable".
      gtk_widget_set_size_request(GTK_WIDGET(window_), c.width, c.height);
      gtk_window_set_resizable(window_, FALSE);
    }
    gtk_window_set_decorated(window_, c.decorations);
    if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
    gtk_window_set_keep_above(window_, c.always_on_top);
    gtk_window_set_keep_below(window_, c.always_on_bottom);
    gtk_window_set_deletable(window_, c.closable);
    gtk_window_set_accept_focus(window_, c.focus);
    if (c.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    if (c.transparent) {
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, url.c_str());

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkHostWindow*>(self);
                       return w->hook_ && w->hook_(*w) ? TRUE : FALSE;
                     }),
                     this);
    if (c.visible) {
      gtk_widget_show_all(GTK_WIDGET(window_));
      if (c.focus) gtk_window_present(window_);
    } else {
      gtk_widget_show(GTK_WIDGET(view_));
    }
  }
  ~GtkHostWindow() override {
    if (window_) {
      gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
  }

  const std::string& label() const override { return label_; }
  util::Status show() override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }
  util::Status hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  util::Status set_focus() override {
    gtk_window_present(window_);
    return {};
  }
  util::Status minimize() override {
    gtk_window_iconify(window_);
    return {};
  }
  util::Status unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  util::Status toggle_maximize() override {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
    return {};
  }
  util::Status close() override {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    window_ = nullptr;
    return {};
  }
  util::Status start_dragging() override {
    if (!window_) return util::err("the window is closed");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return util::err("no pointer device");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  std::optional<WindowInfo> info() const override {
    if (!window_) return std::nullopt;
    WindowInfo i = configured_;
    gtk_window_get_position(window_, &i.x, &i.y);
    gtk_window_get_size(window_, &i.width, &i.height);
    i.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    i.maximized = gtk_window_is_maximized(window_);
    i.focused = gtk_window_is_active(window_);
    i.decorated = gtk_window_get_decorated(window_);
    i.resizable = gtk_window_get_resizable(window_);
    i.closable = gtk_window_get_deletable(window_);
    i.visible = is_visible();
    if (const char* t = gtk_window_get_title(window_)) i.title = t;
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_))) {
      GdkWindowState st = gdk_window_get_state(g);
      i.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
      i.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
      i.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
    }
    gboolean dark = FALSE;
    if (GtkSettings* gs = gtk_settings_get_default()) g_object_get(gs, "gtk-application-prefer-dark-theme", &dark, nullptr);
    i.theme = dark ? "dark" : "light";
    return i;
  }
  void on_close_requested(CloseRequestHook hook) override { hook_ = std::move(hook); }
  void* native_handle() const override { return window_; }

 protected:
  CloseRequestHook close_hook() const override { return hook_; }

 private:
  std::string label_;
  WindowInfo configured_;  // what the toolkit does not report (maximisable, minimisable)
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  CloseRequestHook hook_;
};

// Whether an X server listens for the local display `name` (":N", ":N.S" or "unix:N"): its
// socket, in the abstract namespace or in /tmp/.X11-unix, takes a connection. A remote display
// is not judged here.
bool x_server_listens(const char* name) {
  std::string_view d = name ? name : "";
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(':')) return false;
  d.remove_prefix(1);
  d = d.substr(0, d.find('.'));
  unsigned number = 0;
  if (auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), number); ec != std::errc() || end != d.data() + d.size())
    return false;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (const size_t abstract : {1, 0}) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + abstract, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 || errno == EAGAIN;
    ::close(fd);
    if (taken) return true;
  }
  return false;
}

class GtkWindows final : public Windows {
 public:
  bool headless() const override { return false; }
  util::Result<std::shared_ptr<Window>> create(const WindowConfig& config, const std::string& url) override {
    auto w = std::make_shared<GtkHostWindow>(config, url);
    add(w);
    return std::shared_ptr<Window>(w);
  }
};

}  // namespace

std::unique_ptr<MainLoop> make_gtk_main_loop() {
  // Without a session bus, GIO would try to start one through dbus-launch when the web view
  // sets itself up, and that can wait forever (a bare X server, a remote display). Say there is
  // none, so the facilities that need the bus fail at once instead.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  bool runtime_bus = run && *run && std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
  if ((!bus || !*bus) && !runtime_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // An X server whose last client leaves resets, and drops a connection it had taken meanwhile
  // but not yet set up; one made after that waits until the server is back. A restart is such a
  // moment: the run before it was the display's last client (its web view's process leaving
  // just after it), so a display whose server is there is asked again a few times.
  using namespace std::chrono_literals;
  for (auto pause = 50ms; !gtk_init_check(nullptr, nullptr); pause *= 2) {
    if (pause > 400ms || !x_server_listens(std::getenv("DISPLAY"))) return nullptr;
    std::this_thread::sleep_for(pause);
  }
  return std::make_unique<GlibMainLoop>();
}

std::unique_ptr<Windows> make_gtk_windows() { return std::make_unique<GtkWindows>(); }

}  // namespace pelnira::framework
