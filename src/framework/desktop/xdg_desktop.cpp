/*
 * Builds, reads and edits freedesktop key files: desktop entry text, values in a named group, the
 * defaults in mimeapps.list, and where a PNG icon sits in the hicolor theme by its own pixel size.
 * Key-file reading works on string_views into the caller's text, split into lines and matched
 * group by group. SchemeHandler joins these pieces. text_for builds the entry for an executable
 * and its schemes, current compares every file with what install would write, and install writes
 * the icons, then the entry, then mimeapps.list, each only where its content differs.
 */
#include "framework/desktop/xdg_desktop.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::framework::xdg {

namespace {

constexpr std::string_view kEntryGroup = "[Desktop Entry]";
constexpr std::string_view kDefaultsGroup = "[Default Applications]";

// A string value as the file writes it: backslash and the three escapable controls escaped.
std::string escape_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The lines of a file, each without its line break.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // Without a further line break the loop ends, so a trailing newline adds no empty line:
    // "a\n\nb\n" gives {"a", "", "b"}.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// Any line whose first non-blank character is '[' counts as a group header, whether or not it is
// well formed.
bool is_group(std::string_view line) { return trim(line).starts_with('['); }

// The key of a "Key=Value" line, or none for another line.
std::optional<std::string_view> key_of(std::string_view line) {
  auto t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(t.substr(0, eq));
}

// Only called on lines that key_of accepted, so find('=') is never npos here; "Exec = foo " gives
// "foo".
std::string_view value_of(std::string_view line) { return trim(trim(line).substr(trim(line).find('=') + 1)); }

// The values of `key` in each `group` of a key file, in order, as written.
std::vector<std::string_view> values_of(std::string_view text, std::string_view group, std::string_view key) {
  std::vector<std::string_view> out;
  bool in_group = false;
  for (auto line : lines_of(text)) {
    // in_group is reset at every header, so a group name that appears twice contributes values
    // from both places, in file order.
    if (is_group(line))
      in_group = trim(line) == group;
    else if (in_group && key_of(line) == key)
      out.push_back(value_of(line));
  }
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + ";";
  return out;
}

}  // namespace

util::Result<std::string> exec_argument(std::string_view arg) {
  if (!util::is_valid_utf8(arg)) return util::err("the program's path is not UTF-8, which a desktop entry cannot hold");
  // Quoted only when a reserved character asks for it: simpler launchers (xdg-open without a
  // desktop environment) take the first word of Exec as it is, quotes and all.
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    // The byte is compared as unsigned char so that UTF-8 bytes of 0x80 and above pass. Line
    // break, tab and carriage return pass too: they force quoting and escape_string writes them
    // out as escapes.
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f)
      return util::err("the program's path holds a control character, which a desktop entry cannot hold");
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    // '%' is doubled so a launcher does not read it as a field code: "/a%b" becomes "/a%%b".
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  // A second layer of escaping for the file itself: the path a\b becomes "a\\b" inside quotes, and
  // that is written as "a\\\\b".
  return escape_string(out);
}

std::string entry_text(const Entry& e) {
  std::string out = fmt::format("{}\nType=Application\nVersion=1.0\nName={}\n", kEntryGroup, escape_string(e.name));
  if (!e.comment.empty()) out += fmt::format("Comment={}\n", escape_string(e.comment));
  // exec is written as given, because exec_argument has already escaped it. The other strings are
  // escaped here.
  out += fmt::format("Exec={}\nIcon={}\nTerminal=false\n", e.exec, escape_string(e.icon));
  if (e.no_display) out += "NoDisplay=true\n";
  // join ends every item with ';', so {"x/a", "x/b"} becomes "x/a;x/b;".
  if (!e.mime_types.empty()) out += fmt::format("MimeType={}\n", join(e.mime_types));
  return out;
}

std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  auto values = values_of(text, kEntryGroup, key);
  if (values.empty()) return std::nullopt;
  // If the key is repeated, the first occurrence wins.
  return std::string(values.front());
}

std::optional<std::string> default_application(std::string_view mimeapps, std::string_view mime_type) {
  for (auto v : values_of(mimeapps, kDefaultsGroup, mime_type)) {
    // Only the first item of each line is looked at; a line whose first item is empty, as in
    // "=;b.desktop", is passed over entirely.
    auto first = trim(v.substr(0, v.find(';')));
    if (!first.empty()) return std::string(first);
  }
  return std::nullopt;
}

