/*
 * Assembles the application configuration the framework starts from: identity, one main window,
 * the page sources, bundle icons, the deep-link scheme, the updater and one capability granting
 * the page its operations. build checks the two updater deployment values and returns an error
 * instead of a configuration when either is malformed. The no-argument build passes it the values
 * fixed at build time. build_on_thread runs that build on a fresh thread with a larger stack and
 * waits for it. It turns a failure into a line on standard error and a process exit.
 */
#include "lib/config.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "framework/state.hpp"
#include "util/base64.hpp"

namespace pelnira::lib::config {

namespace {

using framework::Permission;
using framework::UserFolder;

// Shorthand for one permission entry. A scope that is left out is default-constructed, like the
// explicit Scope{} given to "shell" below.
Permission allow(std::string facility, std::vector<std::string> operations, framework::Scope scope = {}) {
  return Permission{std::move(facility), std::move(operations), std::move(scope)};
}

// The single capability, bound to the window labelled "main", which is the label build gives its
// only window. It lists, per facility, the operations granted to that window; some facilities also
// carry a scope.
framework::Capability main_capability() {
  framework::Capability c;
  c.identifier = "default";
  c.windows = {"main"};
  c.permissions = {
      allow("app", {"version", "name", "identifier", "website_url", "page_url_file"}),
      allow("event", {"emit", "emit_to", "listen", "unlisten"}),
      allow("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      allow("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                     "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"}),
      allow("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                     "is_absolute"}),
      allow("resources", {"close"}),
      allow("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}),
      allow("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}),
      allow("window",
            {// read-only queries
             "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
             "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
             "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
             "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
             "cursor_position", "theme",
             // and what the page's title bar and flows need
             "show", "hide", "close", "minimize", "unminimize", "set_focus", "start_dragging", "toggle_maximize"}),
      allow("autostart", {"enable", "disable", "is_enabled"}),
      allow("deep-link", {"get_current"}),
      allow("dialog", {"save"}),
      allow("fs", {"open", "write", "write_file"},
            framework::Scope{{UserFolder::Home, UserFolder::Desktop, UserFolder::Downloads, UserFolder::Documents,
                              UserFolder::Pictures},
                             {},
                             {}}),
      allow("notification", {"is_permission_granted", "request_permission", "notify", "show",
                             "register_action_types", "register_listener", "cancel", "get_pending", "get_active",
                             "remove_active", "check_permissions", "create_channel", "delete_channel",
                             "list_channels"}),
      allow("opener", {"open_url", "reveal_item_in_dir"}, framework::Scope{{}, {"mailto", "tel", "http", "https"}, {}}),
      allow("process", {"exit", "restart"}),
      allow("crash-report", {"envelope", "breadcrumb"}),
      // No program is in scope, so execute and spawn refuse every program.
      allow("shell", {"open", "execute", "spawn"}, framework::Scope{}),
      allow("store", {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values",
                      "entries", "length", "reload", "save"}),
      allow("updater", {"enabled", "check", "download", "install", "download_and_install"}),
      allow("log", {"log"}),
  };
  return c;
}

}  // namespace

util::Result<framework::AppConfig> build(const std::string& updater_endpoint, const std::string& updater_pubkey) {
  framework::AppConfig c;
  c.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier), std::string(kPackageName),
                "Pelnira: CS2 route optimizer for players in Turkey", "Pelnira"};

  // The label must match the "main" that main_capability names, since that is how the capability
  // is tied to this window.
  framework::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Pelnira";
  w.width = 450;
  w.height = 700;
  w.center = true;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = true;
  w.visible = true;
  w.focus = true;
  w.drag_drop = true;
  c.windows.push_back(w);

  c.page = {"../dist", "http://localhost:1420", ""};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.default_window_icon = "icons/32x32.png";
  c.deep_link.desktop_schemes = {"pelnira"};

  // The updater stays active even when no endpoint is given; its endpoint list is then simply
  // empty.
  c.updater.active = true;
  if (!updater_endpoint.empty()) {
    if (updater_endpoint.rfind("https://", 0) != 0)
      return util::err(fmt::format("updater endpoint must be an https address: {}", updater_endpoint));
    c.updater.endpoints.push_back(updater_endpoint);
  }
  if (!updater_pubkey.empty()) {
    // The key is only checked for being decodable. The text is stored as given, and an empty key
    // is stored empty without a check.
    auto decoded = util::base64_decode(updater_pubkey);
    if (!decoded.ok()) return util::err("updater public key is not standard base64");
  }
  c.updater.pubkey = updater_pubkey;

  c.capabilities.push_back(main_capability());
  return c;
}

util::Result<framework::AppConfig> build() { return build(PELNIRA_UPDATER_ENDPOINT, PELNIRA_UPDATER_PUBKEY); }

void run_on_config_thread(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // kConfigStackBytes is 8 * 1024 * 1024, the 8 MiB named in the fatal message. When this call
  // fails, rc stays nonzero, no thread is created and the check below reaches fatal.
  int rc = pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          pthread_setname_np(pthread_self(), "app-config");
          (*static_cast<const std::function<void()>*>(arg))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&fn));
  }
  // The attributes are released on both paths, before any fatal stop.
  pthread_attr_destroy(&attr);
  if (rc != 0) framework::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
}

framework::AppConfig build_on_thread() {
  // The optional is filled inside the worker's lambda and read only after run_on_config_thread has
  // joined the thread. The join orders the write before these reads.
  std::optional<util::Result<framework::AppConfig>> out;
  run_on_config_thread([&] { out.emplace(build()); });
  if (!out->ok()) {
    std::fprintf(stderr, "failed to build the application configuration: %s\n", out->error().c_str());
    std::fflush(stderr);
    // _Exit ends the process at once without running exit handlers or static destructors, hence
    // the explicit flush of the message first.
    std::_Exit(101);
  }
  return std::move(**out);
}

}  // namespace pelnira::lib::config
