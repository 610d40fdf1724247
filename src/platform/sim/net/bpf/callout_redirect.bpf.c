// The callout driver's stand-in in the kernel: cgroup socket-address programs that bind the
// game's sockets to the tunnel's address, attached at the cgroup v2 root so that they see every
// process's connects, binds and unconnected UDP sends.
//
// A process is the game when its executable file (the inode of its mm's exe_file, with the
// device of that file's super block) and its real user id are a key of `targets`: user space
// fills that map from the filtering platform's committed filters. Matching in the kernel at each
// call needs no list of processes, so a game started after the connect, a fork of the game and
// a process that execs the game are matched from their first call on.
//
// Only sockets of the network namespace the programs were loaded for are acted on: the player's
// game started in another namespace (a sandbox, a container) has no tunnel address to take.
//
// Left alone whatever the process: destinations on this machine (loopback, the unspecified
// address), multicast and broadcast (the limited one, and the directed broadcast of each subnet
// on this namespace's interfaces, which user space keeps in `broadcasts`), link-local addresses
// (169.254.0.0/16, fe80::/10), name lookups (port 53: on Windows the system's resolver
// makes them, not the game, and a resolver on the player's own network is out of the relay's
// reach), and every socket that is neither TCP nor UDP. IPv6: the
// redirect record holds an IPv4 address only, so the game's IPv4-mapped destinations on
// dual-stack sockets are redirected as IPv4, and its native IPv6 connects and sends to other
// hosts are refused (EPERM), which makes the game fall back to IPv4 instead of going around
// the tunnel.
#include <linux/bpf.h>
#include <linux/in.h>
#include <linux/in6.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "callout_redirect.h"

#define AF_INET 2
#define AF_INET6 10
#define SOCK_STREAM 1
#define SOCK_DGRAM 2

// The few kernel fields read, relocated against the running kernel's BTF.
struct super_block {
  unsigned int s_dev;
} __attribute__((preserve_access_index));
struct inode {
  unsigned long i_ino;
  struct super_block *i_sb;
} __attribute__((preserve_access_index));
struct file {
  struct inode *f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file *exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
  struct mm_struct *mm;
} __attribute__((preserve_access_index));
struct sock_common {
  unsigned char skc_ipv6only : 1;
} __attribute__((preserve_access_index));
// The kernel's struct sock (the suffix after "___" only names this local view of it).
struct sock___view {
  struct sock_common __sk_common;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, PELNIRA_REDIRECT_MAX_TARGETS);
  __type(key, struct pelnira_redirect_key);
  __type(value, struct pelnira_redirect_target);
} targets SEC(".maps");

// The directed broadcast addresses of the namespace's subnets, network order.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, PELNIRA_REDIRECT_MAX_BROADCASTS);
  __type(key, __u32);
  __type(value, __u8);
} broadcasts SEC(".maps");

// Entries in `targets`: while it is zero, every call leaves at once.
volatile __u32 target_count = 0;
// The cookie of the network namespace whose sockets are acted on; set before the programs attach.
volatile __u64 netns_cookie = 0;

static __always_inline struct pelnira_redirect_target *game_target(struct bpf_sock_addr *ctx, __u32 layer) {
  if (target_count == 0) return 0;
  if (bpf_get_netns_cookie(ctx) != netns_cookie) return 0;
  struct task_struct *task = bpf_get_current_task_btf();
  struct inode *exe = task->mm->exe_file->f_inode;
  struct pelnira_redirect_key key = {};
  key.ino = exe->i_ino;
  key.dev = exe->i_sb->s_dev;
  key.uid = (__u32)bpf_get_current_uid_gid();
  if (key.ino == 0) return 0;
  struct pelnira_redirect_target *t = bpf_map_lookup_elem(&targets, &key);
  return t && (t->layers & layer) ? t : 0;
}

static __always_inline int tcp_or_udp(const struct bpf_sock_addr *ctx) {
  return (ctx->type == SOCK_STREAM && ctx->protocol == IPPROTO_TCP) ||
         (ctx->type == SOCK_DGRAM && ctx->protocol == IPPROTO_UDP);
}

// Network order in, true for what never leaves this machine's own links.
static __always_inline int stays_local_v4(__u32 ip) {
  __u32 h = bpf_ntohl(ip);
  return h == 0 || (h >> 24) == 127 || (h >> 28) == 0xe || h == 0xffffffff || (h >> 16) == 0xa9fe;
}

// Looked up only for the game's own calls, after game_target.
static __always_inline int subnet_broadcast(__u32 ip) { return bpf_map_lookup_elem(&broadcasts, &ip) != 0; }

static __always_inline int name_lookup(const struct bpf_sock_addr *ctx) {
  return ctx->user_port == bpf_htons(53);
}

static __always_inline int v4_mapped(const __u32 ip6[4]) {
  return ip6[0] == 0 && ip6[1] == 0 && ip6[2] == bpf_htonl(0xffff);
}

