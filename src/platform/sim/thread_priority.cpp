// Linux: the thread's name is what ps and debuggers show (15 bytes at most). The priority goes to
// the most favourable nice level the process may take (RLIMIT_NICE or CAP_SYS_NICE decide; at a
// start for a user, the network helper's). A real-time class would be the literal "time
// critical", but it pre-empts every ordinary thread on the machine, the game's own and the
// relay's included, and under load it loses more packets than it saves; the normal class at its
// top level is what a player's machine should give a tunnel.
#include <pthread.h>

#include <string>

#include "platform/sim/net/rights/client.hpp"
#include "platform/thread_priority.hpp"

namespace pelnira::platform::thread_priority {

util::Status raise_current_thread(std::string_view thread_name) {
  const std::string name(thread_name.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  return sim::rights::client().raise_this_thread();
}

}  // namespace pelnira::platform::thread_priority
