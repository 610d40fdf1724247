#pragma once
// The program's windows. With a display each is a GTK window holding a WebKitGTK view; without
// one (or with PELNIRA_HEADLESS=1) there is no window, and the page address, token included,
// goes to a file only the user can read (`page_url_file`), for a browser or a test to open.
//
// The main window, as the framework facilities of the page drive it. The window host (GTK with
// a display) implements it and registers it with `app.state().manage<WindowHost>(host)`; with
// no window (headless) none is registered and the window operations of the page do nothing.
// Every call comes on the main loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.hpp"
#include "framework/main_loop.hpp"
#include "framework/paths.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

// What the page's read-only window queries answer.
struct WindowInfo {
  int x = 0, y = 0;  // outer position on the screen
  int width = 0, height = 0;
  double scale_factor = 1.0;
  bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = true,
       resizable = true, maximizable = true, minimizable = true, closable = true, visible = false, enabled = true,
       always_on_top = false;
  std::string title;
  std::string theme = "light";
};
// The window as its configuration describes it, before the toolkit says more.
WindowInfo window_info(const WindowConfig& config);

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void toggle_maximize() = 0;
  // A close request, as the title bar's close button makes it: the program's close handler
  // decides what happens (the main window hides).
  virtual void request_close() = 0;
  // Whether the window is shown; a host that cannot tell says it is.
  virtual bool is_visible() const { return true; }
  // Starts moving the window with the pressed primary button.
  virtual void start_dragging() = 0;
  // The window's state as the toolkit reports it; none: as configured, with `is_visible`.
  virtual std::optional<WindowInfo> info() const { return std::nullopt; }
  // Shows or hides the page's developer tools, where the toolkit has them.
  virtual void toggle_devtools() {}
};

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The save dialog, shown over the main window; registered by the window host like `WindowHost`.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The chosen absolute path, or none when the user cancelled.
  virtual util::Result<std::optional<std::string>> save(const std::string& default_path,
                                                        const std::vector<SaveFilter>& filters) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // All on the main thread.
  virtual util::Status show() = 0;
  virtual util::Status hide() = 0;
  virtual util::Status set_focus() = 0;
  virtual util::Status minimize() = 0;
  virtual util::Status unminimize() = 0;
  virtual util::Status toggle_maximize() = 0;
  // Closes the window for good (a close request from the user goes to the hook instead).
  virtual util::Status close() = 0;
  // Starts a window move with the pressed primary button.
  virtual util::Status start_dragging() = 0;
  virtual bool is_visible() const = 0;
  // The window's state as the toolkit reports it; none where it reports nothing.
  virtual std::optional<WindowInfo> info() const { return std::nullopt; }
  // A close request as the user makes it: the hook decides, else the window closes.
  void request_close();
  // The toolkit's window (a GtkWindow*), or null without one.
  virtual void* native_handle() const { return nullptr; }

  // The user asked to close the window; the hook decides. Returning true keeps it open.
  using CloseRequestHook = std::function<bool(Window&)>;
  virtual void on_close_requested(CloseRequestHook hook) = 0;

 protected:
  virtual CloseRequestHook close_hook() const = 0;
};

// The windows of this run and how they are made: GTK with a display, none without.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool headless() const = 0;
  // Creates the window of `config` loading `url` (on the main thread).
  virtual util::Result<std::shared_ptr<Window>> create(const WindowConfig& config, const std::string& url) = 0;
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

 protected:
  void add(std::shared_ptr<Window> w);

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Window>> windows_;
};

// Whether this run has a display to show a window on: no when PELNIRA_HEADLESS is "1", when
// neither DISPLAY nor WAYLAND_DISPLAY is set, or when built without the window host.
bool display_available();

// "page-url" in the runtime folder.
std::filesystem::path page_url_file(const AppPaths& paths);

// No display: windows exist only as state, and the page address is written to `page_url_file`
// (folder 0700, file 0600), removed again when the host goes.
std::unique_ptr<Windows> make_headless_windows(const AppPaths& paths);

// The page facilities' view of a window: its operations, failures ignored.
std::shared_ptr<WindowHost> window_host_for(std::shared_ptr<Window> window);

#ifdef PELNIRA_WITH_GUI
// Initialises GTK; none when it cannot open the display.
std::unique_ptr<MainLoop> make_gtk_main_loop();
std::unique_ptr<Windows> make_gtk_windows();
// GTK's file chooser over `parent_gtk_window` (a GtkWindow*, may be null); for the window host to
// register with `app.state().manage<SaveDialog>(...)`. Runs on the GTK main thread.
std::shared_ptr<SaveDialog> make_gtk_save_dialog(void* parent_gtk_window);
#endif

}  // namespace pelnira::framework
