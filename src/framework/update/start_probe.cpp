#include "framework/update/start_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/crash/crash_report.hpp"
#include "framework/page/file_scope.hpp"
#include "util/unicode.hpp"

extern char** environ;

namespace pelnira::framework::start_probe {

namespace {

// What is kept of each output: a version, or the loader's one line of complaint.
constexpr size_t kKeptBytes = 4096;

// The last line of `text` that says anything, on one line and not too long for an error text.
std::string last_line(const std::string& text) {
  std::string line = util::last_line(util::sanitize_utf8(text));
  std::replace_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  if (line.size() > 300) line = util::sanitize_utf8(line.substr(0, 300)) + "\u2026";
  return line;
}

std::string first_line(const std::string& text) {
  return last_line(text.substr(0, text.find('\n')));
}

// This process's environment without the probe's variables, and `extra` after it.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    if (var.starts_with(fmt::format("{}=", kVariable)) || var.starts_with(fmt::format("{}=", kParentVariable))) continue;
    out.emplace_back(var);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// A child to run and wait for.
struct Child {
  std::vector<std::string> argv;  // the first is the program's path
  std::vector<std::string> env;
  int fd3 = -1;            // handed to it as its descriptor 3; -1: none
  bool own_group = false;  // a process group of its own, ended whole when it must be killed
};

struct Ended {
  bool in_time = false;   // it ended by itself within the patience
  bool cancelled = false;
  int status = 0;         // its wait status, when it ended in time
  std::string said[2];    // the starts of its standard output and error
};

// Runs `c` with standard input from /dev/null and both outputs read here, and waits at most
// `patience` for it to end (or until `watch.cancelled`), killing it (its group) then.
util::Result<Ended> run_child(const Child& c, std::chrono::milliseconds patience, const Watch& watch) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return util::err(fmt::format("it cannot be started: {}", std::strerror(errno)));
  file_scope::Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return util::err(fmt::format("it cannot be started: {}", std::strerror(errno)));
  file_scope::Fd err_read(err[0]), err_write(err[1]);

