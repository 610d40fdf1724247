// The save dialog with a display: GTK's file chooser, modal over the main window. Call it on
// the GTK main thread (inline commands run there).
#include <gtk/gtk.h>

#include "framework/desktop/window.hpp"

namespace pelnira::framework {

namespace {
// Does not own the parent window; the parent may be null, and then the dialog has no parent.
class GtkSaveDialog final : public SaveDialog {
 public:
  explicit GtkSaveDialog(GtkWindow* parent) : parent_(parent) {}

  // gtk_dialog_run blocks in a nested main loop until the user answers. A cancel, or an accept
  // without a filename, gives an empty optional.
  util::Result<std::optional<std::string>> save(const std::string& default_path,
                                                const std::vector<SaveFilter>& filters) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Save", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return util::err("cannot show the save dialog");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before replacing a file that already exists, so the caller never has to.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
      // An absolute path selects that file in its folder; a bare name such as "report.csv" only
      // fills in the name field.
      if (g_path_is_absolute(default_path.c_str()))
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
      else
        gtk_file_chooser_set_current_name(chooser, default_path.c_str());
    }
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // The extension "csv" becomes the pattern "*.csv".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
    }
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The returned string is newly allocated, so it is copied into `chosen` and then freed with
      // g_free.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    // Reached on every outcome, so the dialog never outlives the call.
    gtk_widget_destroy(dialog);
    return chosen;
  }

 private:
  GtkWindow* parent_;
};
}  // namespace

std::shared_ptr<SaveDialog> make_gtk_save_dialog(void* parent_gtk_window) {
  return std::make_shared<GtkSaveDialog>(static_cast<GtkWindow*>(parent_gtk_window));
}

}  // namespace pelnira::framework
