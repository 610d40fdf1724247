#include "platform/sim/process_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform {

std::shared_ptr<ProcessList> system_process_list() { return std::make_shared<sim::ProcProcessList>(); }

namespace {

std::optional<uint32_t> uid_text(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint32_t v = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

uint32_t program_user_from(uint32_t real_uid, const char* pkexec_uid, const char* sudo_uid) {
  // Only root acts for someone else; anyone else's variables say nothing.
  if (real_uid != 0) return real_uid;
  if (auto u = uid_text(pkexec_uid)) return *u;
  if (auto u = uid_text(sudo_uid)) return *u;
  return real_uid;
}

uint32_t program_user() {
  return program_user_from(static_cast<uint32_t>(::getuid()), std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
}

bool file_is_users(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == uid || st.st_uid == 0;
}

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
    // One read per process for both: its state, and "Uid:" with the real, effective, saved and
    // file-system ids, which comes after it.
    auto status = framework::read_file(dir / "status", framework::kLineFileBytes);
    if (!status) continue;  // gone meanwhile
    bool ended = false;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("State:", 0) == 0) {
        // A process that has ended but not been reaped yet is no longer running.
        const auto letter = line.find_first_not_of(" \t", 6);
        ended = letter != std::string::npos && line[letter] == 'Z';
        if (ended) break;
      } else if (line.rfind("Uid:", 0) == 0) {
        std::istringstream ids(line.substr(4));
        uint32_t real = 0;
        if (ids >> real) info.uid = real;
        break;
      }
    }
    if (ended) continue;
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
      auto comm = framework::read_file(dir / "comm", framework::kLineFileBytes);
      if (!comm) continue;  // gone meanwhile
      while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0')) comm->pop_back();
      std::string name = *comm;
      if (name.size() == kCommMax) {
        if (auto cmd = framework::read_file(dir / "cmdline", framework::kTextFileBytes)) {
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
