// The /proc walk over a /proc of our own making: what it keeps from one walk to the next must
// never hide a change, so each case changes one process between two walks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/sim/process_list.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using pelnira::platform::ProcessInfo;
using pelnira::platform::sim::ProcProcessList;

namespace {

constexpr unsigned long kKernelThreadFlags = 0x00208040;
constexpr unsigned long kUserFlags = 0x00400100;

// A process folder: its stat (name, state, flags), status (real uid), and, when `exe` is set,
// its exe link.
struct FakeProc {
  fs::path root;

  void put(uint32_t pid, const std::string& comm, char state, unsigned long flags, const std::string& exe = {},
           uint32_t uid = 1000, const std::string& cmdline = {}) {
    const fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (" << comm << ") " << state << " 1 1 1 0 -1 " << flags
                                << " 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
    std::ofstream(dir / "status") << "Name:\t" << comm << "\nState:\t" << state << "\nUid:\t" << uid << "\t" << uid
                                  << "\t" << uid << "\t" << uid << "\n";
    std::ofstream(dir / "cmdline") << cmdline;
    fs::remove(dir / "exe");
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  void remove(uint32_t pid) { fs::remove_all(root / std::to_string(pid)); }
  // Another process with the pid: as in /proc, another folder (made while the old one is there,
  // so that this file system cannot hand it the old one's inode).
  void replace(uint32_t pid, const std::string& comm, unsigned long flags, const std::string& exe) {
    put(pid + 1000000, comm, 'S', flags, exe);
    remove(pid);
    fs::rename(root / std::to_string(pid + 1000000), root / std::to_string(pid));
  }
};

std::map<uint32_t, ProcessInfo> by_pid(const std::vector<ProcessInfo>& list) {
  std::map<uint32_t, ProcessInfo> out;
  for (const auto& p : list) out[p.pid] = p;
  return out;
}

}  // namespace

TEST(ProcessWalk, NamesComeFromTheExecutableOrTheKernelAndChangesShowAtTheNextWalk) {
  pelnira::test::TempDir dir;
  FakeProc proc{dir.path()};
  proc.put(10, "kworker/0:1", 'I', kKernelThreadFlags);
  proc.put(11, "sh", 'S', kUserFlags, "/usr/bin/dash", 1000);
  proc.put(12, "Game-Launcher-X", 'S', kUserFlags, {}, 1001, std::string("/opt/Game-Launcher-Xtra\0--flag", 30));
  proc.put(13, "gone", 'Z', kUserFlags);
  proc.put(14, "cs2.exe", 'S', kUserFlags, "/games/cs2.exe (deleted)", 1000);
  ProcProcessList list(dir.path());

  auto all = by_pid(list.snapshot());
  ASSERT_EQ(all.size(), 4u) << "the zombie is no longer running";
  EXPECT_EQ(all[10].name, "kworker/0:1");
  EXPECT_EQ(all[10].exe_path, std::nullopt);
  EXPECT_EQ(all[11].name, "dash");
  EXPECT_EQ(all[11].exe_path, "/usr/bin/dash");
  EXPECT_EQ(all[11].uid, 1000u);
  EXPECT_EQ(all[12].name, "Game-Launcher-Xtra") << "a cut name made whole from the command line";
  EXPECT_EQ(all[12].uid, 1001u);
  EXPECT_EQ(all[14].name, "cs2.exe");
  EXPECT_EQ(all[14].exe_path, "/games/cs2.exe");

  // Between two walks: 11 runs another program, 14 changes its user, 12 ends and its pid is
  // taken, the kernel thread's pid is taken by a game.
  proc.put(11, "sh", 'S', kUserFlags, "/games/CS2.EXE", 1000);
  proc.put(14, "cs2.exe", 'S', kUserFlags, "/games/cs2.exe", 0);
  proc.replace(12, "helper", kUserFlags, "/usr/bin/helper");
  proc.replace(10, "cs2.exe", kUserFlags, "/other/cs2.exe");
  for (int walk = 0; walk < 2; ++walk) {
    auto named = by_pid(list.snapshot_named({"cs2.exe"}));
    std::string seen;
    for (const auto& [pid, p] : named) seen += std::to_string(pid) + " ";
    ASSERT_EQ(named.size(), 3u) << "walk " << walk << ": " << seen;
    EXPECT_EQ(named[11].exe_path, "/games/CS2.EXE");
    EXPECT_EQ(named[14].uid, 0u);
    EXPECT_EQ(named[10].exe_path, "/other/cs2.exe");
  }
  all = by_pid(list.snapshot());
  EXPECT_EQ(all[12].name, "helper");

  // A game that has ended but is not reaped yet is not running; one gone is not listed.
  proc.put(14, "cs2.exe", 'Z', kUserFlags);
  proc.remove(10);
  auto named = by_pid(list.snapshot_named({"cs2.exe"}));
  EXPECT_EQ(named.size(), 1u);
  EXPECT_TRUE(named.contains(11));
}
