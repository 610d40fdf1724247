#pragma once
// Shared by the fuzz targets: quiet logging and a way to split one input into parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log.hpp"

namespace pelnira::fuzz {

// The targets call code that logs; a log line per input would drown the fuzzer's own output.
inline void quiet_log() {
  static const bool done = [] {
    framework::log::set_stdout(false);
    return true;
  }();
  (void)done;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each NUL byte (a byte none of the texts needs), at most `max` parts; missing
// parts are empty.
inline std::vector<std::string> split_parts(std::string_view input, size_t max) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < max) {
    auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.emplace_back(input);
  parts.resize(max);
  return parts;
}

}  // namespace pelnira::fuzz
