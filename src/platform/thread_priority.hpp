#pragma once
// Thread naming and priority for the tunnel's packet threads. On Windows this is
// SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); here the stand-in in
// platform/sim names the thread and raises it as far as the system allows.
#include <string_view>

#include "util/result.hpp"

namespace pelnira::platform::thread_priority {

// Names the calling thread and raises its priority; the error is the system's refusal.
util::Status raise_current_thread(std::string_view thread_name);

}  // namespace pelnira::platform::thread_priority
