// Starts the real program headless in an empty home folder, against the stand-in service, and
// stops it as a user would.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dev-service/dev_service.hpp"
#include "framework/desktop/gui_module.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/proc.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_run.hpp"
#include "test_support/xvfb.hpp"

using pelnira::test::eventually;
using pelnira::test::read_text;
using pelnira::test::TempDir;
using pelnira::test::children_with_arg;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(ProgramStart, HeadlessRunWritesThePageAddressLogsAndStopsOnSigterm) {
  TempDir dir;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program program(dir.path(), svc.base_url());
  ASSERT_TRUE(program.start().ok()) << program.output();
  const pid_t pid = program.pid();

  auto page_url = program.page_url_file();
  auto log_file = program.data_dir() / "logs" / "pelnira.log";
  bool ready = eventually(
      [&] { return fs::exists(page_url) && read_text(log_file).find("[lib]") != std::string::npos; }, 10s);
  ASSERT_TRUE(ready) << program.output();

  struct stat st {};
  ASSERT_EQ(stat(page_url.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string url = read_text(page_url);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(url, m, std::regex("^http://127\\.0\\.0\\.1:[0-9]+/#token=([A-Za-z0-9_-]{43})\n$"))) << url;
  const std::string token = m[1];

  // The crash monitor runs beside it: our own executable with one argument.
  EXPECT_TRUE(eventually([&] { return children_with_arg(pid, "--crash-reporter-server").size() == 1; }, 10s));

  const std::regex line_format(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[pelnira_app_lib[:a-z_]*\]\[(INFO|WARN|ERROR)\] \[[a-z_]+\] .+$)");
  const std::string expected_line =
      "[pelnira_app_lib][INFO] [lib] no display: page address written to " + page_url.string();

  // Signalled and ended on SIGTERM within ten seconds.
  auto status = program.stop();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(fs::exists(page_url));
  EXPECT_TRUE(eventually([&] { return children_with_arg(pid, "--crash-reporter-server").empty(); }, 10s));

  for (const auto& text : {read_text(log_file), program.output()}) {
    auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_format)) << l;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() > 22 && l.substr(22) == expected_line;
    })) << text;
    // Background work started by the setup step (the catalogue refresh) may still log after it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.ends_with("[INFO] [wfp_callout] stopping driver service");
    })) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << "the page token must never be logged";
  }
}

// What a crash or a hostile edit leaves behind: a settings file nested far deeper than any
// record, and the temporary files of writes that a kill cut short, in every folder the program
// and its stand-ins write that way. Files that only look alike are the user's and stay.
TEST(ProgramStart, DeeplyNestedSettingsAreMovedAsideAndStaleTemporariesRemoved) {
  TempDir dir;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program program(dir.path(), svc.base_url());
  const fs::path runtime = program.page_url_file().parent_path();
  const fs::path vault = program.sim_root() / "credentials" / std::to_string(::getuid());
  const std::vector<fs::path> stale = {
      program.data_dir() / "settings.json.tmp1a2b3c4d", program.data_dir() / "logs" / "pelnira.log.tmp00c0ffee",
      program.data_dir() / "updates" / "update-1.0.0.tar.gz.tmpdeadbeef", runtime / "page-url.tmp0badf00d",
      program.sim_root() / "machine-state.json.tmp12345678", vault / "credentials.json.tmpabcdef01"};
  const std::vector<fs::path> kept = {program.data_dir() / "notes.tmp", program.data_dir() / "report.tmp.txt",
                                      program.sim_root() / "machine-state.json.tmp1234567"};
  for (const auto& f : stale) pelnira::test::write_text(f, "{\"half");
  for (const auto& f : kept) pelnira::test::write_text(f, "mine");
  fs::permissions(runtime, fs::perms::owner_all);
  std::ofstream(program.data_dir() / "settings.json")
      << "{\"theme\":" << std::string(100'000, '[') << std::string(100'000, ']') << "}";
  ASSERT_TRUE(program.start().ok()) << program.output();
  ASSERT_TRUE(eventually([&] { return fs::exists(program.page_url_file()); }, 10s)) << program.output();
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& e : fs::directory_iterator(program.data_dir()))
          if (e.path().filename().string().starts_with("settings.json.corrupt-")) return true;
        return false;
      },
      10s))
      << program.output();
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_EQ(read_text(f), "mine") << f;
  auto status = program.stop();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << program.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.output();
}

// The instance lock is held but the hand-over cannot go through (here: its socket is gone). The
// second start tries for a while, then ends with an error; it never runs as a second instance
// beside the first (which would overwrite its page address and stop its driver service at exit).
TEST(ProgramStart, SecondStartThatCannotHandOverEndsWithAnError) {
  TempDir root;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program first(root.path(), svc.base_url());
  ASSERT_TRUE(first.start().ok()) << first.output();
  const std::string page_url = read_text(first.page_url_file());
  fs::remove(root.path() / "run" / "com.pelnira.app" / "instance.sock");

  pelnira::test::Program second(root.path(), svc.base_url());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.launch().ok());
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second start kept running:\n" << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);  // it did try for a while
  EXPECT_THAT(second.output(), testing::HasSubstr("[lib] another instance is running but did not take this start: "));
  EXPECT_EQ(read_text(first.page_url_file()), page_url);
  EXPECT_EQ(::kill(first.pid(), 0), 0);
}

