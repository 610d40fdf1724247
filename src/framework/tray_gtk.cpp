// Indicator icons (StatusNotifierItem through ayatana-appindicator) with a GTK menu.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "framework/tray.hpp"

namespace pelnira::framework {

namespace {

// The callable is copied to the heap so it outlives this call. g_main_context_invoke_full on the
// default context runs it at once if the caller owns that context, or queues it otherwise.
// G_SOURCE_REMOVE makes it run once, and the destroy notify then deletes it.
void on_gtk_thread(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT,
                             +[](gpointer p) -> gboolean {
                               (*static_cast<std::function<void()>*>(p))();
                               return G_SOURCE_REMOVE;
                             },
                             job, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkTray final : public Tray {
 public:
  explicit GtkTray(TrayOptions options) : options_(std::move(options)) {}
  ~GtkTray() override {
    if (indicator_) g_object_unref(indicator_);
  }

  // Separators get neither an id entry nor a handler. Each item's id is stored as widget data that
  // g_free releases with the widget, and it is read back on activation. The handler holds `this`
  // as a raw pointer.
  util::Status build() {
    menu_ = gtk_menu_new();
    for (const auto& item : options_.menu) {
      GtkWidget* w = item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!w) return util::err("could not create the menu item " + item.id);
      if (!item.separator()) {
        gtk_widget_set_sensitive(w, item.enabled);
        items_[item.id] = GTK_MENU_ITEM(w);
        g_object_set_data_full(G_OBJECT(w), "pelnira-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* t = static_cast<GtkTray*>(self);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "pelnira-id"));
                           if (id && t->options_.on_menu) t->options_.on_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    gtk_widget_show_all(menu_);
    // The indicator is made after the menu is fully built and shown, then given that menu, its
    // title and an active status.
    indicator_ = app_indicator_new(options_.id.c_str(), options_.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return util::err("could not create the tray icon");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::string& id() const override { return options_.id; }
  // Indicators have no tooltip of their own; the title is what hosts show on hover.
  // Callers may be on any thread; GTK is touched only on the main thread.
  util::Status set_tooltip(const std::string& text) override {
    // The text is captured by value, since the caller's string may be gone by the time the job
    // runs on the GTK thread.
    on_gtk_thread([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
    return {};
  }
  util::Status set_item_text(const std::string& item_id, const std::string& text) override {
    // The lookup in `items_` happens on the caller's thread; only the label change is sent to the
    // GTK thread, holding the item pointer.
    auto it = items_.find(item_id);
    if (it == items_.end()) return util::err("no menu item " + item_id);
    GtkMenuItem* mi = it->second;
    on_gtk_thread([mi, text] { gtk_menu_item_set_label(mi, text.c_str()); });
    return {};
  }

 private:
  TrayOptions options_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkMenuItem*> items_;
};

class GtkTrays final : public Trays {
 protected:
  // When build fails, its error is returned and the half-built tray is released here.
  util::Result<std::shared_ptr<Tray>> make(TrayOptions options) override {
    auto t = std::make_shared<GtkTray>(std::move(options));
    auto s = t->build();
    if (!s.ok()) return s.take_error();
    return std::shared_ptr<Tray>(t);
  }
};

}  // namespace

std::unique_ptr<Trays> make_gtk_trays() { return std::make_unique<GtkTrays>(); }

}  // namespace pelnira::framework
