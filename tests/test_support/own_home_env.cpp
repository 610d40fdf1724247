// Linked into every test binary: the test process and what it starts get a home of their own,
// so no test (nor a toolkit, a web view or a stand-in that falls back to the home) writes in the
// home of the user running the tests. Its folders go when the process ends, however it ends. Accessibility is off:
// a toolkit would otherwise start the accessibility bus on the session bus it finds.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "test_support/owned_child.hpp"
#include "test_support/test_run.hpp"

namespace {

struct OwnHome {
  OwnHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / (pelnira::test::run_named("pelnira-test-home") + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return;
    path = tmpl;
    const struct {
      const char* name;
      std::filesystem::path value;
    } vars[] = {{"HOME", path},
                {"XDG_CACHE_HOME", path / ".cache"},
                {"XDG_CONFIG_HOME", path / ".config"},
                {"XDG_DATA_HOME", path / ".local" / "share"},
                {"XDG_STATE_HOME", path / ".local" / "state"},
                {"XDG_RUNTIME_DIR", path / "run"}};
    for (const auto& v : vars) {
      std::error_code ec;
      std::filesystem::create_directories(v.value, ec);
      ::setenv(v.name, v.value.c_str(), 1);
    }
    ::chmod((path / "run").c_str(), 0700);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~OwnHome() {
    // A child forked by a test ends too, running this: the folder is its parent's, still in use.
    if (path.empty() || ::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  pid_t owner = ::getpid();
};

const OwnHome kOwnHome;
// The watchdog of the processes the tests start (owned_child.hpp), forked while this process
// has its one thread; it removes the home too should the process end before its destructors.
const bool kWatchdog = (pelnira::test::start_watchdog(kOwnHome.path.empty() ? nullptr : kOwnHome.path.c_str()), true);

}  // namespace
