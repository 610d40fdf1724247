#pragma once
// A user of the test's own: an account made with useradd under a name unique to this run
// ("pnrt<pid>x<n>"), its home a folder the test chose, removed with userdel when this goes. A
// run killed before that leaves its account to the next run, which removes the accounts of runs
// that are gone. Needs root.
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/netns.hpp"

namespace pelnira::test {

class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::filesystem::path& home) : home_(home) {
    remove_accounts_of_ended_runs();
    static std::atomic<unsigned> counter{0};
    name_ = "pnrt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    auto made = run({"useradd", "--no-create-home", "--home-dir", home.string(), "--shell", "/usr/sbin/nologin",
                     "--user-group", name_});
    if (made.status != 0) {
      error_ = "useradd: " + made.all;
      return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
      error_ = "no account after useradd";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    std::filesystem::create_directories(home);
    if (::chown(home.c_str(), uid_, gid_) != 0) error_ = "cannot give the home to the user";
  }
  // A process of theirs that is still ending (a program's crash monitor, say) holds the account a
  // moment longer.
  ~ThrowawayUser() {
    if (uid_ == 0) return;
    for (int i = 0; i < 50 && run({"userdel", name_}).status != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  // Empty when the account is there, otherwise why not.
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }

  // What sudo puts in the environment of what it starts for this user.
  std::vector<std::string> sudo_env() const {
    return {"SUDO_UID=" + std::to_string(uid_), "SUDO_GID=" + std::to_string(gid_), "SUDO_USER=" + name_,
            "SUDO_COMMAND=/bin/sh"};
  }
  // `argv` run as this user, with their groups.
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                    "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Gives `path` (and, with `tree`, what is in it) to this user.
  bool give(const std::filesystem::path& path, bool tree = false) const {
    std::vector<std::string> argv = {"chown"};
    if (tree) argv.push_back("-R");
    argv.insert(argv.end(), {std::to_string(uid_) + ":" + std::to_string(gid_), path.string()});
    return run(argv).status == 0;
  }

 private:
  static void remove_accounts_of_ended_runs() {
    std::ifstream accounts("/etc/passwd");
    for (std::string line; std::getline(accounts, line);) {
      const std::string name = line.substr(0, line.find(':'));
      if (!name.starts_with("pnrt")) continue;
      const auto x = name.find('x', 4);
      if (x == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(name.substr(4, x - 4).c_str()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run({"userdel", name});
    }
  }

  std::filesystem::path home_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string error_;
};

}  // namespace pelnira::test
