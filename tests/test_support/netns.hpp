#pragma once
// Network-namespace tests: running tools with separate arguments, background children stopped
// by their own pid, and namespaces with unique names that are removed on exit.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/owned_child.hpp"

extern char** environ;

namespace pelnira::test {

struct CommandResult {
  int status = -1;  // exit code, or -1 when it could not run or was killed
  std::string output;  // standard output and standard error together
};

// A name part unique to this process and call, short enough for interface names.
inline std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid() % 100000) + std::to_string(counter++);
}

namespace detail {
inline pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}
}  // namespace detail

inline CommandResult run(const std::vector<std::string>& argv) {
  CommandResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t pid = detail::spawn(argv, fds[1]);
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (pid < 0) return r;
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// A background program, leading a process group of its own; stopped with its group when it goes
// away (or with the test process, however that ends: owned_child.hpp).
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv)
      : pid_(spawn_owned(argv, {.new_group = argv.empty() || argv[0] != "setsid"})) {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once it ended by itself, or nothing while it runs.
  bool finished(int* code) {
    if (pid_ <= 0) return exited_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      forget_owned(pid_);
      pid_ = -1;
    }
    if (exited_ && code) *code = code_;
    return exited_;
  }
  void stop() {
    if (pid_ <= 0) return;
    end_owned(pid_, std::chrono::seconds(1));
    pid_ = -1;
  }

 private:
  pid_t pid_;
  bool exited_ = false;
  int code_ = -1;
};

// A named network namespace, deleted (with the links inside it) when it goes away.
class NetNamespace {
 public:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {
    ok_ = run({"ip", "netns", "add", name_}).status == 0;
    if (ok_) run({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~NetNamespace() {
    if (ok_) run({"ip", "netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs f on a thread that has entered this namespace; sockets it makes stay in it. A namespace
  // that cannot be entered throws with the reason: a test fails with it (a benchmark stops)
  // rather than going on as if a body that never ran had passed.
  template <typename F>
  auto in(F f) -> decltype(f()) {
    decltype(f()) result{};
    std::string failure;
    std::thread t([&] {
      const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) failure = std::strerror(errno);
      else result = f();
      if (fd >= 0) close(fd);
    });
    t.join();
    if (!failure.empty()) throw std::runtime_error("cannot enter the network namespace " + name_ + ": " + failure);
    return result;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace pelnira::test
