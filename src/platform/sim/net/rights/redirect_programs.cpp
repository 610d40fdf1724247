#include "platform/sim/net/rights/redirect_programs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

// Generated at build time from bpf/callout_redirect.bpf.c.
#include "callout_redirect.skel.h"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim::rights {

namespace log = framework::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRedirectLog = "pelnira_app_lib::platform::sim::callout_driver";

std::optional<uint64_t> cap_effective() {
  auto status = framework::read_file("/proc/self/status", framework::kLineFileBytes);
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      return std::stoull(util::trim(line.substr(7)), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

// The cookie of the calling thread's network namespace.
std::optional<uint64_t> own_netns_cookie() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  const int rc = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return cookie;
}

// The directed broadcast of each IPv4 subnet on the calling thread's namespace's interfaces, in
// network order: the broadcast address an interface was given, and the subnet's last address,
// which the kernel routes as broadcast for prefixes shorter than 31.
std::set<uint32_t> subnet_broadcasts() {
  std::set<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask) {
      const uint32_t host_bits = ~ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      if (host_bits > 1 && host_bits != 0xffffffffu) out.insert(htonl(ip | host_bits));
    }
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET) {
      const uint32_t b = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr;
      if (b != 0) out.insert(b);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Keeps the programs' map of broadcast addresses in step with the namespace's interfaces: filled
// at once, then again whenever the kernel reports an IPv4 address added or removed.
class BroadcastWatch {
 public:
  explicit BroadcastWatch(bpf_map* map) : map_(map) {
    // Subscribed before the first reading, so that no change after it goes unseen.
    nl_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    if (nl_ >= 0 && ::bind(nl_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(nl_);
      nl_ = -1;
    }
    if (nl_ >= 0) stop_ = ::eventfd(0, EFD_CLOEXEC);
    const int why = errno;
    refresh();
    if (nl_ < 0 || stop_ < 0) {
      log::warn(kRedirectLog, "[callout_driver] address changes cannot be followed ({}): the broadcast addresses left "
                "alone are those of the start", std::strerror(why));
      return;
    }
    // Started here, the thread is in this thread's namespace, whose addresses it reads.
    thread_ = std::thread([this] { run(); });
  }
  ~BroadcastWatch() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      // A wake-up, not data: it fails only when the counter is full, and then one is pending.
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (nl_ >= 0) ::close(nl_);
    if (stop_ >= 0) ::close(stop_);
  }
  BroadcastWatch(const BroadcastWatch&) = delete;
  BroadcastWatch& operator=(const BroadcastWatch&) = delete;

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{stop_, POLLIN, 0}, {nl_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents) return;
      if (!p[1].revents) continue;
      // Whatever the messages say, an overrun too, the addresses are read again.
      char buf[8192];
      for (;;) {
        const ssize_t n = ::recv(nl_, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
        break;
      }
      refresh();
    }
  }
  void refresh() {
    const auto now = subnet_broadcasts();
    for (uint32_t b : held_)
      if (!now.count(b)) bpf_map__delete_elem(map_, &b, sizeof b, 0);
    std::set<uint32_t> kept;
    for (uint32_t b : now) {
      const uint8_t one = 1;
      if (held_.count(b) || bpf_map__update_elem(map_, &b, sizeof b, &one, sizeof one, BPF_ANY) == 0) {
        kept.insert(b);
        continue;
      }
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &b, text, sizeof text);
      log::warn(kRedirectLog, "[callout_driver] broadcast address {} cannot be left alone: {}", text,
                std::strerror(errno));
    }
    held_ = std::move(kept);
  }

  bpf_map* map_;
  int nl_ = -1, stop_ = -1;
  std::set<uint32_t> held_;  // touched by the constructor, then by the thread alone
  std::thread thread_;
};

// The six programs, each attached to the cgroup root as a link of its own.
std::vector<bpf_program*> programs_of(callout_redirect_bpf* skel) {
  auto& p = skel->progs;
  return {p.pelnira_connect4, p.pelnira_sendmsg4, p.pelnira_bind4,
          p.pelnira_connect6, p.pelnira_sendmsg6, p.pelnira_bind6};
}

int forward_libbpf_output(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  std::string text = util::trim(line);
  if (!text.empty()) log::debug(kRedirectLog, "[callout_driver] libbpf: {}", text);
  return n;
}

class RedirectPrograms final : public AttachedRedirect {
 public:
  ~RedirectPrograms() override {
    broadcasts.reset();
    for (auto* link : links) bpf_link__destroy(link);
    if (skel) callout_redirect_bpf::destroy(skel);
  }
  util::Status put(const callout::TargetKey& key, const callout::TargetValue& value) override {
    if (bpf_map__update_elem(skel->maps.targets, &key, sizeof key, &value, sizeof value, BPF_ANY) != 0)
      return util::err(std::strerror(errno));
    return {};
  }
  void erase(const callout::TargetKey& key) override { bpf_map__delete_elem(skel->maps.targets, &key, sizeof key, 0); }
  void set_count(uint32_t count) override { skel->bss->target_count = count; }
  const fs::path& cgroup() const override { return cgroup_root; }
  const std::vector<uint32_t>& program_ids() const override { return ids; }

  callout_redirect_bpf* skel = nullptr;
  std::vector<bpf_link*> links;
  fs::path cgroup_root;
  std::vector<uint32_t> ids;
  std::unique_ptr<BroadcastWatch> broadcasts;
};

}  // namespace

AttachResult attach_redirect_here() {
  auto caps = cap_effective();
  if (!caps || !callout::capabilities_suffice(*caps)) return callout::needs_root();
  auto mountinfo = framework::read_file("/proc/self/mountinfo", framework::kTextFileBytes);
  auto root = mountinfo ? callout::cgroup2_root(*mountinfo) : std::nullopt;
  if (!root) return callout::no_cgroup_v2();

  libbpf_set_print(forward_libbpf_output);
  auto loaded = std::make_unique<RedirectPrograms>();
  loaded->cgroup_root = *root;
  loaded->skel = callout_redirect_bpf::open();
  if (!loaded->skel) return callout::no_bpf("open", std::strerror(errno));
  if (int rc = callout_redirect_bpf::load(loaded->skel); rc != 0) {
    if (rc == -EPERM || rc == -EACCES) return callout::needs_root();
    return callout::no_bpf("load", std::strerror(-rc));
  }
  // The programs act on the sockets of this namespace alone, the one the tunnel's device is made in.
  auto netns = own_netns_cookie();
  if (!netns) return callout::no_bpf("load", fmt::format("no network namespace cookie: {}", std::strerror(errno)));
  loaded->skel->bss->netns_cookie = *netns;
  loaded->broadcasts = std::make_unique<BroadcastWatch>(loaded->skel->maps.broadcasts);
  const int cgroup_fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup_fd < 0) return callout::no_bpf("attach", fmt::format("{}: {}", root->string(), std::strerror(errno)));
  for (bpf_program* program : programs_of(loaded->skel)) {
    bpf_link* link = bpf_program__attach_cgroup(program, cgroup_fd);
    if (!link) {
      const int e = errno;
      ::close(cgroup_fd);
      if (e == EPERM || e == EACCES) return callout::needs_root();
      return callout::no_bpf("attach", fmt::format("{}: {}", bpf_program__name(program), std::strerror(e)));
    }
    loaded->links.push_back(link);
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(bpf_program__fd(program), &info, &len) == 0) loaded->ids.push_back(info.id);
  }
  ::close(cgroup_fd);
  return std::unique_ptr<AttachedRedirect>(std::move(loaded));
}

}  // namespace pelnira::platform::sim::rights
