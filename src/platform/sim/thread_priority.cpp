// Linux: the thread's name is what ps and debuggers show (15 bytes at most). The priority goes to
// the most favourable nice level the process may take (RLIMIT_NICE or CAP_SYS_NICE decide). A
// real-time class would be the literal "time critical", but it pre-empts every ordinary thread on
// the machine, the game's own and the relay's included, and under load it loses more packets than
// it saves; the normal class at its top level is what a player's machine should give a tunnel.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"
#include "platform/thread_priority.hpp"

namespace pelnira::platform::thread_priority {

namespace {
constexpr int kMostFavourableNice = -20;
}

util::Status raise_current_thread(std::string_view thread_name) {
  const std::string name(thread_name.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());

  // Nice levels are per thread on Linux when addressed by thread id.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return util::err(os_error(errno));
  if (current <= kMostFavourableNice) return {};
  int refusal = 0;
  for (int n = kMostFavourableNice; n < current; ++n) {
    if (setpriority(PRIO_PROCESS, tid, n) == 0) return {};
    refusal = errno;
  }
  return util::err(os_error(refusal));
}

}  // namespace pelnira::platform::thread_priority
