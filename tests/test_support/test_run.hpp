#pragma once
// The run of the test command that started this test (scripts/test marks everything it starts
// with PELNIRA_TEST_RUN): what a test makes carries the run's name, and what it starts carries the
// mark, so that the command's last stage finds what a killed test left. Outside the test command
// (a test started by hand) there is neither.
#include <cstdlib>
#include <string>
#include <vector>

namespace pelnira::test {

// The run's name: letters and digits, fit for a file's or a namespace's name; empty outside the
// test command.
inline const std::string& run_name() {
  static const std::string name = [] {
    const char* v = std::getenv("PELNIRA_TEST_RUN");
    return std::string(v ? v : "");
  }();
  return name;
}

// `base` with the run's name after it.
inline std::string run_named(const std::string& base) { return run_name().empty() ? base : base + "-" + run_name(); }

// The mark, as NAME=value for an environment made from nothing; empty outside the test command.
inline std::vector<std::string> run_mark() {
  if (run_name().empty()) return {};
  return {"PELNIRA_TEST_RUN=" + run_name()};
}

// `env -i` with the mark and `vars` (NAME=value): the start of a command in a cleared environment.
inline std::vector<std::string> cleared_env(const std::vector<std::string>& vars = {}) {
  std::vector<std::string> argv = {"env", "-i"};
  for (const auto& m : run_mark()) argv.push_back(m);
  argv.insert(argv.end(), vars.begin(), vars.end());
  return argv;
}

}  // namespace pelnira::test
