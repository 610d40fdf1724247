#pragma once
// Network-namespace tests: running tools with separate arguments, background children stopped
// by their own pid, and namespaces with unique names that are removed on exit.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/owned_child.hpp"
#include "test_support/test_run.hpp"

namespace pelnira::test {

struct CommandResult {
  int status = -1;  // exit code, or -1 when it could not run or was killed
  // Its standard output alone: what a test reads as the tool's answer. A tool's complaints (ip's
  // "Peer netns reference is invalid." of a name in /var/run/netns whose namespace is gone, as a
  // used machine has) are no part of its answer.
  std::string output;
  std::string errors;  // its standard error alone
  // Both, in the order they came: for a failure's message, and for what a program tells its user.
  std::string all;
};

// A name part unique to this process and call, short enough for interface names.
inline std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid() % 100000) + std::to_string(counter++);
}

// Runs `argv` to its end: its exit code and output. It leads a process group of its own while it
// runs, which ends with the test process however that ends (owned_child.hpp), as does whatever it
// left running in that group when it ended.
inline CommandResult run(const std::vector<std::string>& argv) {
  CommandResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  // setsid makes a group of its own at once (a group leader could not).
  const pid_t pid =
      spawn_owned(argv, {.out_fd = out[1], .err_fd = err[1], .new_group = argv.empty() || argv[0] != "setsid"});
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.output, &r.errors};
  char buf[4096];
  for (int open_ends = 2; open_ends > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        --open_ends;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
      r.all.append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  close(err[0]);
  if (pid < 0) return r;
  int st = 0;
  waitpid(pid, &st, 0);
  forget_owned(pid);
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

// A named network namespace, deleted (with the links inside it) when it goes away. Its name is
// `name` with the test command's run after it (test_run.hpp).
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& name) : name_(run_named(name)) {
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
  // rather than going on as if a body that never ran had passed. What f throws is thrown here,
  // on the caller's thread, where the test reports it: escaping the thread, it would end the
  // whole test program with no word of which check it was.
  template <typename F>
  auto in(F f) -> decltype(f()) {
    decltype(f()) result{};
    std::string failure;
    std::exception_ptr thrown;
    std::thread t([&] {
      const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        failure = std::strerror(errno);
      } else {
        try {
          result = f();
        } catch (...) {
          thrown = std::current_exception();
        }
      }
      if (fd >= 0) close(fd);
    });
    t.join();
    if (!failure.empty()) throw std::runtime_error("cannot enter the network namespace " + name_ + ": " + failure);
    if (thrown) std::rethrow_exception(thrown);
    return result;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace pelnira::test
