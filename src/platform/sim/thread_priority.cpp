// Linux: the thread's name is what ps and debuggers show (15 bytes at most). The priority goes to
// the most favourable nice level the process may take (RLIMIT_NICE or CAP_SYS_NICE decide). A
// real-time class would be the literal "time critical", but it pre-empts every ordinary thread on
// the machine, the game's own and the relay's included, and under load it loses more packets than
// it saves; the normal class at its top level is what a player's machine should give a tunnel.
//
// Within that class the thread also asks for the shortest time slice. A packet thread sleeps
// between packets and runs for microseconds when one comes; the scheduler (Linux 6.12 and later)
// lets a woken thread whose slice is shorter than the running one's take the processor at once,
// where otherwise it may wait out that one's slice (2.8 ms on an 8-core machine) behind a busy
// program. The share of the processor each thread gets stays what the nice level gives. Older
// kernels keep their own slice and ignore the request.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/os_error.hpp"
#include "platform/thread_priority.hpp"

namespace pelnira::platform::thread_priority {

namespace {
constexpr int kMostFavourableNice = -20;
// The shortest slice the kernel grants a normal-class thread.
constexpr uint64_t kShortestSliceNs = 100'000;

// sched_setattr's argument, as the kernel's ABI lays it out (glibc has no wrapper).
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};

// Keeps the normal class and the nice level `nice`; best effort.
void ask_for_short_slice(id_t tid, int nice) {
  SchedAttr a{};
  a.size = sizeof a;
  a.sched_policy = SCHED_OTHER;
  a.sched_nice = nice;
  a.sched_runtime = kShortestSliceNs;
  syscall(SYS_sched_setattr, tid, &a, 0u);
}
}  // namespace

util::Status raise_current_thread(std::string_view thread_name) {
  const std::string name(thread_name.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());

  // Nice levels are per thread on Linux when addressed by thread id.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return util::err(os_error(errno));
  // The most favourable level the system allows, tried from the top.
  int level = current, refusal = 0;
  for (int n = kMostFavourableNice; n < current && level == current; ++n) {
    if (setpriority(PRIO_PROCESS, tid, n) == 0) {
      level = n;
    } else {
      refusal = errno;
    }
  }
  ask_for_short_slice(tid, level);
  if (level == current && current > kMostFavourableNice) return util::err(os_error(refusal));
  return {};
}

}  // namespace pelnira::platform::thread_priority