std::string with_default_application(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id) {
  const std::string ours = fmt::format("{}={}", mime_type, desktop_id);
  std::vector<std::string> out;
  bool in_defaults = false, in_first_defaults = false, placed = false;
  // A new line goes after the last line of the first defaults group that is not blank.
  std::optional<size_t> insert_at;
  for (auto line : lines_of(mimeapps)) {
    out.emplace_back(line);
    if (is_group(line)) {
      in_defaults = trim(line) == kDefaultsGroup;
      // Only the first [Default Applications] group receives a new line. Every group of that name
      // still has its lines for mime_type replaced, so duplicates are all overwritten.
      in_first_defaults = in_defaults && !insert_at;
      // Pointing just past the header means that an empty group gets the new line directly under
      // it.
      if (in_first_defaults) insert_at = out.size();
    } else if (in_defaults && key_of(line) == mime_type) {
      out.back() = ours;
      placed = true;
    } else if (in_first_defaults && !trim(line).empty()) {
      // Blank lines do not move the insertion point, so the new line goes above the blank line
      // that separates this group from the next.
      insert_at = out.size();
    }
  }
  if (!placed && insert_at) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_at), ours);
  } else if (!placed) {
    // With no defaults group, one is appended after a separating blank line; an empty mimeapps
    // gives "[Default Applications]\nx=y\n".
    if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
    out.emplace_back(kDefaultsGroup);
    out.push_back(ours);
  }
  std::string text;
  // Every line, the last included, ends with "\n".
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::optional<std::filesystem::path> hicolor_path(const std::filesystem::path& data_home, std::string_view icon_name,
                                                  std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // A PNG file starts with its signature, then the IHDR chunk: a 4-byte length, then the type at
  // offset 12, the width at 16 and the height at 20, both big-endian. An image with width and
  // height 32 therefore goes to "32x32".
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return data_home / "icons" / "hicolor" / fmt::format("{}x{}", be32(16), be32(20)) / "apps" /
         (std::string(icon_name) + ".png");
}

bool holds(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  // A missing path, or one that is not a regular file, counts as not holding the data, so the
  // caller goes on to write.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // A read failure, including a file over kTextFileBytes, also counts as a difference.
  auto text = read_file(path, kTextFileBytes);
  return text.ok() && *text == data;
}

util::Status write_if_changed(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // A file whose content matches is left untouched, keeping its mode and modification time.
  if (holds(path, data)) return {};
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    // weakly_canonical resolves the whole chain of links, even when the final target does not
    // exist yet.
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return util::err(fmt::format("failed to follow {}: {}", path.string(), ec.message()));
  }
  struct stat st {};
  // `mode` only applies to a file that does not exist yet; an existing file keeps its permission
  // bits.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;  // the user's own choice stays
  return write_file_atomic(target, data, mode);
}

std::filesystem::path SchemeHandler::entry_file() const { return data_home / "applications" / (identifier + ".desktop"); }
std::filesystem::path SchemeHandler::mimeapps_file() const { return config_home / "mimeapps.list"; }

util::Result<std::string> SchemeHandler::text_for(const std::filesystem::path& exe,
                                                  const std::vector<std::string>& schemes) const {
  auto program = exec_argument(exe.string());
  if (!program.ok()) return program.take_error();
  // "%u" is the field code that a launcher replaces with the link. The icon is named by the
  // identifier, and no_display keeps the entry out of menus.
  Entry e{name, comment, *program + " %u", identifier, true, {}};
  for (const auto& s : schemes) e.mime_types.push_back("x-scheme-handler/" + s);
  return entry_text(e);
}

bool SchemeHandler::current(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const {
  auto text = text_for(exe, schemes);
  // A path that exec_argument refuses makes the state not current, so install reports that error.
  if (!text.ok() || !holds(entry_file(), *text)) return false;
  for (const auto& icon : icons) {
    auto at = hicolor_path(data_home, identifier, icon.data);
    // Icons that are not PNG data are skipped here, as install skips them.
    if (at && !holds(*at, icon.data)) return false;
  }
  auto mimeapps = read_file(mimeapps_file(), kTextFileBytes);
  const std::string id = identifier + ".desktop";
  for (const auto& s : schemes)
    if (!mimeapps.ok() || default_application(*mimeapps, "x-scheme-handler/" + s) != id) return false;
  return true;
}

util::Status SchemeHandler::install(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const {
  auto text = text_for(exe, schemes);
  if (!text.ok()) return text.take_error();
  // The icons first: the entry names them.
  for (const auto& icon : icons) {
    auto at = hicolor_path(data_home, identifier, icon.data);
    if (!at) continue;
    if (auto s = write_if_changed(*at, icon.data); !s.ok()) return s;
  }
  if (auto s = write_if_changed(entry_file(), *text); !s.ok()) return s;
  std::error_code ec;
  std::string mimeapps;
  if (std::filesystem::exists(mimeapps_file(), ec)) {
    auto read = read_file(mimeapps_file(), kTextFileBytes);
    if (!read.ok()) return read.take_error();  // never replaced unseen
    mimeapps = std::move(*read);
  }
  std::string updated = mimeapps;
  // Each scheme is applied to the text the previous one produced. When every scheme is already the
  // default the text comes out the same, apart from a final line break being added, so the file is
  // usually left as it is.
  for (const auto& s : schemes)
    updated = with_default_application(updated, "x-scheme-handler/" + s, identifier + ".desktop");
  // 0644 only applies when mimeapps.list is new.
  return write_if_changed(mimeapps_file(), updated, 0644);
}

}  // namespace pelnira::framework::xdg
