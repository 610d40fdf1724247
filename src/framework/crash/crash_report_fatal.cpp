// The running program's own part of the crash-report client: the crash monitor program builds
// crash_report.cpp too, but has no framework to end with a fatal error.
#include "framework/crash/crash_report.hpp"
#include "framework/state.hpp"

namespace pelnira::framework::crash_report {

void report_fatal_errors(const std::shared_ptr<Client>& client) {
  // Not an owner: the client ends with the run as before, and a fatal error after that reports
  // nothing.
  framework::on_fatal([weak = std::weak_ptr<Client>(client)](const std::string& message) {
    auto c = weak.lock();
    if (!c) return;
    c->capture_message("fatal", message);
    c->close(true);
  });
}

}  // namespace pelnira::framework::crash_report
