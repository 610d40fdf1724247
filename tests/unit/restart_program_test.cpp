// The real program: the page's process restart starts it anew, always as the program file in its
// folder, with no child of the run before it left behind; a start after an update killed in its
// swap runs the version it put back, and one after an update's version that did not come up rolls
// it back; such a start still shows its window when its display drops its first connection, as
// an X server that resets does; a quit during an update ends the program and installs nothing; a
// probe that a killed program left goes at the next start; and a start that only answers the
// updater's probe does nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "framework/update/program_folder.hpp"
#include "test_support/dropping_display.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/proc.hpp"
#include "test_support/program.hpp"
#include "test_support/stripped.hpp"
#include "test_support/tar_gz.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/xvfb.hpp"

using namespace pelnira;
namespace fs = std::filesystem;
namespace program_folder = framework::program_folder;
using namespace std::chrono_literals;

namespace {

const fs::path kBuild = PELNIRA_BINARY_DIR;
const fs::path kNextVersion = kBuild / "tests" / "pelnira-next-version";
const std::vector<std::string> kProgramFiles = {"pelnira", "pelnira-crash-monitor", "pelnira-gui.so"};

// Asks the running program for a restart and waits for the run that follows it: its bridge.
util::Result<std::unique_ptr<framework::BridgeClient>> restart(test::Program& program) {
  const std::string before = test::read_text(program.page_url_file());
  {
    auto client = program.connect();
    if (!client.ok()) return client.take_error();
    auto id = (*client)->send_command("plugin:process|restart");
    if (!id.ok()) return id.take_error();
    // The answer may not outlive the run it ends; only what follows counts.
    (void)(*client)->answer(*id, 2s);
  }
  if (!test::eventually(
          [&] {
            std::string url = test::read_text(program.page_url_file());
            return !url.empty() && url != before;
          },
          15s))
    return util::err("no new run after the restart:\n" + program.output());
  return program.connect();
}

std::string version_of(framework::BridgeClient& client) {
  auto v = client.call("plugin:app|version");
  return v.ok() ? v->get<std::string>() : "(" + v.error() + ")";
}

fs::path exe_of(pid_t pid) { return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe"); }

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A copy (not a second name) of `from` at `to`.
void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// This build's program laid out as an installer does, with its list of the files it placed.
fs::path installed_program(const fs::path& folder) {
  auto program = test::install_program(folder);
  EXPECT_TRUE(program_folder::write_manifest(folder, {"0.23.0", kProgramFiles, {}}).ok());
  return program;
}

// This build's program installed in a folder of its own, with a stand-in service of its own; not
// started.
struct Installed {
  test::TempDir dir;
  dev_service::DevService svc;
  bool serving = svc.start().ok();
  fs::path install = dir.path() / "Pelnira";
  test::Program program{dir.path(), svc.base_url(), installed_program(install)};
};

}  // namespace

TEST(RestartProgram, ProcessRestartStartsTheProgramAgainInItsPlace) {
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  test::Program program(dir.path(), svc.base_url());
  ASSERT_TRUE(program.start().ok()) << program.output();
  const std::string first_url = test::read_text(program.page_url_file());
  {
    auto client = program.connect();
    ASSERT_TRUE(client.ok()) << client.error();
    auto id = (*client)->send_command("plugin:process|restart");
    ASSERT_TRUE(id.ok()) << id.error();
    // The answer may not outlive the run it ends; only what follows counts.
    (void)(*client)->answer(*id, std::chrono::seconds(2));
  }

  // The same process (exec keeps the pid) serves a new page address: a new run, a new token.
  ASSERT_TRUE(test::eventually(
      [&] {
        std::string url = test::read_text(program.page_url_file());
        return !url.empty() && url != first_url;
      },
      std::chrono::seconds(15)))
      << program.output();
  EXPECT_EQ(::kill(program.pid(), 0), 0) << program.output();

  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error() << "\n" << program.output();
  auto version = (*client)->call("plugin:app|version");
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_EQ(*version, "0.23.0");
}

// The restart starts the program file in its folder, which may have been replaced since this run
// started; and the run before leaves no child behind: its crash monitor ends first, and what it
// started that outlives it (a browser the opener started) is reaped by the new run when it ends.
TEST(RestartProgram, ARestartStartsTheFoldersProgramAndLeavesNoChildOfTheRunBefore) {
  Installed installed;
  ASSERT_TRUE(installed.serving);
  auto& dir = installed.dir;
  auto& install = installed.install;
  auto& program = installed.program;
  // A browser that stays open for a while (past the opener's wait for its verdict).
  test::write_text(dir.path() / "bin" / "xdg-open", "#!/bin/sh\nsleep 8\n");
  fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
  program.set_env({"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(program.start().ok()) << program.output();
  {
    auto client = program.connect();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE((*client)->call("plugin:opener|open_url", {{"url", "https://example.invalid/"}}).ok());
  }
  pid_t browser = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& c : test::children_of(program.pid()))
          if (c.cmdline.find("xdg-open") != std::string::npos) browser = c.pid;
        return browser != 0;
      },
      5s));

  auto client = restart(program);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(version_of(**client), "0.23.0");
  // Another version put in the program's place: the next restart starts it.
  copy_program(kNextVersion, install / "pelnira.new");
  fs::rename(install / "pelnira.new", install / "pelnira");
  client = restart(program);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(version_of(**client), "0.99.0");
  EXPECT_EQ(exe_of(program.pid()), install / "pelnira");

  // Its children: its own crash monitor, alive, and nothing else once the browser has ended.
  std::vector<test::ChildProcess> children;
  ASSERT_TRUE(test::eventually(
      [&] {
        children = test::children_of(program.pid());
        return children.size() == 1 && children[0].state != 'Z' && !fs::exists(fs::path("/proc") / std::to_string(browser));
      },
      15s))
      << ::testing::PrintToString([&] {
           std::vector<std::string> shown;
           for (const auto& c : children) shown.push_back(std::string(1, c.state) + " " + c.cmdline);
           return shown;
         }());
  EXPECT_NE(children[0].cmdline.find("--crash-reporter-server"), std::string::npos);
  EXPECT_EQ(exe_of(children[0].pid), install / "pelnira-crash-monitor");
}

