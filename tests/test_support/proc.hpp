#pragma once
// What /proc tells of another process: its children, and the fields of its status.
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/files.hpp"

namespace pelnira::test {

// A process whose parent is the one asked about, as /proc shows it.
struct ChildProcess {
  pid_t pid = 0;
  char state = 0;       // 'Z': ended, and not reaped by its parent
  std::string cmdline;  // its arguments, each followed by a NUL
};

inline std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = read_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back({pid, state, read_text(e.path() / "cmdline")});
  }
  return out;
}

// The pids of the processes whose parent is `parent` and whose arguments contain `needle`.
inline std::vector<pid_t> children_with_arg(pid_t parent, const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& child : children_of(parent))
    if (child.cmdline.find(needle) != std::string::npos) out.push_back(child.pid);
  return out;
}

// The fields of a /proc/PID/status text: "Uid" -> "1002\t1002\t1002\t1002".
inline std::map<std::string, std::string> status_fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(":\t");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

inline std::map<std::string, std::string> status_of(pid_t pid) {
  return status_fields(read_text(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
}

}  // namespace pelnira::test
