#pragma once
// The desktop's side of the program (the GTK window host and main loop, the indicator icon, the
// save dialog and libnotify's notifications) is a module of its own, "pelnira-gui.so" beside the
// program, opened only when there is a display: a run without one maps none of the desktop
// libraries (GTK, WebKitGTK and what they pull in). The module exports one table.
#include <filesystem>
#include <memory>
#include <string_view>

#include "framework/desktop/tray.hpp"
#include "framework/desktop/window.hpp"
#include "framework/main_loop.hpp"
#include "util/result.hpp"

namespace pelnira::services::notifications {
class Notifier;
}

namespace pelnira::framework::gui {

inline constexpr std::string_view kModuleName = "pelnira-gui.so";
inline constexpr std::string_view kEntryName = "pelnira_gui_facilities";
// Raised whenever the table below changes, so that a module of another build is refused.
inline constexpr int kTableVersion = 1;

struct Facilities {
  int version = kTableVersion;
  // Initialises GTK; none when it cannot open the display.
  std::unique_ptr<MainLoop> (*make_main_loop)() = nullptr;
  std::unique_ptr<Windows> (*make_windows)() = nullptr;
  // The file chooser over a GtkWindow* (may be null).
  std::shared_ptr<SaveDialog> (*make_save_dialog)(void* parent_gtk_window) = nullptr;
  std::unique_ptr<Trays> (*make_trays)() = nullptr;
  std::shared_ptr<services::notifications::Notifier> (*make_notifier)() = nullptr;
};

// Opens the module beside the program, at the first call, when this run has a display
// (`display_available`): its table; null without a display (the run is headless). A module that
// is missing, will not load or is another build's is an error naming its path and the loader's
// reason: with a display the window needs it.
const util::Result<const Facilities*>& open();

// Opens the module as a display start would, with or without a display: for the updater's probe
// of a new version, which then ends. Always fine in a build without the desktop side.
util::Status check_module();

// The table `open` gave; null without a display or when the module could not be opened.
const Facilities* facilities();

// The module's file: beside `executable`.
std::filesystem::path module_path(const std::filesystem::path& executable);

}  // namespace pelnira::framework::gui

// The module's one export, named `kEntryName`.
extern "C" const pelnira::framework::gui::Facilities* pelnira_gui_facilities();
