#include "framework/update/start_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

}  // namespace

bool requested() {
  const char* v = std::getenv(std::string(kVariable).c_str());
  return v && std::string_view(v) == "1";
}

int answer(std::string_view version) {
  std::fwrite(version.data(), 1, version.size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

util::Result<std::string> run(const std::filesystem::path& program, std::chrono::milliseconds patience) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return util::err(fmt::format("it cannot be started: {}", std::strerror(errno)));
  file_scope::Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return util::err(fmt::format("it cannot be started: {}", std::strerror(errno)));
  file_scope::Fd err_read(err[0]), err_write(err[1]);

  // This process's environment (the loader's search paths among it), as a restart would hand it
  // on, with the probe's variable.
  const std::string mark = fmt::format("{}=1", kVariable);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(fmt::format("{}=", kVariable))) env_text.emplace_back(*e);
  env_text.push_back(mark);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so that whatever it might start goes with it when it takes too long.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::err(fmt::format("it cannot be started: {}", std::strerror(rc)));
  (void)out_write.close();  // the read ends see the end of the outputs once the child's copies go
  (void)err_write.close();

  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  std::string said[2];
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_ends = 2;
  while (open_ends > 0 && left_ms() > 0) {
    int n = ::poll(fds, 2, left_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_ends;
      } else if (said[i].size() < kKeptBytes) {
        said[i].append(buf, std::min(static_cast<size_t>(got), kKeptBytes - said[i].size()));
      }
    }
  }
  int status = 0;
  bool ended = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if ((r < 0 && errno != EINTR) || left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::err(fmt::format("it did not answer within {} seconds", (patience.count() + 999) / 1000));
  }
  if (WIFSIGNALED(status)) return util::err(fmt::format("it ended on signal {}", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    const std::string why = last_line(said[1]);
    return util::err(fmt::format("it ended with status {}{}{}", WEXITSTATUS(status), why.empty() ? "" : ": ", why));
  }
  return first_line(said[0]);
}

}  // namespace pelnira::framework::start_probe
