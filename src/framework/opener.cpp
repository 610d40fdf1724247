#include "framework/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/unicode.hpp"

extern char** environ;

namespace pelnira::framework::opener {

namespace {
// The scheme as RFC 3986 spells it: a letter, then letters, digits, "+", "-" or "."; lower-cased.
std::optional<std::string> scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view s = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  return util::to_lower(std::string(s));
}
}  // namespace

util::Status check_url(std::string_view url, const std::vector<std::string>& schemes) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return util::err("Not allowed to open this URL: it contains control characters");
  auto scheme = scheme_of(url);
  if (!scheme) return util::err("Not allowed to open this URL: it has no scheme");
  for (const auto& allowed : schemes)
    if (*scheme == allowed) return {};
  if (schemes.empty()) return util::err(fmt::format("Not allowed to open `{}:` URLs: no scheme is allowed", *scheme));
  // "a, b, c and d", in alphabetical order whatever order the scope lists them in.
  std::vector<std::string> sorted = schemes;
  std::sort(sorted.begin(), sorted.end());
  std::string listed = sorted.front();
  for (size_t i = 1; i < sorted.size(); ++i) listed += (i + 1 == sorted.size() ? " and " : ", ") + sorted[i];
  return util::err(fmt::format("Not allowed to open `{}:` URLs: only {} are allowed", *scheme, listed));
}

namespace {

// Starts the program with standard input from /dev/null and, when `out_fd` is one, both outputs
// going to it. It gets nothing else of ours: a browser it starts may outlive this program, and a
// descriptor it kept would hold the bridge's port or a page's connection open.
util::Result<pid_t> start(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return util::err("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::err(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Reaped in the background so no zombie stays behind.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The last line a failed opener wrote, without the arguments it was given: its verdict, after
// the lines of each browser it tried ("www-browser: not found", …). Only the end of the output is
// read; a line that began before that end is left out, as an argument in it could be cut in two.
std::string last_output_line(int fd, const std::vector<std::string>& argv) {
  constexpr off_t kTail = 4096;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string raw(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, raw.data(), raw.size(), from);
  raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (from > 0) {
    const auto nl = raw.find('\n');
    raw.erase(0, nl == std::string::npos ? raw.size() : nl + 1);
  }
  std::string text = util::sanitize_utf8(raw);
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].empty()) continue;
    for (size_t at = text.find(argv[i]); at != std::string::npos; at = text.find(argv[i], at + 3))
      text.replace(at, argv[i].size(), "\u2026");
  }
  std::replace(text.begin(), text.end(), '\r', '\n');
  return util::last_line(text);
}

}  // namespace

util::Status spawn_detached(const std::vector<std::string>& argv) {
  auto pid = start(argv, -1);
  if (!pid.ok()) return pid.take_error();
  reap_in_background(*pid);
  return {};
}

util::Status spawn_checked(const std::vector<std::string>& argv, std::chrono::milliseconds patience) {
  // The output is kept in memory rather than a pipe: a browser the opener leaves running may go on
  // writing to it long after we stop reading.
  const int out = ::memfd_create("opener-output", MFD_CLOEXEC);
  auto pid = start(argv, out >= 0 ? out : -1);
  if (!pid.ok()) {
    if (out >= 0) ::close(out);
    return pid.take_error();
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      if (r == 0) reap_in_background(*pid);
      if (out >= 0) ::close(out);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::string verdict = !ok && out >= 0 ? last_output_line(out, argv) : std::string();
  if (out >= 0) ::close(out);
  if (ok) return {};
  // Its own last word says what went wrong; the status only when it said nothing.
  if (!verdict.empty()) return util::err(verdict);
  const std::string how =
      WIFEXITED(status) ? fmt::format("exit code {}", WEXITSTATUS(status)) : fmt::format("signal {}", WTERMSIG(status));
  return util::err(fmt::format("{} failed ({})", argv[0], how));
}

util::Status open_url(std::string_view url, const std::vector<std::string>& schemes, const Launcher& launch) {
  if (auto s = check_url(url, schemes); !s) return s;
  return launch({"xdg-open", std::string(url)});
}

}  // namespace pelnira::framework::opener
