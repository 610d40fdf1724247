#include "framework/state.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "framework/log.hpp"

namespace pelnira::framework {

namespace {
std::mutex g_fatal_m;
std::function<void(const std::string&)> g_fatal_hook;
std::atomic<bool> g_fatal_running{false};
}  // namespace

void on_fatal(std::function<void(const std::string&)> hook) {
  std::lock_guard l(g_fatal_m);
  g_fatal_hook = std::move(hook);
}

void fatal(const std::string& message) {
  log::write(log::Level::Error, "pelnira_app_lib", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  // Once: a second fault while the first is being reported (in the hook, or on another thread)
  // does not report again, and ends the process at once.
  if (!g_fatal_running.exchange(true)) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(g_fatal_m);
      hook = g_fatal_hook;
    }
    if (hook) hook(message);
  }
  std::_Exit(101);
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

}  // namespace pelnira::framework
