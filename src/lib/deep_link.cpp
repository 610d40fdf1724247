#include "lib/deep_link.hpp"

#include <fmt/format.h>

#include <array>

#include "framework/deep_link.hpp"
#include "framework/log.hpp"
#include "lib/tray.hpp"
#include "util/unicode.hpp"

namespace pelnira::lib {

namespace {

namespace log = framework::log;
constexpr std::string_view kTarget = "pelnira_app_lib";
constexpr std::string_view kVerbatim = "\\\\?\\";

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

bool valid_drive_path(std::string_view p) {
  if (p.size() > 260 || p.size() < 3) return false;
  char d = p[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || p[1] != ':' || p[2] != '\\') return false;
  std::string_view rest = p.substr(3);
  size_t start = 0;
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
  if (path.rfind(kVerbatim, 0) == 0) {
    std::string_view plain = path.substr(kVerbatim.size());
    if (valid_drive_path(plain)) return std::string(plain);
  }
  return std::string(path);
}

std::string open_command(std::string_view exe) { return fmt::format("\"{}\" \"%1\"", exe); }

util::Result<bool> is_registered(platform::Registry& registry, std::string_view scheme, const std::string& exe) {
  auto key = registry.open_key(platform::RegistryHive::ClassesRoot, command_key(scheme), platform::RegistryAccess::Read);
  if (!key.ok()) return false;
  auto value = (*key)->read_string("");
  if (!value.ok()) return value.take_error();
  return *value == open_command(exe);
}

util::Status register_all(platform::Registry& registry, const std::vector<std::string>& schemes, const std::string& exe) {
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
  return {};
}

void ensure_deep_link_registered(platform::Registry& registry, const std::vector<std::string>& schemes,
                                 const ExecutablePath& executable) {
  auto exe = executable();
  std::string path = exe.ok() ? registry_exe_path(exe->string()) : std::string();
  // Without our path an absent key still counts as plainly missing, with no warning.
  util::Result<bool> registered = false;
  if (exe.ok())
    registered = is_registered(registry, kDeepLinkScheme, path);
  else if (registry.open_key(platform::RegistryHive::ClassesRoot, command_key(kDeepLinkScheme), platform::RegistryAccess::Read).ok())
    registered = util::Result<bool>(util::err(exe.error()));
  if (registered.ok() && *registered) {
    log::info(kTarget, "[lib] deep-link scheme already registered");
    return;
  }
  if (!registered.ok()) log::warn(kTarget, "[lib] deep-link is_registered failed: {}", registered.error());
  log::info(kTarget, "[lib] deep-link scheme missing or stale, registering");
  if (schemes.empty()) return;
  if (!exe.ok()) {
    log::warn(kTarget, "[lib] deep-link register_all failed: {}", exe.error());
    return;
  }
  if (auto s = register_all(registry, schemes, path); !s.ok())
    log::warn(kTarget, "[lib] deep-link register_all failed: {}", s.error());
}

std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  const std::string& link = args[1];
  size_t colon = link.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = link.substr(0, colon);
  auto ascii_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  // A link is one token: no spaces, no control characters.
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  if (!util::is_valid_utf8(link)) return std::nullopt;
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& s : schemes)
    if (s == scheme) return scheme + link.substr(colon);
  return std::nullopt;
}

void on_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  if (auto link = deep_link_of(args, {std::string(kDeepLinkScheme)})) {
    if (auto links = app.try_state<framework::DeepLinks>()) links->set_current({*link});
    (void)app.emit("deep-link://new-url", util::json::array({*link}));
  }
  show_main_window(app);
}

}  // namespace pelnira::lib
