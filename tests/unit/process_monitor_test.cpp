/*
 * Tests how running processes are listed and how the process monitor reacts to them. Real child
 * processes are copies of /bin/sleep under a game's file name; a scripted list or a folder filter
 * can take the place of the system list. MonitorMachine builds an App that holds a registry state,
 * a monitor state and a manual clock. The monitor loop pauses on that clock between scans, so each
 * tick advances it one interval and waits until the loop is paused again. The tests check the
 * launch, close and running-apps events the monitor emits, how many loops are live across stop and
 * start, how event payloads are read, and how installed games are detected from a simulated
 * registry and file system.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "commands/process.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "platform/process_list.hpp"
#include "services/app_registry.hpp"
#include "services/game_detection.hpp"
#include "services/process_monitor.hpp"
#include "test_support/eventually.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_game.hpp"
#include "test_support/windows_fs.hpp"

// environ is passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace pelnira::services;
using pelnira::framework::App;
using pelnira::framework::AppOptions;
using pelnira::test::eventually;
using pelnira::test::run_task;
using pelnira::util::json;
using pelnira::util::parse_strict;
namespace process_cmd = pelnira::commands::process;
namespace log = pelnira::framework::log;

// A running copy of a harmless program under a game's file name.
class FakeGame {
 public:
  // The copy is made only if it is absent, so two games in one folder share one file. The argument
  // 60 keeps sleep alive for the test, and pid_ becomes -1 if the spawn fails.
  FakeGame(const std::filesystem::path& dir, const std::string& exe_name) {
    path_ = dir / exe_name;
    if (!std::filesystem::exists(path_)) std::filesystem::copy_file("/bin/sleep", path_);
    std::string p = path_.string();
    char arg1[] = "60";
    char* argv[] = {p.data(), arg1, nullptr};
    if (posix_spawn(&pid_, p.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~FakeGame() { end(); }
  // Kills and then reaps the child, so it is gone from the process list afterwards. Resetting pid_
  // makes a second call do nothing.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

class FakeProcessList : public pelnira::platform::ProcessList {
 public:
  // Reports each scripted name as a process with pid 1 and no path. It counts calls so a test can
  // see when scanning stops reading the list.
  std::vector<pelnira::platform::ProcessInfo> snapshot() override {
    std::lock_guard l(m);
    ++calls;
    std::vector<pelnira::platform::ProcessInfo> out;
    for (const auto& n : names) out.push_back({1, n, std::nullopt, std::nullopt});
    return out;
  }
  // Replaces the names under the lock, because the monitor loop may be reading them on another
  // thread.
  void set(std::vector<std::string> n) {
    std::lock_guard l(m);
    names = std::move(n);
  }
  std::mutex m;
  std::vector<std::string> names;
  int calls = 0;
};

// The real process list, narrowed to programs started from one folder, so that a game of the
// same name started by another test running at the same time is not seen.
class ProcessesFrom : public pelnira::platform::ProcessList {
 public:
  // The trailing slash keeps a sibling folder whose name merely starts the same from matching.
  explicit ProcessesFrom(std::filesystem::path dir) : dir_(dir.string() + "/") {}
  std::vector<pelnira::platform::ProcessInfo> snapshot() override {
    auto all = real_->snapshot();
    // Processes without a known executable path are dropped as well.
    std::erase_if(all, [&](const auto& p) { return !p.exe_path || !p.exe_path->starts_with(dir_); });
    return all;
  }

 private:
  std::string dir_;
  std::shared_ptr<pelnira::platform::ProcessList> real_ = pelnira::platform::system_process_list();
};

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Event& e) { return o << e.name << " " << e.payload; }

struct MonitorMachine {
  pelnira::test::TempDir dir;
  std::unique_ptr<App> app;
  std::shared_ptr<app_registry::AppRegistryState> registry = std::make_shared<app_registry::AppRegistryState>();
  std::shared_ptr<process_monitor::ProcessMonitorState> monitor = std::make_shared<process_monitor::ProcessMonitorState>();
  std::shared_ptr<pelnira::util::ManualClock> clock = std::make_shared<pelnira::util::ManualClock>();
  std::mutex m;
  std::vector<Event> events;

  // The default catalogue has two active games. The second has a file name in capitals and a
  // display name with non-ASCII letters.
  explicit MonitorMachine(const std::string& catalog = R"([
      {"id":"cs2","name":"Counter-Strike 2","status":"active","exeName":"cs2.exe"},
      {"id":"tr","name":"Türk Oyunu","status":"active","exeName":"OYUN.EXE"}])") {
    auto paths = pelnira::framework::paths_under(dir.path());
    paths.resources = dir.path() / "resources";
    app = std::make_unique<App>(AppOptions{.paths = paths, .workers = 2, .blocking_threads = 1});
    app->state().manage(registry);
    app->state().manage(monitor);
    // The manual clock is installed before any start, so the loop's pauses wait on it instead of
    // real time.
    monitor->clock = clock;
    monitor->interval = 20ms;
    registry->replace_catalog(*app, *app_registry::read_catalog(*parse_strict(catalog)));
    // Records each event's name and payload in arrival order, under the lock, since events arrive
    // from the runtime's threads.
    for (const char* name : {process_monitor::kAppLaunched, process_monitor::kAppClosed, process_monitor::kRunningApps})
      app->events().listen(name, [this, name](const std::string& payload) {
        std::lock_guard l(m);
        events.push_back({name, payload});
      });
  }
  ~MonitorMachine() {
    // Stops the monitor, then advances the clock until no loop is still waiting in its pause.
    run_task(app->runtime(), process_cmd::stop_process_monitor(*monitor));
    loops_end();
  }
  // Lets the one loop scan once more: it waits out its pause and is back at the next one.
  bool tick() {
    // Waits until the loop is paused, releases it with one interval, then waits until it is paused
    // again, which means one scan has finished. Returns false if either wait fails.
    if (!clock->wait_until_parked(1)) return false;
    clock->advance(monitor->interval);
    return clock->wait_until_parked(1);
  }
  template <typename F>
  bool tick_until(F done) {
    // Checks the condition before each tick, with at most 100 ticks.
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      if (!tick()) return false;
    }
    return done();
  }
  // Moves the clock on until every loop has seen that it is to end.
  bool loops_end() {
    return eventually([&] {
      // Advancing the clock wakes any loop in its pause so that it sees the stop and leaves,
      // lowering the loop count.
      if (monitor->loops->load() == 0) return true;
      clock->advance(monitor->interval);
      return false;
    });
  }
  std::vector<Event> take() {
    std::lock_guard l(m);
    // Returns the recorded events and leaves the list empty.
    return std::exchange(events, {});
  }
  size_t count() {
    std::lock_guard l(m);
    return events.size();
  }
};

TEST(ProcessList, SeesARealProcessByItsFileName) {
  pelnira::test::TempDir dir;
  auto list = pelnira::platform::system_process_list();
  // In capitals: the list keeps the name as it is, the names to match against are folded.
  const std::string lower = pelnira::test::unique_game_name();
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  FakeGame game(dir.path(), upper);
  ASSERT_GT(game.pid(), 0);
  auto find = [&]() -> std::optional<pelnira::platform::ProcessInfo> {
    for (auto& p : list->snapshot())
      if (p.pid == static_cast<uint32_t>(game.pid())) return p;
    return std::nullopt;
  };
  // The child has replaced itself with the copy once its file name shows.
  ASSERT_TRUE(eventually([&] { auto p = find(); return p && p->name == upper; }));
  EXPECT_EQ(find()->exe_path, game.path().string());
  EXPECT_TRUE(app_registry::running_process_names(*list).contains(lower));
  // The folder filter also finds it, because the copy's path starts with this folder.
  EXPECT_TRUE(app_registry::running_process_names(*std::make_shared<ProcessesFrom>(dir.path())).contains(lower));
  game.end();
  // After end the child is killed and reaped, so no entry has its pid.
  EXPECT_EQ(find(), std::nullopt);
}

// A copied program under the catalogue's name for cs2, started twice and stopped, seen by the
// real monitor. The name is this run's own, so no other run finds these processes.
TEST(ProcessMonitor, RealProcessesStartAndStop) {
  const std::string exe = pelnira::test::unique_game_name();
  MonitorMachine mm(R"([{"id":"cs2","name":"Counter-Strike 2","status":"active","exeName":")" + exe + R"("}])");
  // The monitor's process list is limited to this folder, so other runs using their own folders
  // are not seen.
  mm.app->state().manage<pelnira::platform::ProcessList>(std::make_shared<ProcessesFrom>(mm.dir.path()));
  run_task(mm.app->runtime(), process_cmd::start_process_monitor(*mm.app, *mm.monitor));
  // Nothing runs: the first tick emits nothing.
  ASSERT_TRUE(mm.tick());
  EXPECT_EQ(mm.count(), 0u);

  {
    FakeGame one(mm.dir.path(), exe);
    FakeGame two(mm.dir.path(), exe);
    // Two processes with the same file name give one launch and one running-apps event.
    ASSERT_TRUE(mm.tick_until([&] { return mm.count() >= 2; }));
    EXPECT_EQ(run_task(mm.app->runtime(), process_cmd::get_running_apps(*mm.app)), json::array({"cs2"}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mm.tick());  // a few more ticks: still one launch
    EXPECT_EQ(mm.take(), (std::vector<Event>{{"app-launched", R"({"id":"cs2","name":"Counter-Strike 2"})"},
                                            {"running-apps", R"(["cs2"])"}}));
  }
  // Leaving the block kills both processes, and the next scans report the game closed.
  ASSERT_TRUE(mm.tick_until([&] { return mm.count() >= 2; }));
  EXPECT_EQ(mm.take(), (std::vector<Event>{{"app-closed", R"({"id":"cs2","name":"Counter-Strike 2"})"},
                                          {"running-apps", "[]"}}));
  // One loop served the whole test.
  EXPECT_EQ(mm.monitor->loops->load(), 1);
}

// Stopping and starting while the old loop still sleeps leaves two loops at first. A second start
// adds no third, and the old loop ends at its next wake.
TEST(ProcessMonitor, StopThenStartLeavesOneLoop) {
  MonitorMachine mm;
  mm.monitor->interval = 200ms;
  run_task(mm.app->runtime(), process_cmd::start_process_monitor(*mm.app, *mm.monitor));
  ASSERT_TRUE(mm.clock->wait_until_parked(1));
  EXPECT_EQ(mm.monitor->loops->load(), 1);
  // Within the old loop's wait: it still sleeps when the new one starts.
  run_task(mm.app->runtime(), process_cmd::stop_process_monitor(*mm.monitor));
  run_task(mm.app->runtime(), process_cmd::start_process_monitor(*mm.app, *mm.monitor));
  run_task(mm.app->runtime(), process_cmd::start_process_monitor(*mm.app, *mm.monitor));
  EXPECT_EQ(mm.monitor->loops->load(), 2);
  // Both loops are paused. One interval wakes them both, and only the new loop pauses again.
  ASSERT_TRUE(mm.clock->wait_until_parked(2));
  mm.clock->advance(mm.monitor->interval);
  ASSERT_TRUE(mm.clock->wait_until_parked(1));
  ASSERT_TRUE(eventually([&] { return mm.monitor->loops->load() == 1; }));
  ASSERT_TRUE(mm.tick() && mm.tick());  // two more ticks of the survivor
  EXPECT_EQ(mm.monitor->loops->load(), 1);
  run_task(mm.app->runtime(), process_cmd::stop_process_monitor(*mm.monitor));
  ASSERT_TRUE(mm.loops_end());
}

TEST(ProcessMonitor, ChangesOfTheUserListAndRestarts) {
  MonitorMachine mm;
  auto procs = std::make_shared<FakeProcessList>();
  mm.app->state().manage<pelnira::platform::ProcessList>(procs);
  ASSERT_TRUE(mm.registry->add_user_app(*mm.app, "tr").ok());
  // Games already running at start are announced; the name matches without regard to case.
  procs->set({"Cs2.Exe", "oyun.exe", "bash"});
  run_task(mm.app->runtime(), process_cmd::start_process_monitor(*mm.app, *mm.monitor));
  // No tick is needed here, because the first scan runs at start before any pause.
  ASSERT_TRUE(eventually([&] { return mm.count() >= 3; }));
  EXPECT_EQ(mm.take(), (std::vector<Event>{{"app-launched", R"({"id":"cs2","name":"Counter-Strike 2"})"},
                                          {"app-launched", R"({"id":"tr","name":"Türk Oyunu"})"},
                                          {"running-apps", R"(["cs2","tr"])"}}));

  // Removed from the list while running: its closing carries the id as its name.
  ASSERT_TRUE(mm.registry->remove_user_app(*mm.app, "tr").ok());
  ASSERT_TRUE(mm.tick_until([&] { return mm.count() >= 2; }));
  EXPECT_EQ(mm.take(), (std::vector<Event>{{"app-closed", R"({"id":"tr","name":"tr"})"}, {"running-apps", R"(["cs2"])"}}));

  // Stopped while the game ends: the next start reports it closed.
  run_task(mm.app->runtime(), process_cmd::stop_process_monitor(*mm.monitor));
  // The old loop must be gone before the list changes, so that only the new loop sees cs2 missing.
  ASSERT_TRUE(mm.loops_end());
  procs->set({});
  run_task(mm.app->runtime(), process_cmd::start_process_monitor(*mm.app, *mm.monitor));
  ASSERT_TRUE(mm.tick_until([&] { return mm.count() >= 2; }));
  EXPECT_EQ(mm.take(), (std::vector<Event>{{"app-closed", R"({"id":"cs2","name":"Counter-Strike 2"})"}, {"running-apps", "[]"}}));

  // The last watched game disabled while running: closed once, then quiet, and the process list
  // is no longer read.
  procs->set({"cs2.exe"});
  // cs2 runs again, and its launch events are discarded.
  ASSERT_TRUE(mm.tick_until([&] { return mm.count() >= 2; }));
  mm.take();
  // Disabling cs2 leaves no enabled watched game, so the next scan reports it closed.
  ASSERT_TRUE(mm.registry->set_user_app_enabled(*mm.app, "cs2", false).ok());
  ASSERT_TRUE(mm.tick_until([&] { return mm.count() >= 2; }));
  // The read count taken after the close allows at most one more read during the three further
  // ticks.
  int calls = 0;
  {
    std::lock_guard l(procs->m);
    calls = procs->calls;
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mm.tick());
  EXPECT_EQ(mm.take(), (std::vector<Event>{{"app-closed", R"({"id":"cs2","name":"Counter-Strike 2"})"}, {"running-apps", "[]"}}));
  std::lock_guard l(procs->m);
  EXPECT_LE(procs->calls, calls + 1);
  EXPECT_EQ(run_task(mm.app->runtime(), process_cmd::get_running_apps(*mm.app)), json::array());
}

TEST(ProcessMonitor, AppEventPayloadReading) {
  // Object form accepts keys in any order and skips keys of other names. Array form needs exactly
  // the id and the name.
  auto ok = process_monitor::read_app_event_payload(*parse_strict(R"({"name":"N","x":1,"id":"i"})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, "i");
  EXPECT_EQ(ok->name, "N");
  EXPECT_TRUE(process_monitor::read_app_event_payload(*parse_strict(R"(["i","N"])")).ok());
  EXPECT_FALSE(process_monitor::read_app_event_payload(*parse_strict(R"(["i"])")).ok());
  EXPECT_FALSE(process_monitor::read_app_event_payload(*parse_strict(R"(["i","N",1])")).ok());
  EXPECT_FALSE(process_monitor::read_app_event_payload(*parse_strict(R"({"id":"i"})")).ok());
  // A duplicate key is refused by parse_strict itself, before the payload reader runs.
  EXPECT_FALSE(parse_strict(R"({"id":"i","id":"j","name":"N"})").ok());
  auto wrong = process_monitor::read_app_event_payload(json(5));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected struct AppEventPayload");
}

TEST(ProcessCommands, DetectInstalledGames) {
  // Only the active game with a Steam source whose executable exists is found. The coming-soon
  // game, the one without an exe name and the one whose file is missing are left out.
  MonitorMachine mm(R"([
      {"id":"soon","name":"Soon","status":"coming-soon","exeName":"soon.exe"},
      {"id":"cs2","name":"Counter-Strike 2","status":"active","exeName":"cs2.exe",
       "sources":[{"type":"steam","appId":730,"exeSubpath":"game/bin/win64/cs2.exe"}]},
      {"id":"noexe","name":"No exe","status":"active"},
      {"id":"missing","name":"Missing","status":"active","exeName":"missing.exe"}])");
  auto fs = std::make_shared<pelnira::test::WindowsFileSystem>();
  pelnira::test::SimRegistryFixture reg;
  // The Steam uninstall key for app 730 gives the install folder, and exeSubpath is joined onto it
  // to make the full path.
  reg.set(pelnira::platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 730",
           "InstallLocation", "D:\\CS2");
  fs->add_file("D:\\CS2\\game\\bin\\win64\\cs2.exe");
  mm.app->state().manage(std::make_shared<game_detection::SystemAccess>(
      game_detection::SystemAccess{reg.reader(), [](const std::string&) { return std::optional<std::string>(); }, fs}));
  mm.registry->set_exe_path(*mm.app, "missing.exe", "C:\\old\\missing.exe");

  log::Capture cap;
  auto rows = run_task(mm.app->runtime(), process_cmd::detect_installed_games(*mm.app, *mm.registry));
  EXPECT_EQ(pelnira::util::to_text(rows), R"([{"id":"cs2","name":"Counter-Strike 2","exePath":"D:\\CS2\\game\\bin\\win64\\cs2.exe"}])");
  EXPECT_TRUE(cap.contains("[process] detect_installed_games found 1 game(s)"));
  // The detected path is added, and the earlier path for missing.exe is kept.
  EXPECT_EQ(mm.registry->exe_paths(), (app_registry::ExePathMap{{"cs2.exe", "D:\\CS2\\game\\bin\\win64\\cs2.exe"},
                                                                {"missing.exe", "C:\\old\\missing.exe"}}));
  // The paths are also written to settings.json under appExePaths.
  auto stored = parse_strict(pelnira::framework::read_file(mm.app->paths().local_data / "settings.json", pelnira::framework::kTextFileBytes).value());
  EXPECT_EQ((*stored)["appExePaths"]["cs2.exe"], "D:\\CS2\\game\\bin\\win64\\cs2.exe");

  // With an empty catalogue, detection returns an empty array and logs zero games.
  mm.registry->replace_catalog(*mm.app, {});
  log::Capture none;
  EXPECT_EQ(run_task(mm.app->runtime(), process_cmd::detect_installed_games(*mm.app, *mm.registry)), pelnira::util::ordered_json::array());
  EXPECT_TRUE(none.contains("[process] detect_installed_games found 0 game(s)"));
}

}  // namespace
