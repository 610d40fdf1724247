// scripts/run tells the terminal where the program's page is whenever the program shows it in no
// window: without a display, and with a display whose server is not there (which only the program
// finds out: it runs without a window then). With a display that is there the page is in the
// window, and the terminal gets no address and does not wait for one. Each run starts from a copy
// of the scripts with the build's programs, as root, in a network namespace of the test's own,
// against a service address of its own (so it starts no stand-in and no world).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/run_tree.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/terminal.hpp"
#include "test_support/test_run.hpp"
#include "test_support/xvfb.hpp"

namespace pelnira {
namespace {

using namespace std::chrono_literals;

const std::string kSaysAddress = "Open Pelnira's page in a browser on this computer: http://127.0.0.1:";

// A display that no X server has: neither its socket nor its lock file is there.
std::string display_not_there() {
  for (int n = 8900; n < 9900; ++n)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      return ":" + std::to_string(n);
  return {};
}

}  // namespace

TEST(RunPageAddress, TheTerminalSaysWhereThePageIsWheneverTheProgramHasNoWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "scripts/run in a namespace of its own needs root";
  test::Xvfb display;
  struct Case {
    const char* name;
    std::string display;  // DISPLAY's value; empty: none
    bool window;
  };
  const Case cases[] = {
      {"no display", "", false},
      {"a display whose server is not there", display_not_there(), false},
      {"a display", display.display(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.window && c.display.empty()) {
      PELNIRA_MISSING_IN_CASE("Xvfb did not start");
      continue;
    }
    test::TempDir dir;
    test::RunTree tree(dir.path() / "checkout", dir.path() / "bin");
    std::filesystem::create_directories(dir.path() / "root-home");
    std::vector<std::string> vars = {"TERM=dumb", "HOME=" + (dir.path() / "root-home").string(), "USER=root",
                                     "PATH=" + tree.bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                     "PELNIRA_API_URL=http://127.0.0.1:9"};
    if (!c.display.empty()) vars.push_back("DISPLAY=" + c.display);
    test::NetNamespace ns("pelnira-addr-" + test::unique_suffix());
    ASSERT_TRUE(ns.ok());
    auto argv = test::cleared_env(vars);
    argv.insert(argv.end(), {"nsenter", "--net=/var/run/netns/" + ns.name(), "--", "bash", tree.script().string()});
    test::TerminalRun run(argv);
    ASSERT_GT(run.pid(), 0);
    // Well within the two minutes the run waits at most for the program to say where its page is.
    ASSERT_TRUE(run.read_until("Ctrl-C ends the run.", 60'000)) << run.shown();
    if (c.window) EXPECT_EQ(run.shown().find(kSaysAddress), std::string::npos) << run.shown();
    else EXPECT_NE(run.shown().find(kSaysAddress), std::string::npos) << run.shown();
    // The program's own word, in the log that follows.
    EXPECT_TRUE(run.read_until(c.window ? "[lib] the page shows in the program's window" : "[lib] no display: page address",
                               10'000))
        << run.shown();
    ASSERT_TRUE(run.type("\x03"));
    int status = 0;
    EXPECT_TRUE(run.wait(30s, &status)) << run.shown();
    EXPECT_FALSE(std::filesystem::exists(tree.calls())) << test::read_text(tree.calls());
  }
}

}  // namespace pelnira
