#pragma once
// The main window, as the framework facilities of the page drive it. The window host (GTK with
// a display) implements it and registers it with `app.state().manage<WindowHost>(host)`; with
// no window (headless) none is registered and the window operations of the page do nothing.
// Every call comes on the main loop.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework {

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

#ifdef PELNIRA_WITH_GUI
// GTK's file chooser over `parent_gtk_window` (a GtkWindow*, may be null); for the window host to
// register with `app.state().manage<SaveDialog>(...)`. Runs on the GTK main thread.
std::shared_ptr<SaveDialog> make_gtk_save_dialog(void* parent_gtk_window);
#endif

}  // namespace pelnira::framework
