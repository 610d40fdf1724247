/*
 * Keeps the system's handler for the deep-link scheme pointed at this executable, and turns a
 * second launch's arguments into a link for the running instance. At start-up,
 * ensure_deep_link_registered compares the open command under HKEY_CLASSES_ROOT, and the desktop
 * handler entry when one is given, with this executable's path. When they differ it calls
 * register_all, logging rather than failing. registry_exe_path strips a verbatim prefix only when
 * valid_drive_path accepts the rest. On a second launch, on_second_instance passes the arguments
 * through deep_link_of, which normalizes the single argument with normalize_url and checks its
 * scheme. It then stores and emits the link and shows the main window.
 */
#include "lib/deep_link.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <array>

#include "framework/deep_link.hpp"
#include "framework/log.hpp"
#include "lib/run.hpp"
#include "lib/tray.hpp"
#include "util/ip_text.hpp"
#include "util/unicode.hpp"

namespace pelnira::lib {

namespace {

namespace log = framework::log;
constexpr std::string_view kVerbatim = "\\\\?\\";

// A path component names a device when the part before its first dot, upper-cased and with
// trailing spaces removed, is CON, PRN, AUX or NUL, or COM or LPT followed by one digit from 1 to
// 9. "com1.txt" and "NUL " match; "COM0" and "CONSOLE" do not.
bool reserved_device_name(std::string_view part) {
  std::string stem = util::to_upper(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto n : plain)
    if (stem == n) return true;
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' && stem[3] <= '9')
    return true;
  return false;
}

// Accepts only a drive-letter path of 3 to 260 characters whose components hold no forbidden
// character, no trailing dot or space and no device name. "C:\Apps\p.exe" passes, while "C:\a\\b",
// "C:\con.txt" and "C:\dir." fail.
bool valid_drive_path(std::string_view p) {
  if (p.size() > 260 || p.size() < 3) return false;
  char d = p[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || p[1] != ':' || p[2] != '\\') return false;
  std::string_view rest = p.substr(3);
  size_t start = 0;
  // The <= lets a final empty component be seen once, so "C:\" and a trailing backslash are
  // accepted. start then passes rest.size() and the loop ends.
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty()) {
      if (end != rest.size()) return false;  // "\\" inside the path
    } else {
      if (part.back() == '.' || part.back() == ' ' || reserved_device_name(part)) return false;
      for (unsigned char c : part)
        if (c < 0x20 || std::string_view("<>:\"/|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    start = end + 1;
  }
  return true;
}

// The scheme's open command, under HKEY_CLASSES_ROOT.
std::string command_key(std::string_view scheme) { return fmt::format("{}\\shell\\open\\command", scheme); }

}  // namespace

std::string registry_exe_path(std::string_view path) {
  // "\\?\C:\App\p.exe" becomes "C:\App\p.exe". "\\?\UNC\host\share\p.exe" and any path without the
  // prefix are returned unchanged.
  if (path.rfind(kVerbatim, 0) == 0) {
    std::string_view plain = path.substr(kVerbatim.size());
    if (valid_drive_path(plain)) return std::string(plain);
  }
  return std::string(path);
}

std::string open_command(std::string_view exe) { return fmt::format("\"{}\" \"%1\"", exe); }

util::Result<bool> is_registered(platform::Registry& registry, std::string_view scheme, const std::string& exe) {
  auto key = registry.open_key(platform::RegistryHive::ClassesRoot, command_key(scheme), platform::RegistryAccess::Read);
  // Any failure to open, including an absent key, reads as not registered rather than as an error.
  if (!key.ok()) return false;
  // The empty name reads the key's default value, which register_all fills with open_command.
  auto value = (*key)->read_string("");
  if (!value.ok()) return value.take_error();
  // An exact string comparison, so a path with different quoting or letter case counts as stale
  // and is rewritten.
  return *value == open_command(exe);
}

util::Status register_all(platform::Registry& registry, const std::vector<std::string>& schemes, const std::string& exe,
                          const framework::xdg::SchemeHandler* desktop) {
  // Each scheme gets its own key under the current user's classes, holding a description, an empty
  // "URL Protocol" value, the icon entry "exe,0" and the open command. The first failed step
  // returns its error, leaving the schemes before it written.
  for (const auto& scheme : schemes) {
    auto key = registry.create_key(platform::RegistryHive::CurrentUser, "Software\\Classes\\" + scheme);
    if (!key.ok()) return key.take_error();
    if (auto s = (*key)->write_string("", "URL:com.pelnira.app protocol"); !s.ok()) return s;
    if (auto s = (*key)->write_string("URL Protocol", ""); !s.ok()) return s;
    auto icon = (*key)->create_subkey("DefaultIcon");
    if (!icon.ok()) return icon.take_error();
    if (auto s = (*icon)->write_string("", exe + ",0"); !s.ok()) return s;
    auto command = (*key)->create_subkey("shell\\open\\command");
    if (!command.ok()) return command.take_error();
    if (auto s = (*command)->write_string("", open_command(exe)); !s.ok()) return s;
  }
  // The desktop entry is written once for all schemes, and only after every registry write
  // succeeded.
  if (desktop && !schemes.empty()) return desktop->install(exe, schemes);
  return {};
}

void ensure_deep_link_registered(platform::Registry& registry, const std::vector<std::string>& schemes,
                                 const ExecutablePath& executable, const framework::xdg::SchemeHandler* desktop) {
  auto exe = executable();
  std::string path = exe.ok() ? registry_exe_path(exe->string()) : std::string();
  // Without our path an absent key still counts as plainly missing, with no warning.
  util::Result<bool> registered = false;
  // With a path, the registry entry is compared against it. Without one, an existing key cannot be
  // checked, so the result becomes a failure carrying the lookup error and is logged below; an
  // absent key stays plainly false.
  if (exe.ok())
    registered = is_registered(registry, kDeepLinkScheme, path);
  else if (registry.open_key(platform::RegistryHive::ClassesRoot, command_key(kDeepLinkScheme), platform::RegistryAccess::Read).ok())
    registered = util::Result<bool>(util::err(exe.error()));
  // The desktop's handler entry counts as part of the registration: what a link opens there.
  if (registered.ok() && *registered && desktop && !desktop->current(path, schemes)) registered = false;
  if (registered.ok() && *registered) {
    log::info(kLogTarget, "[lib] deep-link scheme already registered");
    return;
  }
  if (!registered.ok()) log::warn(kLogTarget, "[lib] deep-link is_registered failed: {}", registered.error());
  log::info(kLogTarget, "[lib] deep-link scheme missing or stale, registering");
  if (schemes.empty()) return;
  // With no executable path there is nothing to write into the command, so the lookup error is
  // logged instead.
  if (!exe.ok()) {
    log::warn(kLogTarget, "[lib] deep-link register_all failed: {}", exe.error());
    return;
  }
  if (auto s = register_all(registry, schemes, path, desktop); !s.ok())
    log::warn(kLogTarget, "[lib] deep-link register_all failed: {}", s.error());
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Appends `text` with every byte of the set (and every control or non-ASCII byte) as "%XX".
void percent_encode(std::string& out, std::string_view text, std::string_view set) {
  // Each escaped byte becomes two upper-case hex digits, high nibble first: a space (0x20) gives
  // "%20" and the byte 0xC3 gives "%C3". Bytes outside printable ASCII are escaped whatever `set`
  // holds, so an empty set escapes only those.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || set.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The escape sets, one per URL part. kForbiddenHostSet is not used for escaping; it rejects a host
// outright.
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kForbiddenHostSet = " #/:<>?@[\\]^|";

// Only ASCII letters are folded, which is all the dot-segment spellings below need.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
// "." and ".." also count in percent-encoded spellings, so "%2E" and ".%2e" are treated as dot
// segments.
bool single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The path's segments after "." and ".." are applied; `text` is what follows its leading "/".
std::vector<std::string> path_segments(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    // ".." drops the previous segment but never goes above the root. A dot segment at the end
    // leaves an empty segment so the path keeps its trailing slash: "a/b/.." yields ["a", ""],
    // written as "/a/", and ".." alone yields [""], written as "/".
    if (double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      // Every other segment is kept, empty ones included, with the path set escaped.
      std::string encoded;
      percent_encode(encoded, seg, kPathSet);
      out.push_back(std::move(encoded));
    }
    if (last) return out;
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view input) {
  // Surrounding controls and spaces go, and so does every tab and line break inside.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  // Checked after tabs and line breaks are removed, so invalid UTF-8 anywhere returns nothing.
  if (!util::is_valid_utf8(text)) return std::nullopt;

  const size_t colon = text.find(':');
  // A scheme needs at least one character before the first colon: a letter first, then only
  // letters, digits, "+", "-" or ".". Anything else means no absolute URL.
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  std::string out;
  for (char c : std::string_view(text).substr(0, colon)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out += ':';

  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment is cut at the first "#" before the query is looked for, so a "?" after the "#"
  // stays in the fragment.
  const size_t hash = rest.find('#');
  std::optional<std::string_view> fragment;
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  std::optional<std::string_view> query;
  if (question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    std::string userinfo;
    // The last "@" ends the credentials, so an earlier "@" is kept and escaped. The first ":" in
    // them separates the password, and an empty password drops its colon: "u:@h" becomes "u@h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      const size_t sep = user.find(':');
      percent_encode(userinfo, user.substr(0, sep), kUserinfoSet);
      if (sep != std::string_view::npos && sep + 1 < user.size()) {
        userinfo += ':';
        percent_encode(userinfo, user.substr(sep + 1), kUserinfoSet);
      }
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // A colon counts as the port separator only after any "]", so "[::1]" has no port while
    // "[::1]:8080" does.
    const size_t bracket = authority.rfind(']');
    const size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    std::string host_text;
    if (host.starts_with('[')) {
      if (!host.ends_with(']')) return std::nullopt;
      auto a6 = util::parse_ipv6(host.substr(1, host.size() - 2));
      if (!a6) return std::nullopt;
      char buf[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &*a6, buf, sizeof buf);
      host_text = fmt::format("[{}]", buf);
    } else {
      // An opaque host: these characters can never stand in one.
      for (char c : host)
        if (kForbiddenHostSet.find(c) != std::string_view::npos || c == '\0') return std::nullopt;
      // An opaque host keeps its case; only control and non-ASCII bytes are escaped.
      percent_encode(host_text, host, "");
    }
    std::string port_text;
    if (port && !port->empty()) {
      uint32_t value = 0;
      // The bound is checked after each digit, so the value never overflows. Leading zeros are
      // allowed: "0080" gives 80, while "65536" returns nothing. An empty port is dropped along
      // with its colon.
      for (char c : *port) {
        if (!ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      port_text = std::to_string(value);
    }
    // Credentials or a port need a host to belong to.
    if (host_text.empty() && (!userinfo.empty() || !port_text.empty())) return std::nullopt;
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host_text;
    if (!port_text.empty()) out += ":" + port_text;
    // After an authority the path is either empty or starts with "/", which is skipped before
    // splitting.
    if (!rest.empty())
      for (const auto& seg : path_segments(rest.substr(1))) out += "/" + seg;
  } else if (rest.starts_with('/')) {
    auto segments = path_segments(rest.substr(1));
    // "//" would read back as a host.
    if (segments.size() > 1 && segments.front().empty()) out += "/.";
    for (const auto& seg : segments) out += "/" + seg;
  } else {
    // A path without a leading slash stays opaque: no dot segments are applied, and only control
    // and non-ASCII bytes are escaped.
    percent_encode(out, rest, "");
  }
  if (query) {
    out += '?';
    percent_encode(out, *query, kQuerySet);
  }
  if (fragment) {
    out += '#';
    percent_encode(out, *fragment, kFragmentSet);
  }
  return out;
}

std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  // Exactly one argument must follow the program. The scheme comparison below is exact and
  // normalize_url has lowered the link's scheme, so only lower-case entries in `schemes` can
  // match.
  if (args.size() != 2) return std::nullopt;
  auto url = normalize_url(args[1]);
  if (!url) return std::nullopt;
  const std::string scheme = url->substr(0, url->find(':'));
  for (const auto& s : schemes)
    if (s == scheme) return url;
  return std::nullopt;
}

void on_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  if (auto link = deep_link_of(args, {std::string(kDeepLinkScheme)})) {
    // The stored current link is replaced before the event is emitted; the emit result is
    // discarded.
    if (auto links = app.try_state<framework::DeepLinks>()) links->set_current({*link});
    (void)app.emit("deep-link://new-url", util::json::array({*link}));
  }
  // Runs on every second launch, with or without a link.
  show_main_window(app);
}

}  // namespace pelnira::lib
