// The crash monitor: a program of its own, started by the program beside it with one argument
// ("--crash-reporter-server=fd:N"). It waits on the program's pipe and reports a crash it is told
// of, with the program's release name, as the program's own monitor did. It links only the
// crash-report client; the transport's library is opened when there is something to send
// (curl_loader.cpp), so while it waits it maps little more than the C and C++ runtimes.
#include <string>
#include <vector>

#include "framework/crash/crash_report.hpp"
#include "lib/config.hpp"

int main(int argc, char** argv) {
  namespace crash_report = pelnira::framework::crash_report;
  namespace config = pelnira::lib::config;
  const std::vector<std::string> args(argv, argv + argc);
  const auto channel = crash_report::monitor_channel(args);
  if (!channel) return 2;
  crash_report::Options opts;
  opts.dsn = PELNIRA_CRASH_DSN;
  opts.release = std::string(config::kPackageName) + "@" + std::string(config::kVersion);
  opts.environment = crash_report::environment_from_env();
  // The run's session is the program's.
  opts.auto_session_tracking = false;
  return crash_report::serve_monitor(crash_report::Client::start(opts), *channel);
}
