#include "framework/state.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "framework/log.hpp"

namespace pelnira::framework {

void fatal(const std::string& message) {
  log::write(log::Level::Error, "pelnira_app_lib", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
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
