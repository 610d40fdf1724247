#pragma once
// The notification-area icon with its menu. With a display it is a StatusNotifierItem of our
// own that reports clicks, or an ayatana indicator where the desktop's tray has no watcher for
// such items (tray_gtk.cpp), and it tells whether a tray host shows it; without one, a stand-in
// that keeps what it was told (tooltip, item texts) so the rest of the program runs the same and
// tests can look.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework {

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator() const { return id.empty(); }
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayOptions {
  std::string id;
  std::string icon;  // the icon's image file or theme name
  std::string tooltip;
  bool menu_on_left_click = false;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayEvent&)> on_icon;
  // A tray host came (true) or went (false), as `Tray::hosted` answers; on the main thread.
  std::function<void(bool hosted)> on_hosted;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual util::Status set_tooltip(const std::string& text) = 0;
  virtual util::Status set_item_text(const std::string& item_id, const std::string& text) = 0;
  // Whether a tray host shows the icon now, so that the user can come back by it; a desktop may
  // have none (a plain GNOME), or lose it while the program runs (a panel that quits).
  virtual bool hosted() const { return true; }
};

// Makes tray icons and finds them by id.
class Trays {
 public:
  virtual ~Trays() = default;
  util::Result<std::shared_ptr<Tray>> create(TrayOptions options);
  std::shared_ptr<Tray> tray(const std::string& id) const;

 protected:
  virtual util::Result<std::shared_ptr<Tray>> make(TrayOptions options) = 0;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Tray>> trays_;
};

// The stand-in without a display.
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayOptions options) : options_(std::move(options)) {}
  const std::string& id() const override { return options_.id; }
  util::Status set_tooltip(const std::string& text) override;
  util::Status set_item_text(const std::string& item_id, const std::string& text) override;

  std::string tooltip() const;
  std::vector<TrayMenuItem> menu() const;
  bool menu_on_left_click() const { return options_.menu_on_left_click; }
  const std::string& icon() const { return options_.icon; }
  // What the user would do: choose an item, act on the icon.
  void choose(const std::string& item_id) const;
  void icon_event(const TrayEvent& e) const;
  // As a desktop would: its tray host comes or goes (there is one at first).
  bool hosted() const override;
  void set_hosted(bool hosted);

 private:
  mutable std::mutex m_;
  TrayOptions options_;
  bool hosted_ = true;
};

class HeadlessTrays final : public Trays {
 protected:
  util::Result<std::shared_ptr<Tray>> make(TrayOptions options) override;
};

#ifdef PELNIRA_WITH_GUI
// Indicator icons; calls come on the GTK main thread.
std::unique_ptr<Trays> make_gtk_trays();
#endif

}  // namespace pelnira::framework
