/*
 * Runs real child processes through ChildProcessRunner to check argument passing, the capture of
 * both output streams, exit codes, signals, and failures to spawn or wait. It also checks the PATH
 * lookup that root_only_program makes for tools run as root. A run's Result is an error only when
 * the child could not be started or waited for. Otherwise it holds a ProcessOutput whose exit_code
 * is empty when a signal ended the child.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "platform/process_runner.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

using pelnira::platform::ChildProcessRunner;

TEST(ChildProcessRunner, ArgumentsOutputsAndExitCode) {
  ChildProcessRunner runner;
  // The script prints each argument it received between bars, so any splitting or quoting shows.
  auto r = runner.run("/bin/sh", {"-c", "printf '%s|' \"$@\"; printf 'err\\377x' >&2; exit 3", "sh", "a b",
                                  "\"quoted\"", "it's", "$HOME", ""});
  ASSERT_TRUE(r.ok()) << r.error();
  // The argument after the script becomes $0, so only the five after it are printed, and the empty
  // last one gives the closing "||".
  EXPECT_EQ(r->stdout_text, "a b|\"quoted\"|it's|$HOME||");
  // The 0xFF byte is not valid UTF-8, so it comes back as the three bytes of the replacement
  // character.
  EXPECT_EQ(r->stderr_text, "err\xEF\xBF\xBDx");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "exit code: 3");
}

TEST(ChildProcessRunner, LargeOutputsOnBothStreamsDoNotStall) {
  ChildProcessRunner runner;
  // Each stream gets 300000 bytes, more than a pipe buffers, so the run ends only if both pipes
  // are drained together; reading one to its end first would leave the child blocked writing the
  // other.
  auto r = runner.run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdout_text, std::string(300000, 'o'));
  EXPECT_EQ(r->stderr_text, std::string(300000, 'e'));
  EXPECT_TRUE(r->success());
}

TEST(ChildProcessRunner, SpawnFailureAndSignal) {
  ChildProcessRunner runner;
  auto missing = runner.run("/nonexistent/pelnira-tool", {});
  ASSERT_FALSE(missing.ok());
  // A spawn failure is an error Result carrying the OS message and errno, here 2.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto killed = runner.run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  // A child ended by a signal has no exit code, so status_text names the signal instead.
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->status_text(), "signal: 9");
  pelnira::platform::ProcessOutput negative;
  // An exit code whose int is negative is printed as the hex of its unsigned bits.
  negative.exit_code = static_cast<int>(0xC0000005u);
  EXPECT_EQ(negative.status_text(), "exit code: 0xc0000005");
}

TEST(ChildProcessRunner, AFailedWaitIsAFailure) {
  // With SIGCHLD ignored the system reaps the child itself, so its exit status can never be read.
  ChildProcessRunner runner;
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto r = runner.run("/bin/false", {});
  ::sigaction(SIGCHLD, &previous, nullptr);
  // SIGCHLD is put back before any assertion, so a failing check cannot leave it ignored for the
  // tests that follow.
  ASSERT_FALSE(r.ok()) << r->status_text();
  EXPECT_EQ(r.error(), "wait failed: No child processes (os error 10)");
  EXPECT_EQ(r.error_kind(), pelnira::util::ErrorKind::WaitFailed);
}

// The network tool, which a root start runs as root, is run only from where root alone could have
// put it: one on PATH that anyone else may change is passed over.
TEST(ChildProcessRunner, ANetworkToolRunsOnlyFromWhereRootAloneCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of root's need root";
  namespace fs = std::filesystem;
  pelnira::test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  for (const auto& [folder, mode] : {std::pair{"safe", 0755}, {"open", 0777}, {"group", 0775}}) {
    fs::create_directories(tmp.path() / folder);
    fs::permissions(tmp.path() / folder, fs::perms(mode));
    pelnira::test::write_text(tmp.path() / folder / "pnr-tool", std::string("#!/bin/sh\necho ") + folder + "\n");
    fs::permissions(tmp.path() / folder / "pnr-tool", fs::perms(0755));
  }
  fs::create_symlink(tmp.path() / "open" / "pnr-tool", tmp.path() / "safe" / "pnr-link");
  pelnira::test::write_text(tmp.path() / "safe" / "pnr-theirs", "#!/bin/sh\necho theirs\n");
  fs::permissions(tmp.path() / "safe" / "pnr-theirs", fs::perms(0755));
  // This file sits in the safe folder, but root does not own it.
  ASSERT_EQ(::chown((tmp.path() / "safe" / "pnr-theirs").c_str(), 65534, 65534), 0);
  auto in = [&](const char* folder) { return (tmp.path() / folder).string(); };
  struct Case {
    std::string path, tool, ran;  // ran: the tool's output, or the failure
  };
  // The world-writable folder, the group-writable folder and the relative entry are passed over
  // for the later safe folder; a link into the open folder and a file owned by another user are
  // refused.
  const Case cases[] = {
      {in("open") + ":" + in("safe"), "pnr-tool", "safe\n"},
      {"relative:" + in("group") + ":" + in("safe"), "pnr-tool", "safe\n"},
      {in("group"), "pnr-tool", "no pnr-tool that root alone can change is on PATH"},
      {in("safe"), "pnr-link", "no pnr-link that root alone can change is on PATH"},
      {in("safe"), "pnr-theirs", "no pnr-theirs that root alone can change is on PATH"},
  };
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto file = pelnira::platform::root_only_program(c.tool);
    // A failed lookup becomes a run error, so the one comparison below checks both outcomes.
    auto r = file.ok() ? ChildProcessRunner().run(*file, {})
                       : pelnira::util::Result<pelnira::platform::ProcessOutput>(file.take_error());
    EXPECT_EQ(r.ok() ? r->stdout_text : r.error(), c.ran) << c.path << " " << c.tool;
  }
  ::setenv("PATH", path_before.c_str(), 1);
}
