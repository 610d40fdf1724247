#pragma once
// What /proc tells of another process: its children, and the fields of its status.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pelnira::test {

// A file of /proc, read whole; empty when the process has ended meanwhile (a stream's read would
// throw then).
inline std::string read_proc_file(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A process whose parent is the one asked about, as /proc shows it.
struct ChildProcess {
  pid_t pid = 0;
  char state = 0;       // 'Z': ended, and not reaped by its parent
  std::string cmdline;  // its arguments, each followed by a NUL
};

inline std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = read_proc_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back({pid, state, read_proc_file(e.path() / "cmdline")});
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
  return status_fields(read_proc_file(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
}

// The pids of the processes whose parent is `parent` and whose name (status "Name") is `name`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& child : children_of(parent))
    if (status_of(child.pid)["Name"] == name) out.push_back(child.pid);
  return out;
}

// Whether the process is there and has not ended (a zombie has).
inline bool running(pid_t pid) {
  const auto status = status_of(pid);
  auto state = status.find("State");
  return state != status.end() && !state->second.starts_with("Z");
}

}  // namespace pelnira::test
