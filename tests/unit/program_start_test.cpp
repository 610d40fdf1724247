// Starts the real program headless in an empty home folder and stops it as a user would.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "test_support/temp_dir.hpp"

using pelnira::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Polls for a condition the child brings about; gives up after ten seconds.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The pids of the processes whose parent is `parent` and whose arguments contain `needle`.
std::vector<pid_t> children_with_arg(pid_t parent, const std::string& needle) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    if (slurp(e.path() / "cmdline").find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

}  // namespace

TEST(ProgramStart, HeadlessRunWritesThePageAddressLogsAndStopsOnSigterm) {
  TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "work");
  auto out_file = dir.path() / "stdout.txt";
  std::string exe = std::string(PELNIRA_BINARY_DIR) + "/pelnira";

  std::vector<std::string> env_text = {
      "HOME=" + (dir.path() / "home").string(),
      "XDG_DATA_HOME=" + (dir.path() / "home" / ".local" / "share").string(),
      "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
      "PELNIRA_HEADLESS=1",
      "PATH=/usr/bin:/bin",
      "ASAN_OPTIONS=detect_leaks=0",
  };
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, (dir.path() / "work").c_str());
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  auto page_url = dir.path() / "run" / "com.pelnira.app" / "page-url";
  auto log_file = dir.path() / "home" / ".local" / "share" / "com.pelnira.app" / "logs" / "pelnira.log";
  bool ready = eventually([&] { return fs::exists(page_url) && slurp(log_file).find("[lib]") != std::string::npos; });
  if (!ready) kill(pid, SIGKILL);
  ASSERT_TRUE(ready) << slurp(out_file);

  struct stat st {};
  ASSERT_EQ(stat(page_url.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string url = slurp(page_url);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("^http://127\\.0\\.0\\.1:[0-9]+/#token=([A-Za-z0-9_-]{43})\n$"))) << url;
  const std::string token = m[1];

  // The crash monitor runs beside it: our own executable with one argument.
  EXPECT_TRUE(eventually([&] { return children_with_arg(pid, "--crash-reporter-server").size() == 1; }));

  const std::regex line_format(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[pelnira_app_lib[:a-z_]*\]\[(INFO|WARN|ERROR)\] \[[a-z_]+\] .+$)");
  const std::string expected_line =
      "[pelnira_app_lib][INFO] [lib] no display: page address written to " + page_url.string();

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(page_url));
  EXPECT_TRUE(eventually([&] { return children_with_arg(pid, "--crash-reporter-server").empty(); }));

  for (const auto& text : {slurp(log_file), slurp(out_file)}) {
    auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_format)) << l;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() > 22 && l.substr(22) == expected_line;
    })) << text;
    // Background work started by the setup step (the catalogue refresh) may still log after it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.ends_with("[INFO] [wfp_callout] stopping driver service");
    })) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << "the page token must never be logged";
  }
}
