#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "framework/elevation.hpp"
#include "platform/os_error.hpp"
#include "util/unicode.hpp"

extern char** environ;

namespace pelnira::platform {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::string ProcessOutput::status_text() const {
  if (!exit_code) return fmt::format("signal: {}", signal);
  if (*exit_code < 0) return fmt::format("exit code: 0x{:x}", static_cast<uint32_t>(*exit_code));
  return fmt::format("exit code: {}", *exit_code);
}

namespace {

// Starts `file` with fork and exec, `rights` raised in the child alone: posix_spawn cannot give a
// child capabilities. Between the two only system calls run, as a fork of a threaded process allows;
// a failed exec comes back through a pipe, as posix_spawn reports it.
util::Result<pid_t> spawn_with_rights(const std::string& file, char* const argv[], int out, int err, uint64_t rights) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return util::err(os_error(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return util::err(os_error(e));
  }
  if (pid == 0) {
    int e = 0;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
    // Only the standard streams go across the exec; the report pipe goes with it.
    if (e == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) e = errno;
    if (e == 0) e = framework::elevation::raise_for_exec(rights);
    if (e == 0) {
      ::execve(file.c_str(), argv, environ);
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return util::err(os_error(e));
  }
  return pid;
}

// Whether root alone can change what lies at the canonical path `p`.
bool only_root_can_change(const std::filesystem::path& p) {
  for (std::filesystem::path at = p;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || st.st_uid != 0) return false;
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) return false;
    if (at == at.root_path()) return true;
  }
}

util::Result<ProcessOutput> run_child(const std::string& file, const std::string& program,
                                      const std::vector<std::string>& args, uint64_t rights) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return util::err(os_error(errno));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // Root's children hold root's rights anyway; a user's hold none unless raised for them.
  if (rights != 0 && ::geteuid() != 0 && (framework::elevation::permitted_rights() & rights) != 0) {
    auto started = spawn_with_rights(file, argv.data(), out.fd[1], err.fd[1], rights);
    if (!started.ok()) return started.take_error();
    pid = *started;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    // Only the standard streams, whatever else is open here without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return util::err(os_error(rc));
  }
  out.close_end(1);
  err.close_end(1);

  // Both outputs are drained together so that a child filling one pipe never stalls.
  std::string raw_out, raw_err;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&raw_out, &raw_err};
  int open_ends = 2;
  char buf[8192];
  while (open_ends > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::err(util::ErrorKind::WaitFailed, fmt::format("{}{}", kWaitFailed, os_error(errno)));
  }
  ProcessOutput result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.stdout_text = util::sanitize_utf8(raw_out);
  result.stderr_text = util::sanitize_utf8(raw_err);
  return result;
}

}  // namespace

util::Result<std::string> root_only_program(const std::string& name) {
  std::vector<std::filesystem::path> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.emplace_back(name);
  } else {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && dir.front() == '/') candidates.push_back(std::filesystem::path(dir) / name);
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    const auto file = std::filesystem::canonical(c, ec);
    struct stat st {};
    if (ec || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // One that someone else could have put there is passed over, as if it were not there.
    if (only_root_can_change(file)) return file.string();
  }
  return util::err(fmt::format("no {} that root alone can change is on PATH", name));
}

util::Result<ProcessOutput> ChildProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  return run_child(program, program, args, 0);
}

util::Result<ProcessOutput> ChildProcessRunner::run_network_tool(const std::string& program,
                                                                 const std::vector<std::string>& args) {
  auto file = root_only_program(program);
  if (!file.ok()) return file.take_error();
  return run_child(*file, program, args, framework::elevation::kNetworkToolRights);
}

}  // namespace pelnira::platform
