// The desktop module's table: the GTK, indicator and libnotify facilities of the files beside
// this one, which the module alone links.
#include "framework/desktop/gui_module.hpp"
#include "services/notifications.hpp"

namespace pelnira::services::notifications {
std::shared_ptr<Notifier> make_libnotify_notifier();  // notifications_gtk.cpp
}

extern "C" __attribute__((visibility("default"))) const pelnira::framework::gui::Facilities* pelnira_gui_facilities() {
  namespace f = pelnira::framework;
  static const f::gui::Facilities table{
      .version = f::gui::kTableVersion,
      .make_main_loop = &f::make_gtk_main_loop,
      .make_windows = &f::make_gtk_windows,
      .make_save_dialog = &f::make_gtk_save_dialog,
      .make_trays = &f::make_gtk_trays,
      .make_notifier = &pelnira::services::notifications::make_libnotify_notifier,
  };
  return &table;
}
