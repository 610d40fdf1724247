/*
 * Runs child programs with both outputs collected through pipes. run_started is the core: it makes
 * the pipes, lets a start function launch the child on their write ends, and drains both read ends
 * to end of file. It then reaps the child and decodes its status. spawn_and_collect supplies a
 * posix_spawnp start for ChildProcessRunner::run and for run_network_tool_here, which first asks
 * root_only_program for an ip that passes only_root_can_change.
 */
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

#include "platform/os_error.hpp"
#include "util/unicode.hpp"

extern char** environ;

namespace pelnira::platform {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  // Closes any end still open, so an early return leaves no descriptor behind.
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // Marked closed so that the destructor does not close the same number again.
    fd[i] = -1;
  }
};

}  // namespace

std::string ProcessOutput::status_text() const {
  if (!exit_code) return fmt::format("signal: {}", signal);
  // A negative code shows as its 32-bit pattern: -1073741819 gives 0xc0000005.
  if (*exit_code < 0) return fmt::format("exit code: 0x{:x}", static_cast<uint32_t>(*exit_code));
  return fmt::format("exit code: {}", *exit_code);
}

bool only_root_can_change(const std::filesystem::path& p) {
  for (std::filesystem::path at = p;; at = at.parent_path()) {
    struct stat st {};
    // lstat does not follow a link, so each link on the way is judged as itself. A level that
    // cannot be read counts as changeable.
    if (::lstat(at.c_str(), &st) != 0 || st.st_uid != 0) return false;
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) return false;
    // Reached only after every level up to the root has passed both checks.
    if (at == at.root_path()) return true;
  }
}

util::Result<ProcessOutput> run_started(const ChildStart& start) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return util::err(os_error(errno));
  auto started = start(out.fd[1], err.fd[1]);
  if (!started.ok()) return started.take_error();
  const pid_t pid = *started;
  // The parent's copies of the write ends must close here, or the read ends would never see end of
  // file.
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
      // Hang-up and error are read as well, so that the read returns 0 or fails and that end is
      // retired.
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
    // An interrupted wait is retried; any other failure becomes a WaitFailed error.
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

util::Result<std::string> root_only_program(const std::string& name) {
  std::vector<std::filesystem::path> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.emplace_back(name);
  } else {
    const char* path = std::getenv("PATH");
    // Only absolute PATH entries are searched. Empty or relative ones are skipped, so the current
    // folder never supplies the program.
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && dir.front() == '/') candidates.push_back(std::filesystem::path(dir) / name);
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    const auto file = std::filesystem::canonical(c, ec);
    struct stat st {};
    // A candidate must resolve, be a regular file and have at least one execute bit.
    if (ec || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // One that someone else could have put there is passed over, as if it were not there.
    if (only_root_can_change(file)) return file.string();
  }
  return util::err(fmt::format("no {} that root alone can change is on PATH", name));
}

namespace {

util::Result<ProcessOutput> spawn_and_collect(const std::string& file, const std::string& program,
                                              const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv[0] is the name given, which may differ from the file actually spawned.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // argv only has to live until posix_spawnp returns, which happens inside this call.
  return run_started([&](int out, int err) -> util::Result<pid_t> {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // Only the standard streams, whatever else is open here without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0) return util::err(os_error(rc));
    return pid;
  });
}

}  // namespace

util::Result<ProcessOutput> ChildProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  // posix_spawnp searches PATH when the name has no slash.
  return spawn_and_collect(program, program, args);
}

util::Result<ProcessOutput> run_network_tool_here(const std::vector<std::string>& args) {
  auto file = root_only_program("ip");
  if (!file.ok()) return file.take_error();
  // The canonical path found is spawned, while the child still sees "ip" as its name.
  return spawn_and_collect(*file, "ip", args);
}

}  // namespace pelnira::platform
