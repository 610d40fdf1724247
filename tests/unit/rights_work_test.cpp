// How the network helper runs the network tool: nothing of its own environment or descriptors
// reaches the tool, whatever the helper's process holds, and the tool gets NET_ADMIN alone.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/net/rights/work.hpp"

using namespace pelnira::platform::sim::rights;

TEST(FixedTool, GetsItsOwnEnvironmentTheStandardStreamsAndNetAdminAlone) {
  // What a start might carry: the user's variables, and a descriptor left open without the flag.
  ::setenv("LD_PRELOAD", "/nonexistent/planted.so", 1);
  ::setenv("PELNIRA_FIXED_TOOL_TEST", "leaked", 1);
  const int open_file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(open_file, 3);

  auto env = run_fixed_tool("/usr/bin/env", {});
  ASSERT_TRUE(env.ok()) << env.error();
  std::string expected;
  for (const char* const* e = kFixedToolEnvironment; *e; ++e) expected += std::string(*e) + "\n";
  EXPECT_EQ(env->stdout_text, expected);

  // The shell's own listing of its descriptors opens one more for itself, the highest.
  auto fds = run_fixed_tool("/bin/sh", {"-c", "ls /proc/self/fd; grep CapAmb /proc/self/status"});
  ASSERT_TRUE(fds.ok()) << fds.error();
  EXPECT_TRUE(fds->stdout_text.starts_with("0\n1\n2\n3\nCapAmb:")) << fds->stdout_text;
  if (::geteuid() == 0) EXPECT_NE(fds->stdout_text.find("CapAmb:\t0000000000001000"), std::string::npos) << fds->stdout_text;

  EXPECT_FALSE(run_fixed_tool("/nonexistent/ip", {"link"}).ok());
  ::close(open_file);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("PELNIRA_FIXED_TOOL_TEST");
}
