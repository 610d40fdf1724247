#include "framework/process_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/crash/crash_report.hpp"
#include "framework/paths.hpp"
#include "framework/rights.hpp"

extern char** environ;

namespace pelnira::framework::process_control {

namespace {
std::atomic<bool> g_restart{false};
std::mutex g_program_m;
std::filesystem::path g_program;
std::function<void(const std::string& why)> g_on_failure;

// The monitor's own shutdown (sending what it holds) takes at most two seconds.
constexpr std::chrono::milliseconds kMonitorPatience{3000};

// The one place a new image is started: `program` in place of this process, with `args` (the
// first replaced by the program's path). The new program gets nothing of this one but its
// standard streams, even a descriptor opened without the flag: it would otherwise hold the old
// bridge's port and connections open. It gets no right either (this process holds none where a
// start for a user left the network's rights to its helper), only the socket to that helper,
// named in its environment, so that it takes the helper over.
util::Status exec_program(const std::filesystem::path& program, std::vector<std::string> args) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  args.at(0) = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string variable = std::string(rights::kSocketVariable) + "=";
  auto* network = rights::network_rights();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(variable)) env.emplace_back(*e);
  if (network)
    if (auto named = network->name_for_exec()) env.push_back(*named);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  const int e = errno;
  if (network) network->close_on_exec_again();
  return util::err(fmt::format("cannot restart {}: {}", program.string(), std::strerror(e)));
}

// This process's children, from each process's parent in /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so it ends at the last ")".
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Reaps each of `pids` (children of this process) when it ends, and ends when all have.
void reap_when_ended(std::vector<pid_t> pids) {
  std::vector<pollfd> fds;
  for (pid_t pid : pids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
    fds.push_back({fd, POLLIN, 0});
  }
  for (;;) {
    for (size_t i = 0; i < pids.size();) {
      int status = 0;
      const pid_t r = ::waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i] || (r < 0 && errno == ECHILD)) {
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        pids.erase(pids.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (pids.empty()) return;
    // Without a process descriptor (an old kernel), a look every half second.
    const bool all_watched = std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; });
    if (::poll(fds.data(), fds.size(), all_watched ? -1 : 500) < 0 && errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}
}  // namespace

void request_exit(App& app, int code) { app.exit(code); }

void request_restart(App& app) {
  g_restart = true;
  app.exit(0);
}

void request_restart_after_run() { g_restart = true; }

bool restart_requested() { return g_restart; }

void set_restart_program(std::filesystem::path program, std::function<void(const std::string& why)> on_failure) {
  std::lock_guard l(g_program_m);
  g_program = std::move(program);
  g_on_failure = std::move(on_failure);
}

util::Status restart_now() {
  auto args = crash_report::process_args();
  if (args.empty()) return util::err("cannot restart: cannot read this program's arguments");
  std::filesystem::path program;
  std::function<void(const std::string& why)> on_failure;
  {
    std::lock_guard l(g_program_m);
    program = g_program;
    on_failure = g_on_failure;
  }
  if (program.empty()) program = started_program();
  if (program.empty()) return util::err("cannot restart: the system does not tell this program's own path");
  // A monitor still sending after that is the new image's to reap.
  (void)crash_report::stop_monitor(kMonitorPatience);
  auto s = exec_program(program, args);
  if (on_failure) {
    on_failure(s.error());
    s = exec_program(program, args);
  }
  return s;
}

void reap_inherited_children() {
  auto pids = children();
  if (pids.empty()) return;
  std::thread([pids = std::move(pids)]() mutable { reap_when_ended(std::move(pids)); }).detach();
}

}  // namespace pelnira::framework::process_control
