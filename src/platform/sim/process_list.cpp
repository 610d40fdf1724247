#include "platform/sim/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform {

// One list for the run: what it learnt of each process serves every later walk.
std::shared_ptr<ProcessList> system_process_list() {
  static const auto list = std::make_shared<sim::ProcProcessList>();
  return list;
}

uint32_t program_user() { return static_cast<uint32_t>(::getuid()); }

bool file_is_users(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == uid || st.st_uid == 0;
}

namespace sim {
namespace {

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel keeps at most 15 bytes of a process's own name.
constexpr size_t kCommMax = 15;
// A kernel thread (the flags of its stat): it has no executable and no command line.
constexpr unsigned long long kKernelThread = 0x00200000;

// At most `cap` bytes of the file `name` below the folder `dir`, or none when it cannot be read
// (gone meanwhile).
std::optional<std::string> read_at(int dir, const std::string& name, size_t cap) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

struct Stat {
  char state = 0;
  unsigned long long flags = 0;
  std::string comm;
};

// The fields of a process's stat: "pid (comm) state ppid ..." with the name in parentheses, which
// may itself hold parentheses and spaces, so its end is the last ")".
std::optional<Stat> parse_stat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // Field 3 (the state) to field 9 (the flags).
  for (int field = 3; field <= 9; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == 3) st.state = word[0];
    if (field == 9) std::from_chars(word.data(), word.data() + word.size(), st.flags);
  }
  return st;
}

// The real user id from a status file's "Uid:" line (real, effective, saved, file system).
std::optional<uint32_t> real_uid(std::string_view status) {
  auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  const auto begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(begin);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// What a readable `exe` link says: the executable's path and the name it gives.
void learn_program(std::string link, ProcProcessList::Known& k) {
  std::string path = link;
  // An executable replaced or removed since the start still names the process.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  k.link = std::move(link);
  k.comm.clear();
  k.kernel = false;
  k.exe_path = util::sanitize_utf8(path);
  k.name = util::sanitize_utf8(base_name(path));
  k.lower = util::to_lower(k.name);
}

// Where the system does not tell the executable (kernel threads, another user's process): the
// kernel's own (possibly cut) name, made whole from the command line when it was cut.
void learn_comm(int root, const std::string& dir, const Stat& st, ProcProcessList::Known& k) {
  k.link.clear();
  k.exe_path.reset();
  k.kernel = (st.flags & kKernelThread) != 0;
  k.comm = st.comm;
  std::string name = st.comm;
  if (name.size() == kCommMax && !k.kernel) {
    if (auto cmd = read_at(root, dir + "cmdline", framework::kTextFileBytes)) {
      std::string argv0 = base_name(cmd->substr(0, cmd->find('\0')));
      if (argv0.size() > name.size() && argv0.starts_with(name)) name = argv0;
    }
  }
  k.name = util::sanitize_utf8(name);
  k.lower = util::to_lower(k.name);
}

}  // namespace

std::vector<ProcessInfo> ProcProcessList::snapshot() { return walk(nullptr); }

std::vector<ProcessInfo> ProcProcessList::snapshot_named(const std::set<std::string>& lower_names) {
  return walk(&lower_names);
}

std::vector<ProcessInfo> ProcProcessList::walk(const std::set<std::string>* lower_names) {
  std::vector<ProcessInfo> out;
  std::lock_guard l(m_);
  const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return out;
  DIR* listing = ::fdopendir(::dup(root));
  if (!listing) {
    ::close(root);
    return out;
  }
  const uint64_t this_walk = ++walks_;
  while (const dirent* e = ::readdir(listing)) {
    uint32_t pid = 0;
    const char* name = e->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    auto [p, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || p != end || name == end) continue;
    // Each file by its path below /proc ("1234/exe"): one lookup, no open folder.
    const std::string dir = std::string(name, end) + "/";
    auto [it, fresh] = known_.try_emplace(pid);
    Known& k = it->second;
    // A kernel thread runs no program and its name, the kernel's own, is no app's: a walk for
    // apps' names reads nothing of it while its pid is its own (another process that gets the
    // pid gets another /proc folder).
    const bool same_folder = !fresh && k.folder == e->d_ino;
    k.folder = e->d_ino;
    char target[4096];
    ssize_t n = -1;
    if (same_folder && k.kernel && lower_names) {
      k.seen = this_walk;
      continue;
    }
    n = ::readlinkat(root, (dir + "exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      // The same link is the same program: what it gave stays.
      const std::string_view link(target, static_cast<size_t>(n));
      if (fresh || k.link != link) learn_program(std::string(link), k);
    } else {
      std::optional<Stat> st;
      if (auto text = read_at(root, dir + "stat", 1024)) st = parse_stat(*text);
      // Gone meanwhile, or ended but not reaped yet: no longer running.
      if (!st || st->state == 'Z') {
        known_.erase(it);
        continue;
      }
      if (fresh || !same_folder || !k.link.empty() || k.comm != st->comm) learn_comm(root, dir, *st, k);
    }
    k.seen = this_walk;
    if (lower_names && !lower_names->contains(k.lower)) continue;
    auto status = read_at(root, dir + "status", framework::kLineFileBytes);
    if (!status) continue;  // gone meanwhile
    ProcessInfo info;
    info.pid = pid;
    info.name = k.name;
    info.exe_path = k.exe_path;
    info.uid = real_uid(*status);
    out.push_back(std::move(info));
  }
  ::closedir(listing);
  ::close(root);
  std::erase_if(known_, [&](const auto& entry) { return entry.second.seen != this_walk; });
  return out;
}

}  // namespace sim
}  // namespace pelnira::platform
