#pragma once
// The threads of this process as the kernel lists them, to see that a component left none behind.
// Counted against the threads that were there before it started, not by number: libraries run
// threads of their own that come and go (WebKit's allocator ends its scavenger thread when idle).
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace pelnira::test {

inline std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename().string());
  return ids;
}

// How many threads alive now were not among `before`.
inline std::size_t threads_since(const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const auto& id : thread_ids()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

}  // namespace pelnira::test
