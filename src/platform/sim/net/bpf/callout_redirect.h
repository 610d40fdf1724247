// What the redirect programs and their loader share: the key of a game process and what its
// redirect is. Plain C, fixed-width members, no padding left implicit.
#ifndef PELNIRA_CALLOUT_REDIRECT_H
#define PELNIRA_CALLOUT_REDIRECT_H

#include <linux/types.h>

#define PELNIRA_REDIRECT_MAX_TARGETS 256
// Directed broadcast addresses of the namespace's subnets that the programs leave alone.
#define PELNIRA_REDIRECT_MAX_BROADCASTS 1024

// Which of the filtering platform's four redirect layers hold a filter for the executable.
#define PELNIRA_LAYER_CONNECT_V4 0x1u
#define PELNIRA_LAYER_BIND_V4 0x2u
#define PELNIRA_LAYER_CONNECT_V6 0x4u
#define PELNIRA_LAYER_BIND_V6 0x8u

struct pelnira_redirect_key {
  __u64 dev;  // the executable's super block device, as the kernel encodes it (major << 20 | minor)
  __u64 ino;
  __u32 uid;  // real user id of the processes that count
  __u32 pad;
};

struct pelnira_redirect_target {
  __u32 ip4;     // the redirect address, network order
  __u32 layers;  // PELNIRA_LAYER_*
};

#endif
