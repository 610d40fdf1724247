#include "platform/sim/net/rights/work.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/elevation.hpp"
#include "framework/store.hpp"
#include "platform/os_error.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim::rights {

namespace {

namespace elevation = framework::elevation;

constexpr int kMostFavourableNice = -20;

// Wintun's ring holds a number of bytes of packets waiting for the reader; a TUN device's
// queue is counted in packets, and nothing outside it limits what it holds: the device takes
// each packet off its socket, so TCP's own queue limit never applies, and a bulk upload keeps
// it as full as its loss allows, with a game's packet waiting behind all of it. Both sizes
// were measured: the queue is 1000 packets (at 500, a download's acknowledgements and an
// upload's segments left no room for a new flow's first datagram), and the TCP segments it
// may hold are at most 8 KB (4 KB and single packets cost a fifth of an upload's rate or
// more; 64 KB burst past the room left in the outbound channel and cost a quarter).
constexpr uint32_t kQueuePackets = 1000;
constexpr uint32_t kSegmentBytes = 8192;

// A refusal is said in words: the page tells the user what to do about it.
std::string tun_error(int code) {
  std::string text = os_error(code);
  if (code == EPERM || code == EACCES) text += ": creating a TUN device needs root";
  return text;
}

// open(2) of the device node with DAC_OVERRIDE effective in this thread alone for the open,
// where it is permitted: the node is root's alone where no udev rule opened it to every user.
int open_with_dac_override(const char* path, int flags) {
  elevation::CapSets c;
  if (!elevation::get_cap_sets(c) || !(c.permitted & elevation::cap_bit(elevation::kCapDacOverride))) {
    errno = EACCES;
    return -1;
  }
  elevation::CapSets raised = c;
  raised.effective |= elevation::cap_bit(elevation::kCapDacOverride);
  if (!elevation::set_cap_sets(raised)) {
    errno = EACCES;
    return -1;
  }
  const int fd = ::open(path, flags);
  const int e = errno;
  (void)elevation::set_cap_sets(c);  // lowering what this thread raised itself is never refused
  errno = e;
  return fd;
}

}  // namespace

util::Result<int> make_tun(const std::string& name, bool override_mode,
                           const std::function<void(const std::vector<std::string>&)>& ip) {
  if (name.empty() || name.size() >= IFNAMSIZ) return util::err(tun_error(EINVAL));
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(elevation::kTunDevice, flags);
  if (fd < 0 && errno == EACCES && override_mode) fd = open_with_dac_override(elevation::kTunDevice, flags);
  if (fd < 0) return util::err(tun_error(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int e = errno;
    ::close(fd);
    return util::err(tun_error(e));
  }
  // Large TCP segments and unfinished checksums, which the session completes: fewer reads, and
  // less of the kernel's per-packet work, for an upload. Without them (refused), every frame is
  // one finished packet.
  ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);
  // A Wintun adapter is up as soon as it exists; routes need the device up. The queue's sizes
  // are best effort.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq up{};
    std::strncpy(up.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &up) == 0) {
      up.ifr_flags |= IFF_UP;
      ::ioctl(s, SIOCSIFFLAGS, &up);
    }
    ifreq q{};
    std::strncpy(q.ifr_name, name.c_str(), IFNAMSIZ - 1);
    q.ifr_qlen = static_cast<int>(kQueuePackets);
    ::ioctl(s, SIOCSIFTXQLEN, &q);
    ::close(s);
  }
  ip({"link", "set", "dev", name, "gso_max_size", std::to_string(kSegmentBytes)});
  return fd;
}

int open_icmp(IcmpKind kind) {
  int fd = -1;
  switch (kind) {
    case IcmpKind::Datagram4: fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP); break;
    case IcmpKind::Raw4: fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); break;
    case IcmpKind::Raw6: fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6); break;
    default: return -EINVAL;
  }
  return fd < 0 ? -errno : fd;
}

util::Status raise_priority(pid_t tid) {
  // Nice levels are per thread on Linux when addressed by thread id.
  const auto who = static_cast<id_t>(tid);
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, who);
  if (errno != 0) return util::err(os_error(errno));
  if (current <= kMostFavourableNice) return {};
  int refusal = 0;
  for (int n = kMostFavourableNice; n < current; ++n) {
    if (::setpriority(PRIO_PROCESS, who, n) == 0) return {};
    refusal = errno;
  }
  return util::err(os_error(refusal));
}

std::filesystem::path root_only_id_file(const std::filesystem::path& sys_root, RootOnlyId which) {
  const auto dmi = sys_root / "class" / "dmi" / "id";
  return dmi / (which == RootOnlyId::ProductUuid ? "product_uuid" : "board_serial");
}

std::optional<std::string> read_root_only_id(const std::filesystem::path& sys_root, RootOnlyId which) {
  auto text = framework::read_file(root_only_id_file(sys_root, which), framework::kLineFileBytes);
  if (!text.ok()) return std::nullopt;
  // sysfs attributes end in one newline; everything else is the value as the device gives it.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->empty()) return std::nullopt;
  return util::sanitize_utf8(*text);
}

}  // namespace pelnira::platform::sim::rights