// A second start hands over and tells the terminal so, with the running page's address.
TEST(ProgramStart, SecondStartThatHandsOverSaysWhereTheRunningPageIs) {
  TempDir root;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program first(root.path(), svc.base_url());
  ASSERT_TRUE(first.start().ok()) << first.output();
  std::string page_url = read_text(first.page_url_file());
  while (!page_url.empty() && page_url.back() == '\n') page_url.pop_back();

  pelnira::test::Program second(root.path(), svc.base_url());
  ASSERT_TRUE(second.launch().ok());
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second start kept running:\n" << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
  EXPECT_THAT(second.output(), testing::HasSubstr("Pelnira is already running: open " + page_url + " in a browser.\n"));
  EXPECT_EQ(read_text(first.data_dir() / "logs" / "pelnira.log").find(page_url), std::string::npos);
}

// A link longer than the running instance takes from a second launch: the running one logs it
// and still comes forward, and the second launch tells its user and ends with an error.
TEST(ProgramStart, SecondStartWithAnOverlongLinkIsTold) {
  TempDir root;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program first(root.path(), svc.base_url());
  ASSERT_TRUE(first.start().ok()) << first.output();
  pelnira::test::Program second(root.path(), svc.base_url());
  ASSERT_TRUE(second.launch({"pelnira://join?code=" + std::string(9000, '7')}).ok());
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second start kept running:\n" << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_THAT(second.output(),
              testing::HasSubstr("The link was not passed on to the running Pelnira: it is longer than 8192 bytes.\n"));
  EXPECT_TRUE(eventually([&] {
    return first.output().find("[single-instance] a second launch passed an argument longer than 8192 bytes; "
                               "it was left out") != std::string::npos;
  })) << first.output();
  EXPECT_EQ(::kill(first.pid(), 0), 0);
}

// More arguments than a hand-over takes: the running one takes the start with the first 32 and
// logs the rest; the second launch says it was handed over, and what was not, and ends with an
// error.
TEST(ProgramStart, SecondStartWithTooManyArgumentsIsHandedOverAndTold) {
  TempDir root;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program first(root.path(), svc.base_url());
  ASSERT_TRUE(first.start().ok()) << first.output();
  std::string page_url = read_text(first.page_url_file());
  while (!page_url.empty() && page_url.back() == '\n') page_url.pop_back();
  pelnira::test::Program second(root.path(), svc.base_url());
  ASSERT_TRUE(second.launch(std::vector<std::string>(35, "--x")).ok());
  auto status = second.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the second start kept running:\n" << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_THAT(second.output(), testing::HasSubstr("Pelnira is already running: open " + page_url + " in a browser.\n"));
  EXPECT_THAT(second.output(), testing::HasSubstr("4 arguments were not passed on to the running Pelnira: it takes at "
                                                  "most 32 arguments and 65536 bytes in all.\n"));
  EXPECT_TRUE(eventually([&] {
    return first.output().find("[single-instance] a second launch passed 4 arguments more than the first 32; they "
                               "were left out") != std::string::npos;
  })) << first.output();
  EXPECT_EQ(::kill(first.pid(), 0), 0);
}

namespace {

// The files a process maps, one path a line as /proc/PID/maps names them.
std::string mapped_files(pid_t pid) { return read_text(fs::path("/proc") / std::to_string(pid) / "maps"); }

const std::vector<std::string> kDesktopLibraries = {"pelnira-gui.so", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                    "libayatana-appindicator", "libnotify", "libflite"};

// The running program's crash monitor, once there is one: its pid, or 0.
pid_t monitor_of(const pelnira::test::Program& program) {
  std::vector<pid_t> monitors;
  if (!eventually([&] {
        monitors = children_with_arg(program.pid(), "--crash-reporter-server");
        return monitors.size() == 1;
      }, 10s))
    return 0;
  return monitors[0];
}

}  // namespace

// Without a display the program maps none of the desktop's libraries, and its crash monitor is
// the small program beside it, which maps neither those nor the transport's library while it
// waits.
TEST(ProgramStart, AHeadlessRunMapsNoDesktopLibraryAndItsMonitorIsTheSmallProgram) {
  TempDir dir;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program program(dir.path(), svc.base_url());
  ASSERT_TRUE(program.start().ok()) << program.output();
  const pid_t monitor = monitor_of(program);
  ASSERT_NE(monitor, 0);
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(monitor) / "exe"),
            fs::path(PELNIRA_BINARY_DIR) / "pelnira-crash-monitor");
  const std::string program_maps = mapped_files(program.pid());
  const std::string monitor_maps = mapped_files(monitor);
  for (const auto& lib : kDesktopLibraries) {
    EXPECT_EQ(program_maps.find(lib), std::string::npos) << lib;
    EXPECT_EQ(monitor_maps.find(lib), std::string::npos) << lib;
  }
  for (const char* lib : {"libcurl", "libcrypto", "libicu", "libboost"})
    EXPECT_EQ(monitor_maps.find(lib), std::string::npos) << lib;
  auto status = program.stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

