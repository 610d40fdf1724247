#pragma once
// Every packet thread of the tunnel calls this first, with its own name.
#include <string_view>

namespace pelnira::services::tunnel::wfp_callout::thread_priority {

// Raises the calling thread to time-critical priority; a refusal is logged and the thread runs on.
void raise_to_time_critical(std::string_view thread_name);

}  // namespace pelnira::services::tunnel::wfp_callout::thread_priority
