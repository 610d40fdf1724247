// The packet threads' priority: the most favourable nice level in the normal class, never a
// real-time class that would pre-empt every other thread on the machine.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/thread_priority.hpp"

namespace pelnira::platform::thread_priority {
namespace {

struct Observed {
  bool ok = false;
  int policy = -1;
  int nice = 0;
  char name[16] = {};
};

Observed raise_in_new_thread(const char* name) {
  Observed o;
  std::thread t([&] {
    o.ok = raise_current_thread(name).ok();
    sched_param p{};
    pthread_getschedparam(pthread_self(), &o.policy, &p);
    errno = 0;
    o.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    pthread_getname_np(pthread_self(), o.name, sizeof o.name);
  });
  t.join();
  return o;
}

TEST(ThreadPriority, RaisesTheNiceLevelAndStaysInTheNormalClass) {
  if (geteuid() != 0) GTEST_SKIP() << "raising the nice level below 0 needs root";
  const Observed o = raise_in_new_thread("wg-encap-with-a-long-name");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.policy, SCHED_OTHER);
  EXPECT_EQ(o.nice, -20);
  EXPECT_STREQ(o.name, "wg-encap-with-a");  // 15 bytes at most
}

TEST(ThreadPriority, OnlyTheCallingThreadIsRaised) {
  if (geteuid() != 0) GTEST_SKIP() << "raising the nice level below 0 needs root";
  errno = 0;
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  raise_in_new_thread("wg-decap");
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), before);
}

}  // namespace
}  // namespace pelnira::platform::thread_priority
