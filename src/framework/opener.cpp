#include "framework/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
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

util::Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::err("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::err(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  // Reaped in the background so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

util::Status open_url(std::string_view url, const std::vector<std::string>& schemes, const Launcher& launch) {
  if (auto s = check_url(url, schemes); !s) return s;
  return launch({"xdg-open", std::string(url)});
}

}  // namespace pelnira::framework::opener
