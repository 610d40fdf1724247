/*
 * Wraps the platform call that raises the current thread's priority, so that a failure costs only
 * a log line. Success is logged at info and refusal at warn, and nothing goes back to the caller.
 */
#include "services/tunnel/wfp_callout/thread_priority.hpp"

#include "framework/log.hpp"
#include "platform/thread_priority.hpp"

namespace pelnira::services::tunnel::wfp_callout::thread_priority {

namespace log = framework::log;
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::tunnel::wfp_callout::thread_priority";

void raise_to_time_critical(std::string_view thread_name) {
  auto r = platform::thread_priority::raise_current_thread(thread_name);
  if (r.ok()) {
    log::info(kLogTarget, "[{}] thread priority raised to TIME_CRITICAL", thread_name);
  } else {
    log::warn(kLogTarget, "[{}] failed to raise thread priority: {}", thread_name, r.error());
  }
}

}  // namespace pelnira::services::tunnel::wfp_callout::thread_priority