// The next version's files (the build's crash monitor, and `module` as its desktop module),
// unpacked as an install leaves them and swapped in as an update does, in a child process: killed
// once the new `killed_after` is in place, or, when that is empty, to the end.
void swap_in_next_version(const fs::path& install, const fs::path& module, const std::string& killed_after = "") {
  auto staged = program_folder::make_work_folder(install, program_folder::kStagingName);
  ASSERT_TRUE(staged.ok()) << staged.error();
  copy_program(kNextVersion, *staged / "pelnira");
  copy_program(kBuild / "pelnira-crash-monitor", *staged / "pelnira-crash-monitor");
  copy_program(module, *staged / "pelnira-gui.so");
  const ino_t new_file = killed_after.empty() ? 0 : inode(*staged / killed_after);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    program_folder::set_change_hook([&] {
      if (new_file != 0 && inode(install / killed_after) == new_file) ::raise(SIGKILL);
    });
    auto s = program_folder::replace(install, {"0.23.0", kProgramFiles, {}}, "0.99.0", {kProgramFiles, {}});
    program_folder::remove_work_folder(install, program_folder::kStagingName);
    ::_exit(s.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (killed_after.empty()) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  else EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

std::map<std::string, ino_t> inodes_of(const fs::path& install) {
  std::map<std::string, ino_t> out;
  for (const auto& f : kProgramFiles) out[f] = inode(install / f);
  return out;
}

// The previous version, whole, where an update's version stood: every listed file its own, and
// its list.
void expect_previous_version(const fs::path& install, const std::map<std::string, ino_t>& old_files) {
  EXPECT_EQ(inodes_of(install), old_files);
  auto m = program_folder::read_manifest(install);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "0.23.0");
  EXPECT_FALSE(fs::exists(install / program_folder::kPreviousName));
}

// A program on a display of its own.
void on_a_display(test::Program& program, const test::Xvfb& display) {
  program.set_env({"DISPLAY=" + display.display(), "PELNIRA_HEADLESS=0"});
}

// Its window shows: it maps the desktop module and the web view, and says that the page shows in
// its window (a run that could not open its display has mapped both too, and goes on without one).
bool shows_its_window(test::Program& program) {
  return test::eventually(
      [&] {
        const std::string maps = test::read_text(fs::path("/proc") / std::to_string(program.pid()) / "maps");
        return maps.find("pelnira-gui.so") != std::string::npos && maps.find("libwebkit2gtk") != std::string::npos &&
               program.output().find("[lib] the page shows in the program's window") != std::string::npos;
      },
      20s);
}

// The program killed in its update's swap, just after the new program took its name (or after the
// last new file did): the next start from the folder puts the previous version back, and then
// runs it, whole, from the folder's own file, rather than going on as the new program beside the
// old files. With a display too, where the new desktop module in place would not open for the
// program: the folder is put right before the module is opened.
TEST(RestartProgram, AStartAfterAnUpdateKilledInItsSwapRunsThePreviousVersion) {
  struct Case {
    std::string killed_after;
    bool display;
  };
  for (const Case& c : {Case{"pelnira", false}, Case{"pelnira-gui.so", false}, Case{"pelnira-gui.so", true}}) {
    SCOPED_TRACE("killed once the new " + c.killed_after + " is in place" + (c.display ? ", with a display" : ""));
#ifndef PELNIRA_WITH_GUI
    if (c.display) continue;
#endif
    test::Xvfb display;
    if (c.display && display.display().empty()) {
      PELNIRA_MISSING_IN_CASE("Xvfb did not start");
      continue;
    }
    Installed installed;
    ASSERT_TRUE(installed.serving);
    auto& install = installed.install;
    auto& program = installed.program;
    const auto old_files = inodes_of(install);
    swap_in_next_version(install, c.display ? fs::path(PELNIRA_OTHER_BUILD_GUI_MODULE) : kBuild / "pelnira-gui.so",
                         c.killed_after);
    ASSERT_NE(inode(install / "pelnira"), old_files.at("pelnira"));

    if (c.display) {
      on_a_display(program, display);
      ASSERT_TRUE(program.launch().ok());
      EXPECT_TRUE(shows_its_window(program)) << program.output();
    } else {
      ASSERT_TRUE(program.start().ok()) << program.output();
      auto client = program.connect();
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ(version_of(**client), "0.23.0");
    }
    EXPECT_EQ(exe_of(program.pid()), install / "pelnira");
    expect_previous_version(install, old_files);
    std::vector<pid_t> monitors;
    ASSERT_TRUE(test::eventually(
        [&] {
          monitors = test::children_with_arg(program.pid(), "--crash-reporter-server");
          return monitors.size() == 1;
        },
        10s));
    EXPECT_EQ(exe_of(monitors[0]), install / "pelnira-crash-monitor");
  }
}

// The stand-in machine's lock, held while this lives: a start waits for it where it first reads
// the stand-in machine, before its page is served, so it cannot come up until it is let go.
class MachineLockHeld {
 public:
  explicit MachineLockHeld(const fs::path& sim_root) {
    fs::create_directories(sim_root);
    fd_ = ::open((sim_root / "machine-state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_TRUE(fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0) << std::strerror(errno);
  }
  ~MachineLockHeld() { ::close(fd_); }
  MachineLockHeld(const MachineLockHeld&) = delete;
  MachineLockHeld& operator=(const MachineLockHeld&) = delete;

 private:
  int fd_ = -1;
};

// Whether the main thread of `pid` waits in flock.
bool waits_in_flock(pid_t pid) {
  const std::string call = test::read_proc_file(fs::path("/proc") / std::to_string(pid) / "syscall");
  return call.starts_with(std::to_string(SYS_flock) + " ");
}

// An installed update's version whose first start ends before it comes up (with status 101, its
// desktop module being another build's; killed by a crash while it waits for the stand-in
// machine): the next start puts the previous version back, whole, says so, and runs it. One that
// comes up stays, and its previous version goes: without a window it has come up once its setup is
// done and its bridge answers, though no browser opens its page.
TEST(RestartProgram, AnUpdatesVersionWhoseFirstStartDidNotComeUpIsRolledBackAtTheNextStart) {
  const std::string said = "Version 0.99.0 did not come up at its last start, so the previous version 0.23.0 was put back";
  enum class Start { EndsWith101, Crashes, ComesUp };
  for (Start how : {Start::EndsWith101, Start::Crashes, Start::ComesUp}) {
    SCOPED_TRACE(static_cast<int>(how));
#ifndef PELNIRA_WITH_GUI
    if (how == Start::EndsWith101) continue;
#endif
    test::Xvfb display;
    if (how == Start::EndsWith101 && display.display().empty()) {
      PELNIRA_MISSING_IN_CASE("Xvfb did not start");
      continue;
    }
    Installed installed;
    ASSERT_TRUE(installed.serving);
    auto& install = installed.install;
    auto& program = installed.program;
    const auto old_files = inodes_of(install);
    swap_in_next_version(install,
                         how == Start::EndsWith101 ? fs::path(PELNIRA_OTHER_BUILD_GUI_MODULE) : kBuild / "pelnira-gui.so");
    const auto new_files = inodes_of(install);
    ASSERT_NE(new_files, old_files);

    if (how == Start::EndsWith101) {
      on_a_display(program, display);
      ASSERT_TRUE(program.launch().ok());
      auto status = program.wait_exit(20s);
      ASSERT_TRUE(status.has_value()) << program.output();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << program.output();
    } else if (how == Start::Crashes) {
      MachineLockHeld held_up(program.sim_root());
      ASSERT_TRUE(program.launch().ok());
      ASSERT_TRUE(test::eventually(
          [&] { return program.output().find("[updater] version 0.99.0 starts for the first time") != std::string::npos; },
          15s))
          << program.output();
      // Only once it waits at the lock: its crash handlers are set by then (before them, the
      // sanitizers' own would end it with a status instead).
      ASSERT_TRUE(test::eventually([&] { return waits_in_flock(program.pid()); }, 15s)) << program.output();
      EXPECT_EQ(exe_of(program.pid()), install / "pelnira");
      ASSERT_EQ(::kill(program.pid(), SIGSEGV), 0);
      auto status = program.wait_exit(20s);
      ASSERT_TRUE(status.has_value()) << program.output();
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << *status;
    } else {
      ASSERT_TRUE(program.start().ok()) << program.output();
      auto client = program.connect();
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ(version_of(**client), "0.99.0");
      EXPECT_TRUE(test::eventually([&] { return !fs::exists(install / program_folder::kPreviousName); }, 20s))
          << program.output();
      auto stopped = program.stop();
      EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
    }

    // The next start.
    if (how == Start::EndsWith101) {
      ASSERT_TRUE(program.launch().ok());
      EXPECT_TRUE(shows_its_window(program)) << program.output();
    } else {
      ASSERT_TRUE(program.start().ok()) << program.output();
      auto client = program.connect();
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ(version_of(**client), how == Start::ComesUp ? "0.99.0" : "0.23.0");
    }
    if (how == Start::ComesUp) {
      EXPECT_EQ(inodes_of(install), new_files);
      EXPECT_FALSE(fs::exists(install / program_folder::kPreviousName));
      EXPECT_EQ(program.output().find(said), std::string::npos);
      continue;
    }
    expect_previous_version(install, old_files);
    EXPECT_EQ(exe_of(program.pid()), install / "pelnira");
    EXPECT_NE(program.output().find(said + ".\n"), std::string::npos) << program.output();
    EXPECT_NE(test::read_text(program.data_dir() / "logs" / "pelnira.log").find("[updater] " + said),
              std::string::npos);
  }
}

// The processes whose arguments name something in `folder`.
std::vector<pid_t> running_from(const fs::path& folder) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && test::read_proc_file(e.path() / "cmdline").find(folder.string()) != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

// The processes of the process group `group` that have not ended.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = test::read_proc_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z')
      out.push_back(pid);
  }
  return out;
}

// The installed program started against its stand-in, which offers `package` as version 0.99.0:
// asks for it and starts its download and install without waiting for either. The bridge it was
// asked on.
util::Result<std::unique_ptr<framework::BridgeClient>> begin_update(Installed& installed, const std::string& package,
                                                                   std::chrono::milliseconds pace = 0ms) {
  auto& [dir, svc, serving, install, program] = installed;
  svc.offer_update("0.99.0", package, false, pace);
  program.set_env({"PELNIRA_UPDATER_ENDPOINT=" + svc.base_url() +
                   "/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}"});
  if (auto s = program.start(); !s) return s.take_error();
  auto client = program.connect();
  if (!client) return client.take_error();
  auto offer = (*client)->call("plugin:updater|check");
  if (!offer) return offer.take_error();
  if (offer->is_null()) return util::err("no update offered");
  if (auto id = (*client)->send_command("plugin:updater|download_and_install", {{"rid", (*offer)["rid"]}}); !id)
    return id.take_error();
  return client;
}

// Every file and folder below `root`, by the file each name stands for.
std::map<std::string, ino_t> listing(const fs::path& root) {
  std::map<std::string, ino_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out[fs::relative(e.path(), root).string()] = inode(e.path());
  return out;
}

// A quit during an update, as a signal or from the page: during the download (at a few KiB/s),
// the unpacking or the probe. The program ends within 3 s, nothing is installed, and the folder
// holds the old version, whole, without the update's staging folder. The unpacking is of one file
// of 3 GiB, which takes longer than those 3 s to write out (near 7 s on a machine of 15 cores): a
// quit stops it part way through, as the file's size shows, however fast the disk.
TEST(RestartProgram, AQuitDuringAnUpdateEndsTheProgramAndInstallsNothing) {
  const std::string answers = "#!/bin/sh\necho 0.99.0\n";
  std::string noise(100'000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  enum class Quit { Signal, Page };
  struct Case {
    const char* what;
    std::string package;
    std::chrono::milliseconds pace;  // between each twentieth of the package
    std::function<bool(const fs::path& install)> under_way;
    Quit quit;
  };
  const auto staged = [](const fs::path& install, const char* name) {
    return fs::exists(install / program_folder::kStagingName / "files" / name);
  };
  constexpr uint64_t kUnpacked = uint64_t{3} << 30;
  // The file being unpacked, held open to see how far it got before its folder went.
  int unpacking = -1;
  const Case cases[] = {
      {"3 s into the download, by a signal", test::tar_gz({{"pelnira", answers + "# " + noise, '0', 0755}}), 1000ms,
       [](const fs::path&) {
         std::this_thread::sleep_for(3s);
         return true;
       },
       Quit::Signal},
      {"3 s into the download, from the page", test::tar_gz({{"pelnira", answers + "# " + noise, '0', 0755}}), 1000ms,
       [](const fs::path&) {
         std::this_thread::sleep_for(3s);
         return true;
       },
       Quit::Page},
      {"during the unpacking, by a signal", test::tar_gz_with_zeros({{"pelnira", answers, '0', 0755}}, 1, kUnpacked), 0ms,
       [&](const fs::path& install) {
         if (!test::eventually([&] { return staged(install, "zeros-0"); }, 20s)) return false;
         unpacking = ::open((install / program_folder::kStagingName / "files" / "zeros-0").c_str(), O_RDONLY | O_CLOEXEC);
         return unpacking >= 0;
       },
       Quit::Signal},
      {"during the probe, from the page", test::tar_gz({{"pelnira", "#!/bin/sh\nsleep 30\n", '0', 0755}}), 0ms,
       [](const fs::path& install) {
         return test::eventually([&] { return !running_from(install / program_folder::kStagingName).empty(); }, 20s);
       },
       Quit::Page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed installed;
    ASSERT_TRUE(installed.serving);
    auto& install = installed.install;
    auto& program = installed.program;
    const auto before = listing(install);
    auto client = begin_update(installed, c.package, c.pace);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(c.under_way(install)) << program.output();
    const auto asked = std::chrono::steady_clock::now();
    if (c.quit == Quit::Signal) ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    else ASSERT_TRUE((*client)->send_command("plugin:process|exit").ok());
    auto status = program.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    EXPECT_EQ(listing(install), before);
    if (unpacking >= 0) {
      struct stat st {};
      EXPECT_EQ(::fstat(unpacking, &st), 0);
      EXPECT_LT(static_cast<uint64_t>(st.st_size), kUnpacked / 2) << "the unpacking went on after the quit";
      ::close(unpacking);
      unpacking = -1;
    }
    // What the program ended (a probe, its crash monitor) may take a moment more to be gone.
    EXPECT_TRUE(test::eventually([&] { return running_from(install).empty(); }, 5s))
        << ::testing::PrintToString(running_from(install));
    EXPECT_NE(program.output().find("[updater] update 0.99.0 not installed: The update was stopped: Pelnira is quitting"),
              std::string::npos)
        << program.output();
  }
}

// The program killed (SIGKILL) while the new version's probe runs: a probe of ours ends with it at
// once, and the next start ends what is left of the probe's process group (a script's children, the
// crash monitor a probe of ours started), whatever it is.
TEST(RestartProgram, AProbeLeftByAKilledProgramEndsByTheNextStart) {
  test::TempDir scratch;
  const std::string next_version = test::stripped_program(kNextVersion, scratch.path() / "pelnira");
  ASSERT_FALSE(next_version.empty());
  struct Case {
    const char* what;
    std::string package;
    const char* leader;  // the file of the process that shows the probe is under way
  } cases[] = {
      {"a script that started a child", test::tar_gz({{"pelnira", "#!/bin/sh\nsleep 60 &\nsleep 61\n", '0', 0755}}),
       "pelnira"},
      {"the next version, whose crash monitor does not end",
       test::tar_gz({{"pelnira", next_version, '0', 0755},
                     {"pelnira-gui.so", test::read_text(kBuild / "pelnira-gui.so"), '0', 0755},
                     {"pelnira-crash-monitor", "#!/bin/sh\nsleep 60\n", '0', 0755}}),
       "pelnira-crash-monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed installed;
    ASSERT_TRUE(installed.serving);
    auto& install = installed.install;
    auto& program = installed.program;
    const auto before = listing(install);
    const auto leader = install / program_folder::kStagingName / "files" / c.leader;
    {
      auto client = begin_update(installed, c.package);
      ASSERT_TRUE(client.ok()) << client.error();
      ASSERT_TRUE(test::eventually([&] { return !running_from(leader).empty(); }, 30s)) << program.output();
    }
    const pid_t group = ::getpgid(running_from(leader).front());
    ASSERT_GT(group, 1);
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    ASSERT_TRUE(program.wait_exit(10s).has_value());
    if (std::string(c.leader) == "pelnira-crash-monitor")
      EXPECT_TRUE(test::eventually([&] { return ::kill(group, 0) != 0; }, 2s)) << "the probed program outlived its updater";
    else
      EXPECT_FALSE(group_members(group).empty());  // a script knows nothing of its updater

    ASSERT_TRUE(program.start().ok()) << program.output();
    EXPECT_TRUE(test::eventually([&] { return group_members(group).empty(); }, 2s))
        << ::testing::PrintToString(group_members(group));
    EXPECT_EQ(listing(install), before);
    (void)program.stop();
    if (!group_members(group).empty()) ::kill(-group, SIGKILL);
  }
}

// An installed update whose program cannot be started at the restart (here it is no longer
// executable): the previous version is put back and started in its place, which says why on
// standard error and in the log, and the page's next look for updates hears it.
TEST(RestartProgram, AnUpdateThatCannotBeStartedAtItsRestartIsRolledBackAndSaysWhy) {
  test::TempDir scratch;
  const std::string next_version = test::stripped_program(kNextVersion, scratch.path() / "pelnira");
  ASSERT_FALSE(next_version.empty());
  Installed installed;
  ASSERT_TRUE(installed.serving);
  auto& [dir, svc, serving, install, program] = installed;
  svc.offer_update("0.99.0",
                   test::tar_gz({{"pelnira", next_version, '0', 0755},
                                 {"pelnira-gui.so", test::read_text(kBuild / "pelnira-gui.so"), '0', 0755},
                                 {"pelnira-crash-monitor", test::read_text(kBuild / "pelnira-crash-monitor"), '0', 0755}}),
                   false);
  program.set_env({"PELNIRA_UPDATER_ENDPOINT=" + svc.base_url() +
                   "/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}"});
  ASSERT_TRUE(program.start().ok()) << program.output();
  {
    auto client = program.connect();
    ASSERT_TRUE(client.ok()) << client.error();
    auto offer = (*client)->call("plugin:updater|check");
    ASSERT_TRUE(offer.ok() && !offer->is_null()) << (offer.ok() ? offer->dump() : offer.error());
    auto id = (*client)->send_command("plugin:updater|download_and_install", {{"rid", (*offer)["rid"]}});
    ASSERT_TRUE(id.ok()) << id.error();
    auto done = (*client)->answer(*id, 60s);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << program.output();
  }
  ASSERT_EQ(program_folder::read_manifest(install)->version, "0.99.0");
  fs::permissions(install / "pelnira", fs::perms::owner_read | fs::perms::owner_write);

  auto client = restart(program);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(version_of(**client), "0.23.0");
  const std::string said = "Version 0.99.0 could not be started (cannot restart " + (install / "pelnira").string() +
                           ": Permission denied), so the previous version 0.23.0 was put back";
  EXPECT_NE(program.output().find(said + ".\n"), std::string::npos) << program.output();
  EXPECT_NE(test::read_text(program.data_dir() / "logs" / "pelnira.log").find("[updater] " + said), std::string::npos);
  auto offer = (*client)->call("plugin:updater|check");
  ASSERT_TRUE(offer.ok() && !offer->is_null()) << (offer.ok() ? offer->dump() : offer.error());
  EXPECT_EQ((*offer)["rolledBack"], said + ".");
}

// Started to answer the updater's probe, the program says its version and ends, having read,
// written and started nothing: no log, no data or runtime folder, no instance claimed.
TEST(RestartProgram, AStartThatAnswersTheUpdatersProbeDoesNothingElse) {
  test::TempDir dir;
  test::Program program(dir.path(), "http://127.0.0.1:9");
  program.set_env({"PELNIRA_START_PROBE=1"});
  ASSERT_TRUE(program.launch().ok());
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << program.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(program.output(), "0.23.0\n");
  for (const char* made : {"home", "run", "sim"}) EXPECT_FALSE(fs::exists(dir.path() / made)) << made;
}

// An update's version swapped in and a start of it that did not come up, as a child process: the
// start put it on trial, then ended. Then, with `cut_roll_back`, the start after it rolls it back
// and is killed as soon as it has put the previous version's list back.
void a_start_did_not_come_up(const fs::path& install, bool cut_roll_back = false) {
  swap_in_next_version(install, kBuild / "pelnira-gui.so");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!program_folder::settle(install).ok()) ::_exit(1);
    if (cut_roll_back) {
      program_folder::set_change_hook([&] {
        auto listed = program_folder::read_manifest(install);
        if (listed && listed->version == "0.23.0") ::raise(SIGKILL);
      });
      (void)program_folder::settle(install);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (cut_roll_back) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What the page's update check says of the last roll-back.
std::string rolled_back_as_the_page_hears(test::Program& program) {
  auto client = program.connect();
  if (!client) return "(" + client.error() + ")";
  auto offer = (*client)->call("plugin:updater|check");
  if (!offer) return "(" + offer.error() + ")";
  if (!offer->is_object() || !offer->contains("rolledBack")) return "(" + offer->dump() + ")";
  return (*offer)["rolledBack"].is_null() ? "" : (*offer)["rolledBack"].get<std::string>();
}

// The stand-in offers `version` (a package that is never downloaded).
void offers_an_update(Installed& installed, const std::string& version) {
  installed.svc.offer_update(version, "a package");
  installed.program.set_env({"PELNIRA_UPDATER_ENDPOINT=" + installed.svc.base_url() +
                             "/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}"});
}

// The roll-back of an update's version that did not come up, killed once it had put the previous
// version's list back: the start that finishes it says that the version did not come up, as the
// roll-back itself would have, and the page's update dialog hears why when it opens next.
TEST(RestartProgram, ARollBackCutOffAfterItsListIsFinishedAsTheRollBackItWas) {
  const std::string said = "Version 0.99.0 did not come up at its last start, so the previous version 0.23.0 was put back";
  Installed installed;
  ASSERT_TRUE(installed.serving);
  auto& install = installed.install;
  auto& program = installed.program;
  const auto old_files = inodes_of(install);
  a_start_did_not_come_up(install, true);
  offers_an_update(installed, "0.99.0");

  ASSERT_TRUE(program.start().ok()) << program.output();
  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(version_of(**client), "0.23.0");
  expect_previous_version(install, old_files);
  EXPECT_NE(program.output().find(said + ".\n"), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("cut off half way"), std::string::npos) << program.output();
  EXPECT_NE(test::read_text(program.data_dir() / "logs" / "pelnira.log").find("[updater] " + said), std::string::npos);
  EXPECT_EQ(rolled_back_as_the_page_hears(program), said + ".");
}

// An update's version whose start did not come up, in a program folder this run cannot change
// (mounted read-only): the start says it cannot put the previous version back, runs the version
// again, and once it has come up says where that is kept. The next start that can change the
// folder keeps the version, says that it came up, and removes the previous one; nothing tells the
// page of a roll-back.
TEST(RestartProgram, AVersionThatCameUpWhereItsFolderCouldNotBeChangedStays) {
  Installed installed;
  ASSERT_TRUE(installed.serving);
  auto& install = installed.install;
  auto& program = installed.program;
  a_start_did_not_come_up(install);
  const auto new_files = inodes_of(install);
  offers_an_update(installed, "1.0.0");

  if (::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr) != 0)
    PELNIRA_MISSING(std::string("a bind mount (refused: ") + std::strerror(errno) + ")");
  struct Unmount {
    fs::path at;
    void now() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
      at.clear();
    }
    ~Unmount() { now(); }
  } unmount{install};
  ASSERT_EQ(::mount(nullptr, install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(program.start().ok()) << program.output();
  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(version_of(**client), "0.99.0");
  const std::string cannot = fmt::format("the program's folder {} cannot be written (Read-only file system)", install.string());
  EXPECT_NE(program.output().find("Version 0.99.0 did not come up at its last start, but the previous version 0.23.0 "
                                  "cannot be put back: " + cannot + ".\n"),
            std::string::npos)
      << program.output();
  EXPECT_TRUE(test::eventually(
      [&] {
        return program.output().find("[updater] version 0.99.0 has come up, but its previous version stays until a start "
                                     "can change the folder: " + cannot) != std::string::npos;
      },
      20s))
      << program.output();
  EXPECT_TRUE(fs::exists(install / program_folder::kPreviousName));
  client->reset();
  auto stopped = program.stop();
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);

  unmount.now();
  ASSERT_TRUE(program.start().ok()) << program.output();
  client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(version_of(**client), "0.99.0");
  EXPECT_EQ(inodes_of(install), new_files);
  EXPECT_FALSE(fs::exists(install / program_folder::kPreviousName));
  EXPECT_NE(program.output().find("[updater] version 0.99.0 came up at an earlier start that could not change the "
                                  "program's folder; version 0.23.0 is removed now"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("was put back"), std::string::npos) << program.output();
  EXPECT_EQ(rolled_back_as_the_page_hears(program), "");
}

#ifdef PELNIRA_WITH_GUI
// An X server resets when its last client leaves, and drops a connection it took meanwhile but
// had not yet set up. A start right after the run before it had its window there meets that
// moment (the web view's process of that run is the last to leave): the previous version started
// again after the roll-back of an update's version that did not come up, and an update's version
// at its first start. On a display that drops the first connection, as such a server does, each
// still shows its window, and the update's version comes up (its window's first page served) and
// stays.
TEST(RestartProgram, AStartWhoseDisplayDropsItsFirstConnectionStillShowsItsWindow) {
  const std::string said = "Version 0.99.0 did not come up at its last start, so the previous version 0.23.0 was put back";
  struct Case {
    const char* what;
    std::function<void(const fs::path& install)> before;
    std::string then_said;
  } cases[] = {
      {"the previous version, started again after a roll-back", [](const fs::path& i) { a_start_did_not_come_up(i); },
       said + ".\n"},
      {"an update's version at its first start",
       [](const fs::path& i) { swap_in_next_version(i, kBuild / "pelnira-gui.so"); },
       "[updater] version 0.99.0 has come up; the previous version is removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Xvfb server;
    if (server.display().empty()) {
      PELNIRA_MISSING_IN_CASE("Xvfb did not start");
      continue;
    }
    test::DroppingDisplay display(server.display());
    ASSERT_FALSE(display.display().empty());
    Installed installed;
    ASSERT_TRUE(installed.serving);
    auto& program = installed.program;
    c.before(installed.install);
    program.set_env({"DISPLAY=" + display.display(), "PELNIRA_HEADLESS=0"});
    ASSERT_TRUE(program.launch().ok());
    EXPECT_TRUE(shows_its_window(program)) << program.output();
    EXPECT_EQ(program.output().find("[lib] no display"), std::string::npos) << program.output();
    EXPECT_TRUE(test::eventually([&] { return program.output().find(c.then_said) != std::string::npos; }, 30s))
        << program.output();
    EXPECT_EQ(display.dropped(), 1);
    EXPECT_EQ(exe_of(program.pid()), installed.install / "pelnira");
  }
}
#endif
