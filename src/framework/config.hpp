#pragma once
// The application configuration the framework is built from: identity, the windows and their
// page, icons, facility settings and the capability that says which framework operations the
// page may call. The program fixes every value when it is built; nothing is read at run time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelnira::framework {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string author;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the page's entry among the embedded page files
  std::string title;
  int width = 800;
  int height = 600;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;
  // Created when the event loop becomes ready.
  bool create = true;
};

struct PageConfig {
  std::string dist_dir;  // the page's build output, relative to the native project
  std::string dev_url;   // what a development build loads instead
  // No content security policy set by the configuration.
  std::string csp;
};

struct UpdaterConfig {
  bool active = false;
  // With "{{target}}", "{{arch}}" and "{{current_version}}" filled in by the updater.
  std::vector<std::string> endpoints;
  std::string pubkey;  // Minisign public key file, standard base64
};

struct DeepLinkConfig {
  std::vector<std::string> desktop_schemes;
};

// Folders the file-system facility may write into (sub-folders included).
enum class UserFolder { Home, Desktop, Downloads, Documents, Pictures };

struct Scope {
  std::vector<UserFolder> folders;       // file system
  std::vector<std::string> url_schemes;  // opener
  std::vector<std::string> programs;     // shell: programs that execute or spawn may name
};

// The operations of one facility the page may call, by the facility's and the operation's names
// as they travel over the bridge ("plugin:window|minimize": facility "window", operation
// "minimize").
struct Permission {
  std::string facility;
  std::vector<std::string> operations;
  Scope scope;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<Permission> permissions;

  const Permission* find(std::string_view facility) const;
  // Whether a page in `window` may call `operation` of `facility`.
  bool allows(std::string_view window, std::string_view facility, std::string_view operation) const;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  PageConfig page;
  std::vector<std::string> bundle_icons;
  std::string default_window_icon;  // 32 x 32 RGBA; the tray uses it too
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
  std::vector<Capability> capabilities;

  const WindowConfig* window(std::string_view label) const;
  // Whether any capability lets the page in `window` call the operation.
  bool allows(std::string_view window, std::string_view facility, std::string_view operation) const;
  // What the capabilities of `window` let its page reach through `facility`: their scopes for
  // it, joined in order without repeats.
  Scope scope(std::string_view window, std::string_view facility) const;
};

}  // namespace pelnira::framework
