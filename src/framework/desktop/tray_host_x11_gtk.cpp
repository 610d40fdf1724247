// The XEmbed system tray of an X display: a tray manager holds the selection
// "_NET_SYSTEM_TRAY_S" followed by the screen's number. A file apart from tray_gtk.cpp, whose
// names the X headers' macros would otherwise meet.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

#include <functional>
#include <string>

namespace pelnira::framework::x11 {

std::string system_tray_selection() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
  return "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(GDK_DISPLAY_XDISPLAY(display)));
}

bool system_tray_manager_present() {
  const std::string selection = system_tray_selection();
  if (selection.empty()) return false;
  GdkDisplay* display = gdk_display_get_default();
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

namespace {
struct SystemTrayWatch {
  std::function<void(bool)> changed;
  Atom selection;
  int fixes_events;  // the XFixes extension's first event number
};

GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* watch = static_cast<const SystemTrayWatch*>(data);
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type != watch->fixes_events + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
  const auto* n = reinterpret_cast<const XFixesSelectionNotifyEvent*>(e);
  // Told from the event rather than asked again: the events come in order, while the owner asked
  // now may already be a later one's.
  if (n->selection == watch->selection)
    watch->changed(n->subtype == XFixesSetSelectionOwnerNotify && n->owner != None);
  return GDK_FILTER_CONTINUE;
}
}  // namespace

void* watch_system_tray(std::function<void(bool present)> changed) {
  const std::string selection = system_tray_selection();
  if (selection.empty()) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int fixes_events = 0, fixes_errors = 0;
  if (!XFixesQueryExtension(x, &fixes_events, &fixes_errors)) return nullptr;
  auto* watch = new SystemTrayWatch{std::move(changed), gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()),
                                    fixes_events};
  // A manager that takes the selection, and one that ends (its window or its connection gone).
  XFixesSelectSelectionInput(x, DefaultRootWindow(x), watch->selection,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  gdk_window_add_filter(nullptr, &on_x_event, watch);
  return watch;
}

void unwatch_system_tray(void* watch) {
  if (!watch) return;
  gdk_window_remove_filter(nullptr, &on_x_event, watch);
  delete static_cast<SystemTrayWatch*>(watch);
}

}  // namespace pelnira::framework::x11
