#include "framework/process_control.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "framework/crash_report.hpp"

namespace pelnira::framework::process_control {

namespace {
std::atomic<bool> g_restart{false};
}

void request_exit(App& app, int code) { app.exit(code); }

void request_restart(App& app) {
  g_restart = true;
  app.exit(0);
}

bool restart_requested() { return g_restart; }

util::Status exec_self() {
  auto args = crash_report::process_args();
  if (args.empty()) return util::err("cannot read this program's arguments");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return util::err(fmt::format("cannot restart: {}", std::strerror(errno)));
}

}  // namespace pelnira::framework::process_control
