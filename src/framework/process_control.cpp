#include "framework/process_control.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "framework/crash_report.hpp"
#include "framework/elevation.hpp"

namespace pelnira::framework::process_control {

namespace {
std::atomic<bool> g_restart{false};
std::mutex g_program_m;
std::filesystem::path g_program;
std::function<void()> g_on_failure;
}

void request_exit(App& app, int code) { app.exit(code); }

void request_restart(App& app) {
  g_restart = true;
  app.exit(0);
}

bool restart_requested() { return g_restart; }

void set_restart_program(std::filesystem::path program, std::function<void()> on_failure) {
  std::lock_guard l(g_program_m);
  g_program = std::move(program);
  g_on_failure = std::move(on_failure);
}

util::Status exec_self() {
  auto args = crash_report::process_args();
  if (args.empty()) return util::err("cannot read this program's arguments");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::path program;
  std::function<void()> on_failure;
  {
    std::lock_guard l(g_program_m);
    program = g_program;
    on_failure = g_on_failure;
  }
  // The new program gets nothing of this one but its standard streams, even a descriptor opened
  // without the flag: it would otherwise hold the old bridge's port and connections open.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!program.empty()) {
    std::string first = program.string();
    argv[0] = first.data();
    // Returns only when it failed: then the previous version is put back and started instead.
    (void)elevation::execv_keeping_rights(first.c_str(), argv.data());
    if (on_failure) on_failure();
    argv[0] = args[0].data();
  }
  // Started again, the program holds the network rights this start holds (see elevation.hpp).
  const int e = elevation::execv_keeping_rights("/proc/self/exe", argv.data());
  return util::err(fmt::format("cannot restart: {}", std::strerror(e)));
}

}  // namespace pelnira::framework::process_control