// A crash monitor that ends during the run (here: killed) is reaped at once, and the run says, once,
// that its crashes are not reported any more; it runs on.
TEST(ProgramStart, ACrashMonitorThatEndsDuringTheRunIsReapedAtOnceAndSaidOnce) {
  TempDir dir;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  pelnira::test::Program program(dir.path(), svc.base_url());
  ASSERT_TRUE(program.start().ok()) << program.output();
  const pid_t monitor = monitor_of(program);
  ASSERT_NE(monitor, 0);
  ASSERT_EQ(::kill(monitor, SIGKILL), 0);
  std::this_thread::sleep_for(1s);
  for (const auto& child : pelnira::test::children_of(program.pid()))
    EXPECT_NE(child.pid, monitor) << "state " << child.state;
  const std::string said = "[crash] the crash monitor ended on signal 9; crashes are not reported for the rest of this run";
  const std::string log = read_text(program.data_dir() / "logs" / "pelnira.log");
  const auto first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  auto status = program.stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

#ifdef PELNIRA_WITH_GUI
// With a display the program opens the desktop module beside it and shows its window there.
TEST(ProgramStart, WithADisplayTheDesktopModuleIsOpened) {
  pelnira::test::Xvfb display;
  if (display.display().empty()) PELNIRA_MISSING("Xvfb did not start");
  TempDir dir;
  pelnira::dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  const fs::path out = dir.path() / "output.txt";
  auto argv = pelnira::test::cleared_env(
      {"HOME=" + (dir.path() / "home").string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
       "DISPLAY=" + display.display(), "PELNIRA_SIM_ROOT=" + (dir.path() / "sim").string(),
       "PELNIRA_API_URL=" + svc.base_url(), "PELNIRA_WEBSITE_URL=" + svc.base_url(),
       "PELNIRA_MTU_PROBE_TARGET=127.0.0.1", "PATH=/usr/bin:/bin"});
  argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" >" + out.string() + " 2>&1", (fs::path(PELNIRA_BINARY_DIR) / "pelnira").string()});
  pelnira::test::Child program(argv);
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(eventually([&] {
    const std::string maps = mapped_files(program.pid());
    return maps.find("pelnira-gui.so") != std::string::npos && maps.find("libwebkit2gtk") != std::string::npos;
  }, 20s)) << read_text(out);
  // A window, not a page address for a browser.
  EXPECT_FALSE(fs::exists(dir.path() / "run" / "com.pelnira.app" / "page-url")) << read_text(out);
}

// With a display, a desktop module that cannot be opened is a start that cannot make its window:
// the start ends with the fatal error, which names the module and the loader's reason, in the log
// and on standard error, and no page is served in place of the window.
TEST(ProgramStart, WithADisplayADesktopModuleThatCannotBeOpenedEndsTheStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& module)> lay;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& m) { fs::remove(m); }, "cannot open shared object file: No such file or directory"},
      // Not a shared object at all: the loader's own words for it.
      {"not a module",
       [](const fs::path& m) {
         fs::remove(m);  // a link to the build's module: written anew, not through the link
         pelnira::test::write_text(m, std::string(256, 'x'));
       },
       "invalid ELF header"},
      {"another build's",
       [](const fs::path& m) {
         fs::remove(m);
         fs::copy_file(PELNIRA_OTHER_BUILD_GUI_MODULE, m);
       },
       fmt::format("is not this build's desktop module: its table is version {}, this program reads {}",
                   pelnira::framework::gui::kTableVersion + 1, pelnira::framework::gui::kTableVersion)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = pelnira::test::install_program(dir.path() / "Pelnira");
    const fs::path module = exe.parent_path() / "pelnira-gui.so";
    c.lay(module);
    pelnira::test::Program program(dir.path(), "http://127.0.0.1:9", exe);
    // No X server needs to be there: the module is opened before the display is.
    program.set_env({"DISPLAY=:9999", "PELNIRA_HEADLESS=0"});
    ASSERT_TRUE(program.launch().ok());
    auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the start went on without its window:\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status << "\n" << program.output();
    const std::string said = "the window cannot be created: ";
    EXPECT_THAT(program.output(), testing::HasSubstr("fatal: " + said)) << program.output();
    EXPECT_THAT(program.output(), testing::HasSubstr(module.string())) << program.output();
    EXPECT_THAT(program.output(), testing::HasSubstr(c.reason)) << program.output();
    const std::string log = read_text(program.data_dir() / "logs" / "pelnira.log");
    EXPECT_THAT(log, testing::ContainsRegex("\\[pelnira_app_lib\\]\\[ERROR\\] " + said)) << log;
    EXPECT_THAT(log, testing::HasSubstr(module.string() + " ")) << log;
    EXPECT_THAT(log, testing::HasSubstr(c.reason)) << log;
    EXPECT_FALSE(fs::exists(program.page_url_file()));
  }
}
#endif
