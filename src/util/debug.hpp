#pragma once
// The debug form of values in log lines: strings quoted with escapes, optionals as Some(x)/None.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace pelnira::util {

// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_str(std::string_view s);

template <typename T>
std::string debug(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

template <typename T>
std::string debug(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug(*v) + ")";
}

}  // namespace pelnira::util
