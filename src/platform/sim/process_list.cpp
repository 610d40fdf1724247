#include "platform/sim/process_list.hpp"

#include <cctype>

#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform {

std::shared_ptr<ProcessList> system_process_list() { return std::make_shared<sim::ProcProcessList>(); }

namespace sim {
namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel keeps at most 15 bytes of a process's own name.
constexpr size_t kCommMax = 15;

}  // namespace

std::vector<ProcessInfo> ProcProcessList::snapshot() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string pid_text = it->path().filename().string();
    if (!all_digits(pid_text)) continue;
    ProcessInfo info;
    try {
      info.pid = static_cast<uint32_t>(std::stoul(pid_text));
    } catch (...) {
      continue;
    }
    const auto dir = it->path();
    // A process that has ended but not been reaped yet is no longer running.
    if (auto stat = framework::read_file(dir / "stat")) {
      auto close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') continue;
    } else {
      continue;  // gone meanwhile
    }
    std::error_code lec;
    auto target = std::filesystem::read_symlink(dir / "exe", lec);
    if (!lec) {
      std::string path = target.string();
      // An executable replaced or removed since the start still names the process.
      static constexpr std::string_view kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      info.exe_path = util::sanitize_utf8(path);
      info.name = util::sanitize_utf8(base_name(path));
    } else {
      // Kernel threads and other users' processes: the kernel's own (possibly cut) name, made
      // whole from the command line when it was cut.
      auto comm = framework::read_file(dir / "comm");
      if (!comm) continue;  // gone meanwhile
      while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0')) comm->pop_back();
      std::string name = *comm;
      if (name.size() == kCommMax) {
        if (auto cmd = framework::read_file(dir / "cmdline")) {
          std::string argv0 = base_name(cmd->substr(0, cmd->find('\0')));
          if (argv0.size() > name.size() && argv0.starts_with(name)) name = argv0;
        }
      }
      info.name = util::sanitize_utf8(name);
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace sim
}  // namespace pelnira::platform
