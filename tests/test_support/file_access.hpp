#pragma once
// Root reads any file, whatever its mode. For the length of a scope, the calling thread does
// not: the capabilities that override file permissions leave its effective set. They stay
// permitted, so they come back at the end. (Capabilities are per thread: work handed to other
// threads keeps them.) Without root this does nothing, and nothing is needed.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelnira::test {

class WithoutFileOverride {
 public:
  WithoutFileOverride() { set(false); }
  ~WithoutFileOverride() { set(true); }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  static void set(bool on) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      if (on) data[0].effective |= data[0].permitted & (1u << cap);
      else data[0].effective &= ~(1u << cap);
    }
    (void)::syscall(SYS_capset, &hdr, data);
  }
};

}  // namespace pelnira::test
