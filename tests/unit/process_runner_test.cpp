#include <gtest/gtest.h>

#include <csignal>

#include "platform/process_runner.hpp"

using pelnira::platform::ChildProcessRunner;

TEST(ChildProcessRunner, ArgumentsOutputsAndExitCode) {
  ChildProcessRunner runner;
  // The script prints each argument it received between bars, so any splitting or quoting shows.
  auto r = runner.run("/bin/sh", {"-c", "printf '%s|' \"$@\"; printf 'err\\377x' >&2; exit 3", "sh", "a b",
                                  "\"quoted\"", "it's", "$HOME", ""});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_text, "a b|\"quoted\"|it's|$HOME||");
  EXPECT_EQ(r->stderr_text, "err\xEF\xBF\xBDx");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "exit code: 3");
}

TEST(ChildProcessRunner, LargeOutputsOnBothStreamsDoNotStall) {
  ChildProcessRunner runner;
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
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto killed = runner.run("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->status_text(), "signal: 9");
  pelnira::platform::ProcessOutput negative;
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
  ASSERT_FALSE(r.ok()) << r->status_text();
  EXPECT_EQ(r.error(), "wait failed: No child processes (os error 10)");
  EXPECT_EQ(r.error_kind(), pelnira::util::ErrorKind::WaitFailed);
}
