#pragma once
// Opens addresses in the user's default programs. Only the schemes the caller allows (for the page:
// its capability's opener scope) are opened, and the opener is started with separate arguments,
// never through a shell.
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

// Checks the URL, then runs `xdg-open URL`.
util::Status open_url(std::string_view url, const std::vector<std::string>& schemes,
                      const Launcher& launch = spawn_detached);

}  // namespace pelnira::framework::opener
