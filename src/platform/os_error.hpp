#pragma once
// A system error as the program shows one: the system's message and its code,
// "No such file or directory (os error 2)".
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace pelnira::platform {

inline std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace pelnira::platform
