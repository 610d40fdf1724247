#pragma once
// Opens addresses in the user's default programs. Only the schemes the caller allows (for the page:
// its capability's opener scope) are opened, and the opener is started with separate arguments,
// never through a shell.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework::opener {

// Fails with a permission text unless the URL's scheme is one of `schemes` (lower case).
util::Status check_url(std::string_view url, const std::vector<std::string>& schemes);

// Starts a program with these arguments (argv[0] looked up on PATH) and does not wait for it.
using Launcher = std::function<util::Status(const std::vector<std::string>& argv)>;
util::Status spawn_detached(const std::vector<std::string>& argv);

// How long spawn_checked waits for a verdict: xdg-open ends at once when it finds no browser.
inline constexpr std::chrono::milliseconds kOpenerPatience{3000};
// Starts a program as spawn_detached does, then waits up to `patience` for it to end: an end
// with a failure status within that time fails with the last line the program wrote (its exit
// status when it wrote nothing). One still running then counts as started (xdg-open may keep a
// browser in the foreground). The arguments are cut out of that line: an address to open may
// carry a secret.
util::Status spawn_checked(const std::vector<std::string>& argv, std::chrono::milliseconds patience = kOpenerPatience);

// Checks the URL, then runs `xdg-open URL`.
util::Status open_url(std::string_view url, const std::vector<std::string>& schemes,
                      const Launcher& launch = spawn_detached);

}  // namespace pelnira::framework::opener
