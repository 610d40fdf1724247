#pragma once
// The deep-link scheme's registration for this executable, and links handed over by a second
// launch.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/desktop/xdg_desktop.hpp"
#include "platform/registry.hpp"
#include "util/result.hpp"

namespace pelnira::lib {

inline constexpr std::string_view kDeepLinkScheme = "pelnira";

// The executable path as the registry entries hold it: a verbatim "\\?\" prefix is dropped when
// the path is a drive path that stays valid without it.
std::string registry_exe_path(std::string_view path);
// "\"{exe}\" \"%1\"".
std::string open_command(std::string_view exe);

// Whether the scheme's open command under HKEY_CLASSES_ROOT is exactly ours; an absent key is
// false, an unreadable value or executable path a failure.
util::Result<bool> is_registered(platform::Registry& registry, std::string_view scheme, const std::string& exe);
// Writes each scheme under HKEY_CURRENT_USER\Software\Classes, then, with a `desktop`, the
// desktop's handler entry for them all; stops at the first failure.
util::Status register_all(platform::Registry& registry, const std::vector<std::string>& schemes, const std::string& exe,
                          const framework::xdg::SchemeHandler* desktop = nullptr);

using ExecutablePath = std::function<util::Result<std::filesystem::path>()>;
// The start-up check: logs and registers when missing or stale (in the registry, or in the
// desktop's handler entry when there is a `desktop`); never fails.
void ensure_deep_link_registered(platform::Registry& registry, const std::vector<std::string>& schemes,
                                 const ExecutablePath& executable, const framework::xdg::SchemeHandler* desktop = nullptr);

// An absolute URL as a URL parser reads it, in its written form: scheme in lower case, "." and
// ".." segments of the path applied, and what may not stand in each part percent-encoded (tabs and
// line breaks dropped, surrounding spaces trimmed); nothing when it is not an absolute URL. Only
// as much of the standard parser as a link of our own scheme needs: hosts are left opaque.
std::optional<std::string> normalize_url(std::string_view text);

// The link a second launch carries: exactly one argument after the program, an absolute URL of
// one of `schemes`, as normalize_url writes it.
std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// In the running instance, on the main thread: emits "deep-link://new-url" for a link of our
// scheme, then brings the main window forward.
void on_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pelnira::lib
