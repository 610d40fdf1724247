#pragma once
// The real program, started headless as a child in a folder of its own, and stopped (SIGTERM,
// then SIGKILL) when this goes. Tests reach it through its page-URL file and the bridge.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/page/bridge_client.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/owned_child.hpp"
#include "util/result.hpp"

namespace pelnira::test {

class Program {
 public:
  // `root` holds home, data, runtime and stand-in folders; the same root again is the same
  // user's next run. `api_url` is the stand-in service's address. `executable`: an installed
  // copy of the program; empty for the one in the build folder.
  Program(std::filesystem::path root, std::string api_url, std::filesystem::path executable = {})
      : root_(std::move(root)), api_url_(std::move(api_url)), exe_(std::move(executable)) {
    if (exe_.empty()) exe_ = std::filesystem::path(PELNIRA_BINARY_DIR) / "pelnira";
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::filesystem::path sim_root() const { return root_ / "sim"; }
  std::filesystem::path data_dir() const { return root_ / "home" / ".local" / "share" / "com.pelnira.app"; }
  std::filesystem::path page_url_file() const { return root_ / "run" / "com.pelnira.app" / "page-url"; }
  std::string output() const { return read_text(out_file_); }
  pid_t pid() const { return pid_; }

  // Starts the program and waits for its page address.
  util::Status start() {
    std::filesystem::remove(page_url_file());
    if (auto s = launch(); !s.ok()) return s;
    if (!eventually([&] { return std::filesystem::exists(page_url_file()); }, std::chrono::seconds(15)))
      return util::err("no page address; output:\n" + output());
    return {};
  }

  // Waits for the program to end by itself: its wait status, or none when `limit` passed first.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    forget_owned(pid_);
    pid_ = 0;
    return status;
  }

  // Variables ("NAME=value") for the next launches, each in place of the one of that name the
  // program gets anyway (say PELNIRA_HEADLESS=0 with a DISPLAY) or set before.
  void set_env(const std::vector<std::string>& vars) {
    for (const auto& var : vars) {
      const std::string name = var.substr(0, var.find('=') + 1);
      std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name); });
      env_.push_back(var);
    }
  }

  // Starts the program, with `args` after its path, without waiting for anything.
  util::Status launch(std::vector<std::string> args = {}) {
    std::filesystem::create_directories(root_ / "work");
    std::string exe = exe_.string();
    std::vector<std::string> env_text{
        "HOME=" + (root_ / "home").string(),
        "XDG_DATA_HOME=" + (root_ / "home" / ".local" / "share").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "PELNIRA_HEADLESS=1",
        "PELNIRA_SIM_ROOT=" + sim_root().string(),
        "PELNIRA_API_URL=" + api_url_,
        // The start-up path MTU probe stays on this machine.
        "PELNIRA_MTU_PROBE_TARGET=127.0.0.1",
        "PELNIRA_WEBSITE_URL=" + api_url_,
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    for (const auto& var : env_) {
      const std::string name = var.substr(0, var.find('=') + 1);
      std::erase_if(env_text, [&](const std::string& have) { return have.starts_with(name); });
      env_text.push_back(var);
    }
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    out_file_ = root_ / ("stdout-" + std::to_string(++runs_) + ".txt");
    const int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return util::err("cannot write " + out_file_.string());
    // A group of its own that ends with this (or with the test process): its crash monitor and
    // web view go with it.
    pid_ = spawn_owned(argv, {.env = env_text, .out_fd = out, .cwd = (root_ / "work").string()});
    ::close(out);
    if (pid_ <= 0) return util::err("cannot start " + exe);
    return {};
  }

  util::Result<std::unique_ptr<framework::BridgeClient>> connect() {
    auto address = framework::parse_page_url(read_text(page_url_file()));
    if (!address) return address.take_error();
    return framework::BridgeClient::connect(*address);
  }

  // Stops it as a user would (SIGTERM; SIGKILL after ten seconds). The wait status when it
  // ended on SIGTERM in time; none when it was not running, could not be signalled or was killed.
  std::optional<int> stop() {
    if (pid_ <= 0) return std::nullopt;
    const bool signalled = ::kill(pid_, SIGTERM) == 0;
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    forget_owned(pid_);  // what it left running goes too
    pid_ = 0;
    if (!signalled || !ended) return std::nullopt;
    return status;
  }

 private:
  std::filesystem::path root_;
  std::string api_url_;
  std::filesystem::path exe_;
  std::filesystem::path out_file_;
  std::vector<std::string> env_;
  pid_t pid_ = 0;
  int runs_ = 0;
};

// A program folder as the installer lays it out: the program with the files it finds beside
// itself (its crash monitor, its desktop module), the callout driver beside it and the Wintun
// library. `from`: the build folder whose program it is. Returns the program's path.
inline std::filesystem::path install_program(const std::filesystem::path& folder,
                                             const std::filesystem::path& from = PELNIRA_BINARY_DIR) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "callout-driver");
  for (const char* name : {"pelnira", "pelnira-crash-monitor", "pelnira-gui.so"}) {
    if (!fs::exists(from / name)) continue;
    std::error_code ec;
    fs::create_hard_link(from / name, folder / name, ec);
    if (ec) fs::copy_file(from / name, folder / name);
  }
  std::ofstream(folder / "callout-driver" / "ProtonVPN.CalloutDriver.sys") << "driver";
  std::ofstream(folder / "wintun.dll") << "wintun";
  return folder / "pelnira";
}

// Starts the program and connects a bridge client to it.
inline util::Result<std::unique_ptr<framework::BridgeClient>> start_and_connect(Program& program) {
  if (auto s = program.start(); !s.ok()) return util::err(s.error());
  return program.connect();
}

// Signs in as the page and a browser do: starts the listener, visits the website's sign-in
// address with curl (which follows its redirect to the loopback callback) and waits for the
// "signed_in" state. Returns the signed-in user's id.
inline util::Result<std::string> sign_in_through_website(framework::BridgeClient& client, const std::string& site) {
  auto started = client.call("start_browser_sign_in");
  if (!started.ok()) return started.take_error();
  const std::string url = site + "/auth/desktop?state=" + (*started)["state"].get<std::string>() +
                          "&port=" + std::to_string((*started)["port"].get<int>()) + "&v=2";
  if (run({"curl", "-sS", "-L", "--max-time", "10", "-o", "/dev/null", url}).status != 0)
    return util::err("the browser's visit failed");
  auto signed_in = client.wait_event("auth://state");
  // The start-up state ("signed out") may come first.
  while (signed_in.ok() && (*signed_in)["payload"]["status"] != "signed_in") signed_in = client.wait_event("auth://state");
  if (!signed_in.ok()) return util::err("sign-in: " + signed_in.error());
  return (*signed_in)["payload"]["user"]["id"].get<std::string>();
}

// Stores the flag the page sets after a new user's game scan, so that the page opens without it.
inline util::Status mark_game_scan_done(framework::BridgeClient& client, const std::string& user_id) {
  auto set = client.call("plugin:store|set",
                         {{"path", "settings.json"}, {"key", "gamesDetected:" + user_id}, {"value", true}});
  if (!set.ok()) return util::err("marking the game scan done: " + set.error());
  return {};
}

}  // namespace pelnira::test