  std::vector<std::string> args = c.argv, env = c.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  if (c.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, c.fd3, 3);  // dup2 leaves the copy open across exec
  posix_spawn_file_actions_addclosefrom_np(&actions, c.fd3 >= 0 ? 4 : STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::err(fmt::format("it cannot be started: {}", std::strerror(rc)));
  if (watch.started) watch.started(pid);
  (void)out_write.close();  // the read ends see the end of the outputs once the child's copies go
  (void)err_write.close();

  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  // Looked at this often while nothing else happens.
  auto slice_ms = [&] { return watch.cancelled ? std::min(left_ms(), 100) : left_ms(); };
  Ended r;
  auto stop_asked = [&] { return r.cancelled || (watch.cancelled && (r.cancelled = watch.cancelled())); };
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_ends = 2;
  while (open_ends > 0 && left_ms() > 0 && !stop_asked()) {
    int n = ::poll(fds, 2, slice_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_ends;
      } else if (r.said[i].size() < kKeptBytes) {
        r.said[i].append(buf, std::min(static_cast<size_t>(got), kKeptBytes - r.said[i].size()));
      }
    }
  }
  while (!stop_asked()) {
    pid_t w = ::waitpid(pid, &r.status, WNOHANG);
    if (w == pid) {
      r.in_time = true;
      break;
    }
    if ((w < 0 && errno != EINTR) || left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!r.in_time) {
    if (c.own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  return r;
}

// Why a child that ended in time did not end well: empty when it ended with status 0. The loader
// begins its complaint with the program's path, which the caller names already.
std::string failure_of(const Ended& e, const std::string& program) {
  if (WIFSIGNALED(e.status)) return fmt::format("it ended on signal {}", WTERMSIG(e.status));
  if (WEXITSTATUS(e.status) == 0) return {};
  std::string why = last_line(e.said[1]);
  if (why.starts_with(program + ": ")) why.erase(0, program.size() + 2);
  return fmt::format("it ended with status {}{}{}", WEXITSTATUS(e.status), why.empty() ? "" : ": ", why);
}

std::string seconds(std::chrono::milliseconds patience) { return std::to_string((patience.count() + 999) / 1000); }

// One /proc/PID/stat: the process group and the start time (clock ticks after boot).
struct Stat {
  pid_t group = 0;
  unsigned long long started = 0;
};
std::optional<Stat> stat_of(pid_t pid) {
  file_scope::Fd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp ... starttime (the 22nd field)": the name may hold anything.
  const char* close = std::strrchr(buf, ')');
  Stat s;
  if (!close || std::sscanf(close + 1, " %*s %*s %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                            &s.group, &s.started) != 2)
    return std::nullopt;
  return s;
}

std::string boot_id() {
  file_scope::Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  char buf[64] = {};
  const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), buf, sizeof buf - 1);
  std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

bool requested() {
  const char* v = std::getenv(std::string(kVariable).c_str());
  return v && std::string_view(v) == "1";
}

int answer(std::string_view version, const std::vector<Check>& checks) {
  // A probe outlives no updater: killed when the updater's thread ends, and over at once when the
  // updater ended before this was set.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const char* parent = std::getenv(std::string(kParentVariable).c_str()))
    if (std::atol(parent) != static_cast<long>(::getppid())) return 1;
  for (const auto& check : checks)
    if (auto s = check(); !s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 1;
    }
  std::fwrite(version.data(), 1, version.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

util::Status check_monitor(std::chrono::milliseconds patience) {
  const std::string program = crash_report::monitor_program();
  const std::string named =
      program == crash_report::kSelfMonitor ? "this program, started as its own crash monitor," : program;
  // Its channel with no writer left: a monitor that runs sees the program end at once.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0)
    return util::err(fmt::format("the crash monitor {} cannot be started: {}", named, std::strerror(errno)));
  file_scope::Fd read_end(channel[0]);
  ::close(channel[1]);
  // In this probe's group, so that it goes with it; never a probe itself.
  Child c{{program, fmt::format("{}=fd:3", crash_report::kMonitorArgument)}, environment_with({}), read_end.get(), false};
  auto ended = run_child(c, patience, {});
  std::string why;
  if (!ended) why = ended.error();
  else if (!ended->in_time) why = fmt::format("it did not end within {} seconds of its program", seconds(patience));
  else why = failure_of(*ended, program);
  if (why.empty()) return {};
  return util::err(fmt::format("the crash monitor {} cannot start: {}", named, why));
}

util::Result<std::string> run(const std::filesystem::path& program, std::chrono::milliseconds patience,
                              const Watch& watch, std::string_view cancelled_text) {
  // This process's environment (the loader's search paths among it), as a restart would hand it
  // on, with the probe's variables.
  Child c{{program.string()},
          environment_with({fmt::format("{}=1", kVariable), fmt::format("{}={}", kParentVariable, ::getpid())}),
          -1, true};
  auto ended = run_child(c, patience, watch);
  if (!ended) return ended.take_error();
  if (ended->cancelled) return util::err(std::string(cancelled_text));
  if (!ended->in_time) return util::err(fmt::format("it did not answer within {} seconds", seconds(patience)));
  if (auto why = failure_of(*ended, program.string()); !why.empty()) return util::err(why);
  return first_line(ended->said[0]);
}

std::string identity(pid_t pid) {
  auto s = stat_of(pid);
  if (!s) return {};
  return fmt::format("{} {} {}\n", pid, s->started, boot_id());
}

void end_left(std::string_view identity) {
  long long group = 0;
  unsigned long long started = 0;
  char boot[64] = {};
  if (std::sscanf(std::string(identity).c_str(), "%lld %llu %63s", &group, &started, boot) != 3 || group <= 1 ||
      boot != boot_id())
    return;
  bool ours = false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto s = stat_of(static_cast<pid_t>(pid));
    if (!s || s->group != group) continue;
    // Its leader started at another time: the id now names a group of someone else's.
    if (pid == group && s->started != started) {
      ours = false;
      break;
    }
    struct stat st {};
    if (s->started >= started && ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid())
      ours = true;
  }
  ::closedir(proc);
  if (ours) ::kill(-static_cast<pid_t>(group), SIGKILL);
}

}  // namespace pelnira::framework::start_probe
