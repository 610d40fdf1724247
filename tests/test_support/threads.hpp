#pragma once
// The threads of this process as the kernel lists them, to see that a component left none behind.
#include <cstddef>
#include <filesystem>

namespace pelnira::test {

inline std::size_t thread_count() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace pelnira::test
