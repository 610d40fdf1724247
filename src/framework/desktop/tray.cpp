/*
 * Trays::create() hands construction to the subclass's make() and keeps only the trays that were
 * made successfully. They are stored under a mutex so tray() can find them by id. HeadlessTray
 * keeps its options under its own mutex, and its setters change that copy. choose(), icon_event()
 * and set_hosted() act as the user or the desktop would, by calling the option callbacks.
 */
#include "framework/desktop/tray.hpp"

namespace pelnira::framework {

util::Result<std::shared_ptr<Tray>> Trays::create(TrayOptions options) {
  auto t = make(std::move(options));
  if (!t.ok()) return t;
  std::lock_guard l(m_);
  // Ids are not checked for duplicates; tray() returns the first one created.
  trays_.push_back(*t);
  return t;
}

std::shared_ptr<Tray> Trays::tray(const std::string& id) const {
  std::lock_guard l(m_);
  for (const auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}

util::Status HeadlessTray::set_tooltip(const std::string& text) {
  std::lock_guard l(m_);
  options_.tooltip = text;
  return {};
}

util::Status HeadlessTray::set_item_text(const std::string& item_id, const std::string& text) {
  std::lock_guard l(m_);
  for (auto& item : options_.menu)
    if (item.id == item_id) {
      item.text = text;
      return {};
    }
  return util::err("no menu item " + item_id);
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard l(m_);
  return options_.tooltip;
}

std::vector<TrayMenuItem> HeadlessTray::menu() const {
  std::lock_guard l(m_);
  return options_.menu;
}

void HeadlessTray::choose(const std::string& item_id) const {
  // Walks a copy taken under the lock, so on_menu runs without holding it; unknown or disabled ids
  // do nothing.
  for (const auto& item : menu())
    if (item.id == item_id && item.enabled && options_.on_menu) options_.on_menu(item_id);
}

void HeadlessTray::icon_event(const TrayEvent& e) const {
  if (options_.on_icon) options_.on_icon(e);
}

bool HeadlessTray::hosted() const {
  std::lock_guard l(m_);
  return hosted_;
}

// The callback fires only on a real change, and it runs after the lock is released.
void HeadlessTray::set_hosted(bool hosted) {
  {
    std::lock_guard l(m_);
    if (hosted_ == hosted) return;
    hosted_ = hosted;
  }
  if (options_.on_hosted) options_.on_hosted(hosted);
}

util::Result<std::shared_ptr<Tray>> HeadlessTrays::make(TrayOptions options) {
  return std::shared_ptr<Tray>(std::make_shared<HeadlessTray>(std::move(options)));
}

}  // namespace pelnira::framework
