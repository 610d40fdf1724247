// The real program, started headless: the page's process restart starts it anew, always as the
// program file in its folder, with no child of the run before it left behind; a start after an
// update killed in its swap runs the version it put back; and a start that only answers the
// updater's probe does nothing else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <map>

#include "dev-service/dev_service.hpp"
#include "framework/update/program_folder.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/proc.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"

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
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  const auto install = dir.path() / "Pelnira";
  test::Program program(dir.path(), svc.base_url(), installed_program(install));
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

// The program killed in its update's swap, just after the new program took its name (or after the
// last new file did): the next start from the folder puts the previous version back, and then
// runs it, whole, from the folder's own file, rather than going on as the new program beside the
// old files.
TEST(RestartProgram, AStartAfterAnUpdateKilledInItsSwapRunsThePreviousVersion) {
  for (const std::string killed_after : {"pelnira", "pelnira-gui.so"}) {
    SCOPED_TRACE("killed once the new " + killed_after + " is in place");
    test::TempDir dir;
    dev_service::DevService svc;
    ASSERT_TRUE(svc.start().ok());
    const auto install = dir.path() / "Pelnira";
    installed_program(install);
    std::map<std::string, ino_t> old_files;
    for (const auto& f : kProgramFiles) old_files[f] = inode(install / f);

    // The next version's files, unpacked as an install leaves them before its swap.
    auto staged = program_folder::make_work_folder(install, program_folder::kStagingName);
    ASSERT_TRUE(staged.ok()) << staged.error();
    copy_program(kNextVersion, *staged / "pelnira");
    for (const char* f : {"pelnira-crash-monitor", "pelnira-gui.so"}) copy_program(kBuild / f, *staged / f);
    const ino_t new_file = inode(*staged / killed_after);
    const ino_t new_program = inode(*staged / "pelnira");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      program_folder::set_change_hook([&] {
        if (inode(install / killed_after) == new_file) ::raise(SIGKILL);
      });
      (void)program_folder::replace(install, {"0.23.0", kProgramFiles, {}}, "0.99.0", {kProgramFiles, {}});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(inode(install / "pelnira"), new_program);

    test::Program program(dir.path(), svc.base_url(), install / "pelnira");
    ASSERT_TRUE(program.start().ok()) << program.output();
    auto client = program.connect();
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(version_of(**client), "0.23.0");
    EXPECT_EQ(exe_of(program.pid()), install / "pelnira");
    for (const auto& f : kProgramFiles) EXPECT_EQ(inode(install / f), old_files[f]) << f;
    auto m = program_folder::read_manifest(install);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->version, "0.23.0");
    std::vector<test::ChildProcess> monitors;
    ASSERT_TRUE(test::eventually(
        [&] {
          monitors = test::children_of(program.pid());
          return monitors.size() == 1;
        },
        10s));
    EXPECT_EQ(exe_of(monitors[0].pid), install / "pelnira-crash-monitor");
  }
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
