// Linux: the thread's name is what ps and debuggers show (15 bytes at most). The priority goes to
// the lowest real-time round-robin level, which puts it above every ordinary thread without
// competing with the kernel's own real-time work; where that is refused, to the highest nice
// level the process may take. Only when both are refused does the caller hear of it.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"
#include "platform/thread_priority.hpp"

namespace pelnira::platform::thread_priority {

util::Status raise_current_thread(std::string_view thread_name) {
  const std::string name(thread_name.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());

  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR);
  const int rt = pthread_setschedparam(pthread_self(), SCHED_RR, &p);
  if (rt == 0) return {};

  // Otherwise the most favourable nice level allowed (RLIMIT_NICE or CAP_SYS_NICE decide).
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  const int stop = errno == 0 ? current : 0;
  for (int n = -20; n < stop; ++n) {
    if (setpriority(PRIO_PROCESS, tid, n) == 0) return {};
  }
  return util::err(os_error(rt));
}

}  // namespace pelnira::platform::thread_priority
