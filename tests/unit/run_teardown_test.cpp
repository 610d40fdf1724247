// scripts/run's teardown after Ctrl-C at its terminal. The terminal signals the whole foreground
// group: the world's processes end on SIGINT by themselves while the shell's INT trap interrupts
// its wait for the program, and the log's follower, which ignores SIGINT as every background job
// of the script does, is still the shell's child. world_stop must end the world and return in
// every round, however the shell's reaping and the trap met.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"
#include "test_support/terminal.hpp"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSource = std::filesystem::path(PELNIRA_TEST_DATA_DIR).parent_path().parent_path();

// scripts/run's shape around the world: its traps, a world of processes that end on SIGINT and
// TERM (as linkem, wireguard-go and the demo game's server do), the log's follower, and the
// program it waits for.
constexpr const char* kRunLike = R"(set -euo pipefail
log="$1/run.log"
: >"$log"
source "$2/scripts/world.sh"
tail_pid=""
cleanup() {
  set +e
  trap - INT TERM
  trap '' HUP PIPE TTOU
  world_stop
  echo "the world is ended"
  kill "$tail_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'trap "" HUP; exit 129' HUP
for _ in $(seq 12); do
  perl -e '$SIG{INT} = $SIG{TERM} = sub { exit 0 }; sleep 60' &
  world_pids+=("$!")
done
tail -f "$log" &
tail_pid=$!
perl -e '$SIG{INT} = $SIG{TERM} = sub { exit 0 }; sleep 60' &
echo ready
wait "$!"
)";

}  // namespace

TEST(RunTeardown, CtrlCEndsTheWorldWhileTheLogFollowerLives) {
  pelnira::test::TempDir dir;
  const std::string script = (dir.path() / "run-like").string();
  std::ofstream(script) << kRunLike;
  const std::string folder = dir.path().string(), source = kSource.string();

  constexpr int kRounds = 8;
  int hung = 0;
  std::string last;
  for (int round = 0; round < kRounds; ++round) {
    pelnira::test::TerminalRun run({"/bin/bash", script, folder, source});
    ASSERT_GT(run.pid(), 0);
    const bool ready = run.read_until("ready", 10'000);
    // The shell into its wait, the world's handlers in place.
    run.read_until("", 300);
    ASSERT_TRUE(run.type("\x03"));
    int status = 0;
    if (!run.wait(10s, &status)) {
      // Ended with its whole group as the run goes.
      ++hung;
      last = run.shown();
    } else {
      EXPECT_TRUE(ready) << run.shown();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << run.shown();
      EXPECT_NE(run.shown().find("the world is ended"), std::string::npos) << run.shown();
    }
  }
  EXPECT_EQ(hung, 0) << "rounds of " << kRounds << " where the teardown never ended; the last showed:\n" << last;
}