// ::, ::1, link-local fe80::/10 and multicast ff00::/8.
static __always_inline int stays_local_v6(const __u32 ip6[4]) {
  __u32 first = bpf_ntohl(ip6[0]);
  if ((first >> 24) == 0xff || (first >> 22) == (0xfe80 >> 6)) return 1;
  return ip6[0] == 0 && ip6[1] == 0 && ip6[2] == 0 && (ip6[3] == 0 || ip6[3] == bpf_htonl(1));
}

static __always_inline void bind_source_v4(struct bpf_sock_addr *ctx, __u32 ip) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  // Fails on a socket bound already (its source is its own choice) and changes nothing then.
  bpf_bind(ctx, (struct sockaddr *)&sa, sizeof(sa));
}

static __always_inline void bind_source_mapped(struct bpf_sock_addr *ctx, __u32 ip) {
  struct sockaddr_in6 sa = {};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr.in6_u.u6_addr32[2] = bpf_htonl(0xffff);
  sa.sin6_addr.in6_u.u6_addr32[3] = ip;
  bpf_bind(ctx, (struct sockaddr *)&sa, sizeof(sa));
}

SEC("cgroup/connect4")
int pelnira_connect4(struct bpf_sock_addr *ctx) {
  if (!tcp_or_udp(ctx) || stays_local_v4(ctx->user_ip4) || name_lookup(ctx)) return 1;
  struct pelnira_redirect_target *t = game_target(ctx, PELNIRA_LAYER_CONNECT_V4);
  if (t && !subnet_broadcast(ctx->user_ip4)) bind_source_v4(ctx, t->ip4);
  return 1;
}

// An unconnected send from a socket without an address of its own leaves from the tunnel's.
SEC("cgroup/sendmsg4")
int pelnira_sendmsg4(struct bpf_sock_addr *ctx) {
  if (stays_local_v4(ctx->user_ip4) || name_lookup(ctx)) return 1;
  struct bpf_sock *sk = ctx->sk;
  if (!sk || sk->src_ip4 != 0) return 1;
  struct pelnira_redirect_target *t = game_target(ctx, PELNIRA_LAYER_BIND_V4);
  if (t && !subnet_broadcast(ctx->user_ip4)) ctx->msg_src_ip4 = t->ip4;
  return 1;
}

SEC("cgroup/bind4")
int pelnira_bind4(struct bpf_sock_addr *ctx) {
  if (ctx->type != SOCK_DGRAM || ctx->protocol != IPPROTO_UDP || ctx->user_ip4 != 0) return 1;
  struct pelnira_redirect_target *t = game_target(ctx, PELNIRA_LAYER_BIND_V4);
  if (t) ctx->user_ip4 = t->ip4;
  return 1;
}

SEC("cgroup/connect6")
int pelnira_connect6(struct bpf_sock_addr *ctx) {
  if (!tcp_or_udp(ctx) || name_lookup(ctx)) return 1;
  __u32 dst[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (v4_mapped(dst)) {
    if (stays_local_v4(dst[3])) return 1;
    struct pelnira_redirect_target *t = game_target(ctx, PELNIRA_LAYER_CONNECT_V4);
    if (t && !subnet_broadcast(dst[3])) bind_source_mapped(ctx, t->ip4);
    return 1;
  }
  if (stays_local_v6(dst)) return 1;
  return game_target(ctx, PELNIRA_LAYER_CONNECT_V6) ? 0 : 1;
}

// IPv4-mapped destinations of a dual-stack socket are sent as IPv4 and pass the sendmsg4 hook;
// what reaches this one is IPv6.
SEC("cgroup/sendmsg6")
int pelnira_sendmsg6(struct bpf_sock_addr *ctx) {
  __u32 dst[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (v4_mapped(dst) || stays_local_v6(dst) || name_lookup(ctx)) return 1;
  return game_target(ctx, PELNIRA_LAYER_BIND_V6) ? 0 : 1;
}

// A dual-stack UDP socket bound to :: is bound to the tunnel's address as IPv4-mapped, so that
// its later connects leave through the tunnel too; an IPv6-only socket keeps its bind.
SEC("cgroup/bind6")
int pelnira_bind6(struct bpf_sock_addr *ctx) {
  if (ctx->type != SOCK_DGRAM || ctx->protocol != IPPROTO_UDP) return 1;
  if (ctx->user_ip6[0] | ctx->user_ip6[1] | ctx->user_ip6[2] | ctx->user_ip6[3]) return 1;
  struct bpf_sock *sk = ctx->sk;
  if (!sk) return 1;
  // A UDP socket's struct sock lies at its start.
  struct sock___view *u = (struct sock___view *)bpf_skc_to_udp6_sock(sk);
  if (!u || BPF_CORE_READ_BITFIELD(&u->__sk_common, skc_ipv6only)) return 1;
  struct pelnira_redirect_target *t = game_target(ctx, PELNIRA_LAYER_BIND_V6);
  if (!t) return 1;
  ctx->user_ip6[2] = bpf_htonl(0xffff);
  ctx->user_ip6[3] = t->ip4;
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
