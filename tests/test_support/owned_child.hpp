#pragma once
// Background processes a test starts that end with it, however it ends. Each leads a process
// group of its own, so that whatever it starts in turn (a bus's activated services, a program's
// helpers) goes with it, and `end_owned` ends that whole group. A test process that dies before
// its destructors run (a crash, an abort, a kill, a timeout) leaves nothing either: the first
// start forks a watchdog that keeps the list of groups still running, read from a pipe whose
// writing end only this process holds, and ends every listed group when that pipe closes: SIGTERM,
// the time a group takes to end (a run's teardown: its program's shutdown, its world), then
// SIGKILL. A child given an environment of its own still carries the test command's mark.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_run.hpp"

extern char** environ;

namespace pelnira::test {

struct OwnedSpawn {
  // The child's whole environment (the test command's mark is added to it); empty: this
  // process's.
  std::vector<std::string> env;
  // Standard output and error; -1: /dev/null. Standard input is always /dev/null.
  int out_fd = -1;
  // Standard error apart from standard output; -1: where standard output goes.
  int err_fd = -1;
  // Handed to the child as its descriptor 3 (a pipe for what it reports at start); -1: none.
  int fd3 = -1;
  // The child's working folder; empty: this one's.
  std::string cwd;
  // Off for a child that makes a session, and so a group, of its own at once (setsid): a group
  // leader could not.
  bool new_group = true;
};

namespace owned_detail {

struct Watchdog {
  std::mutex m;
  int fd = -1;    // the pipe's writing end; -1 until the first start
  pid_t pid = -1;

  // Ended with the process: the watchdog sees the pipe close, finds its list empty and ends.
  ~Watchdog() {
    if (fd < 0) return;
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
  }
};

inline Watchdog& watchdog() {
  static Watchdog w;
  return w;
}

// How long the watchdog lets the groups of a test that died end on SIGTERM, in tenths of a
// second: a scripts/run ends its program (ten seconds at most) and then removes its world.
constexpr int kTermGraceTenths = 150;

// The watchdog's whole life, in a child forked from a process with threads: only system calls
// from here on, no allocation.
[[noreturn]] inline void watch(int fd, const char* folder) {
  // Only the pipe ends it: the terminal's Ctrl-C or a group kill must not take it before it has
  // done its work.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(s, SIG_IGN);
  // It says nothing, and holds nothing of the test's output: whoever reads that (ctest) sees its
  // end when the test ends, not when the watchdog has done.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int std_fd : {0, 1, 2}) ::dup2(null, std_fd);
    if (null > 2) ::close(null);
  }
  static pid_t groups[4096];
  size_t count = 0;
  char buf[512], line[24];
  size_t len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (len < sizeof line) line[len++] = buf[i];
        continue;
      }
      pid_t g = 0;
      for (size_t k = 1; k < len && line[k] >= '0' && line[k] <= '9'; ++k) g = g * 10 + (line[k] - '0');
      if (len > 1 && g > 1 && line[0] == '+' && count < sizeof groups / sizeof groups[0]) groups[count++] = g;
      if (len > 1 && line[0] == '-')
        for (size_t k = 0; k < count; ++k)
          if (groups[k] == g) {
            groups[k] = groups[--count];
            break;
          }
      len = 0;
    }
  }
  for (size_t k = 0; k < count; ++k) ::kill(-groups[k], SIGTERM);
  // Until every group has ended, or for kTermGraceTenths at most.
  for (int tenth = 0; tenth < kTermGraceTenths; ++tenth) {
    bool alive = false;
    for (size_t k = 0; k < count && !alive; ++k) alive = ::kill(-groups[k], 0) == 0;
    if (!alive) break;
    timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
  for (size_t k = 0; k < count; ++k) ::kill(-groups[k], SIGKILL);
  if (folder) {
    // What the process could not remove itself, when it ended before its destructors ran.
    const char* argv[] = {"rm", "-rf", "--", folder, nullptr};
    const char* envp[] = {nullptr};
    ::execve("/bin/rm", const_cast<char**>(argv), const_cast<char**>(envp));
  }
  ::_exit(0);
}

inline void start_locked(Watchdog& w, const char* folder = nullptr) {
  if (w.fd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    watch(fds[0], folder);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  w.fd = fds[1];
  w.pid = pid;
}

// Tells the watchdog of a group that starts ('+') or has ended ('-'); starts it if need be.
inline void tell(char sign, pid_t group) {
  auto& w = watchdog();
  std::lock_guard l(w.m);
  start_locked(w);
  if (w.fd < 0) return;
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%c%d\n", sign, static_cast<int>(group));
  // A short write to a pipe cannot happen; a failed one leaves only the watchdog's list short.
  (void)!::write(w.fd, text, static_cast<size_t>(n));
}

}  // namespace owned_detail

// Starts the watchdog now. Every test binary does so before main (own_home_env.cpp): forked
// then, from the one thread there is, it stays in this process's first network namespace
// rather than in one that a test's thread entered, which it would keep alive after its removal.
// `folder` (kept by the caller for the process's life), if any, is removed when it ends.
inline void start_watchdog(const char* folder = nullptr) {
  auto& w = owned_detail::watchdog();
  std::lock_guard l(w.m);
  owned_detail::start_locked(w, folder);
}

// Starts `argv` (its program looked up in PATH) as the leader of a new process group; its pid,
// or -1. End it with `end_owned`.
inline pid_t spawn_owned(const std::vector<std::string>& argv, const OwnedSpawn& how = {}) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = how.env;
  if (!env.empty())
    for (const auto& mark : run_mark())
      if (std::find(env.begin(), env.end(), mark) == env.end()) env.push_back(mark);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (how.out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, how.out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (const int err = how.err_fd >= 0 ? how.err_fd : how.out_fd; err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (how.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, how.fd3, 3);
  // Nothing else of the test's: what the child holds is its own.
  posix_spawn_file_actions_addclosefrom_np(&fa, how.fd3 >= 0 ? 4 : 3);
  if (!how.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (how.new_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env.empty() ? environ : envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (pid > 0) owned_detail::tell('+', pid);
  return pid;
}

// Ends the group `pid` leads: SIGTERM, SIGKILL to what is left of it once the leader has ended
// or `grace` has passed. The leader's wait status (-1 when it was reaped already or killed).
inline int end_owned(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (pid <= 0) return -1;
  ::kill(-pid, SIGTERM);
  int status = -1;
  bool reaped = false;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!reaped && std::chrono::steady_clock::now() < until) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    reaped = r == pid || (r < 0 && errno == ECHILD);
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  if (!reaped) {
    status = -1;
    ::waitpid(pid, nullptr, 0);
  }
  owned_detail::tell('-', pid);
  return status;
}

// For a leader that ended by itself and was reaped by its owner: what it started goes too.
inline void forget_owned(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  owned_detail::tell('-', pid);
}

}  // namespace pelnira::test
