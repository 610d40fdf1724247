// The packet threads' priority: the most favourable nice level in the normal class, never a
// real-time class that would pre-empt every other thread on the machine, and the shortest slice
// where the kernel keeps one per thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/thread_priority.hpp"

namespace pelnira::platform::thread_priority {
namespace {

struct Observed {
  bool ok = false;
  int policy = -1;
  int nice = 0;
  uint64_t slice_ns = 0;  // 0: the kernel keeps no slice per thread
  char name[16] = {};
};

// sched_getattr's answer, as the kernel lays it out.
struct SchedAttr {
  uint32_t size, sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime, sched_deadline, sched_period;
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
    SchedAttr a{};
    if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0u) == 0) o.slice_ns = a.sched_runtime;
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
  if (o.slice_ns != 0) EXPECT_EQ(o.slice_ns, 100'000u);  // the kernel's shortest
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
