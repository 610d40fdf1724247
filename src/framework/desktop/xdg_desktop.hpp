#pragma once
// The freedesktop.org files through which a Linux desktop starts this program: desktop entries
// (the login session's autostart folder, the applications folder that handles the program's
// link scheme), the default handlers in mimeapps.list, and the icons in the hicolor theme.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/page/embedded.hpp"
#include "util/result.hpp"

namespace pelnira::framework::xdg {

// One argument of an Exec line as the Desktop Entry rules read it: '%' doubled and, when it holds
// a reserved character, in double quotes with '"', '`', '$' and '\' escaped; then written as the
// file's strings are (backslash, line break, tab and carriage return escaped). Fails for what an
// entry cannot hold: text that is not UTF-8, or other control characters.
util::Result<std::string> exec_argument(std::string_view arg);

struct Entry {
  std::string name;
  std::string comment;  // none when empty
  std::string exec;     // the whole Exec value, its arguments quoted already
  std::string icon;
  bool no_display = false;               // kept out of menus: there only to be started
  std::vector<std::string> mime_types;  // "x-scheme-handler/pelnira"
};
// The entry's whole text: one [Desktop Entry] group, of type Application.
std::string entry_text(const Entry& entry);

// The value of `key` in the [Desktop Entry] group, as written (escapes kept); none without it.
std::optional<std::string> entry_value(std::string_view text, std::string_view key);

// The first desktop entry that mimeapps.list names as the default for `mime_type`; none
// without one.
std::optional<std::string> default_application(std::string_view mimeapps, std::string_view mime_type);
// mimeapps.list with `desktop_id` the default for `mime_type` in [Default Applications]; every
// other line stays as it was.
std::string with_default_application(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id);

// Where `png` goes in the hicolor theme under `data_home` as `icon_name`, by its own size
// ("icons/hicolor/32x32/apps/NAME.png"); none for data that is not a PNG image.
std::optional<std::filesystem::path> hicolor_path(const std::filesystem::path& data_home, std::string_view icon_name,
                                                  std::string_view png);

// Whether the file holds exactly `data`.
bool holds(const std::filesystem::path& path, std::string_view data);
// Writes `data` atomically unless the file holds it already. A symbolic link is followed, so a
// file kept elsewhere (a dotfiles folder) is written where it lives.
util::Status write_if_changed(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// The entry that makes this program the handler of its link schemes, with its icons, under the
// user's data and configuration folders.
struct SchemeHandler {
  std::filesystem::path data_home;    // $XDG_DATA_HOME
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME
  std::string identifier;             // names the entry ("<identifier>.desktop") and its icon
  std::string name;
  std::string comment;
  std::span<const embedded::File> icons;

  std::filesystem::path entry_file() const;
  std::filesystem::path mimeapps_file() const;
  // Whether the entry, the icons and the defaults are exactly what `install` writes for `exe`.
  bool current(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const;
  // Writes what differs: the entry ("Exec" the program with the link), the icons, and each
  // scheme's default in mimeapps.list.
  util::Status install(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const;

 private:
  util::Result<std::string> text_for(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const;
};

}  // namespace pelnira::framework::xdg
