#include "platform/sim/net/rights/work.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "framework/elevation.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "platform/os_error.hpp"
#include "util/ip_text.hpp"
#include "util/json.hpp"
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

util::Result<int> make_tun(const std::string& name, bool override_mode, bool exclusive, const IpTool& ip) {
  if (name.empty() || name.size() >= IFNAMSIZ) return util::err(tun_error(EINVAL));
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(elevation::kTunDevice, flags);
  if (fd < 0 && errno == EACCES && override_mode) fd = open_with_dac_override(elevation::kTunDevice, flags);
  if (fd < 0) return util::err(tun_error(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (exclusive ? IFF_TUN_EXCL : 0);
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
  (void)ip({"link", "set", "dev", name, "gso_max_size", std::to_string(kSegmentBytes)});  // best effort too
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

void lower_priority(pid_t tid) {
  // Giving up priority is never refused; a thread that has ended has nothing to give up.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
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

namespace {

// Root's, and no one else may write to it.
bool roots_alone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// One line at most: the sysfs form, a value and its newline.
std::optional<std::string> one_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
  return util::sanitize_utf8(text);
}

std::optional<std::string> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !roots_alone(st)) return std::nullopt;
  std::string text(framework::kLineFileBytes + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > framework::kLineFileBytes) return std::nullopt;
  text.resize(have);
  return one_line(std::move(text));
}

}  // namespace

std::optional<std::string> read_root_only_id_for_user(const std::filesystem::path& sys_root, RootOnlyId which) {
  const auto file = root_only_id_file(sys_root, which);
  if (sys_root == "/sys") {
    // The kernel's own attributes: /sys/class/dmi/id is the kernel's link to them.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto value = read_open_file(fd);
    ::close(fd);
    return value;
  }
  const auto path = file.lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return std::nullopt;
  std::optional<std::string> value;
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  for (size_t i = 0; at >= 0 && i < parts.size(); ++i) {
    struct stat st {};
    if (parts[i].empty() || parts[i] == "." || parts[i] == ".." || ::fstat(at, &st) != 0 || !S_ISDIR(st.st_mode) ||
        !roots_alone(st)) {
      break;
    }
    const bool last = i + 1 == parts.size();
    const int next = ::openat(at, parts[i].c_str(),
                              (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    if (last && at >= 0) value = read_open_file(at);
  }
  if (at >= 0) ::close(at);
  return value;
}

// ---- addresses -------------------------------------------------------------------------------

std::string ipv4_text(Ipv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

bool within(Ipv4 addr, Ipv4 net, int prefix) {
  const uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  return (addr & mask) == (net & mask);
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.ifname = i->ifa_name;
    a.addr = host_order(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask)
      a.prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

// ---- the network tool, as the helper runs it ----------------------------------------------------

util::Result<ProcessOutput> run_fixed_tool(const std::string& file, const std::vector<std::string>& words) {
  std::vector<std::string> argv_text = {std::filesystem::path(file).filename().string()};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : argv_text) argv.push_back(w.data());
  argv.push_back(nullptr);
  return run_started([&](int out, int err) -> util::Result<pid_t> {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return util::err(os_error(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return util::err(os_error(e));
    }
    if (pid == 0) {
      // Between fork and exec only system calls.
      int e = 0;
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
      // Only the standard streams go across the exec; the report pipe goes with it.
      if (e == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) e = errno;
      elevation::CapSets c;
      if (e == 0 && !elevation::get_cap_sets(c)) e = errno;
      if (e == 0 && (c.permitted & elevation::kNetworkToolRights)) {
        c.inheritable = c.permitted & elevation::kNetworkToolRights;
        if (!elevation::set_cap_sets(c)) e = errno;
        if (e == 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, elevation::kCapNetAdmin, 0, 0) != 0) e = errno;
      }
      if (e == 0) {
        ::execve(file.c_str(), argv.data(), const_cast<char* const*>(kFixedToolEnvironment));
        e = errno;
      }
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return util::err(os_error(e));
    }
    return pid;
  });
}

// ---- warnings at a bounded rate ------------------------------------------------------------------

void BoundedLog::warn(const std::string& line) {
  uint64_t left_out = 0;
  {
    std::lock_guard l(m_);
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * per_second_);
    last_ = now;
    if (tokens_ < 1) {
      ++left_out_;
      return;
    }
    tokens_ -= 1;
    left_out = std::exchange(left_out_, 0);
  }
  if (left_out) framework::log::warn(target_, "[rights] {} more {} were not logged", left_out, what_);
  framework::log::warn(target_, "{}", line);
}

void BoundedLog::flush() {
  uint64_t left_out = 0;
  {
    std::lock_guard l(m_);
    left_out = std::exchange(left_out_, 0);
  }
  if (left_out) framework::log::warn(target_, "[rights] {} more {} were not logged", left_out, what_);
}

// ---- the network tool's forms -------------------------------------------------------------------

namespace {

std::string net_text(Ipv4 a, int prefix) { return fmt::format("{}/{}", ipv4_text(a), prefix); }

// "A.B.C.D", "A.B.C.D/N" or "default" as the tool writes a destination.
std::optional<std::pair<Ipv4, int>> destination(const std::string& text) {
  if (text == "default") return std::pair<Ipv4, int>{0, 0};
  const auto slash = text.find('/');
  auto a = util::parse_ipv4(std::string_view(text).substr(0, slash));
  if (!a) return std::nullopt;
  int prefix = 32;
  if (slash != std::string::npos) {
    const char* b = text.data() + slash + 1;
    auto [p, ec] = std::from_chars(b, text.data() + text.size(), prefix);
    if (ec != std::errc() || p != text.data() + text.size() || prefix < 0 || prefix > 32) return std::nullopt;
  }
  return std::pair<Ipv4, int>{host_order(a->s_addr), prefix};
}

std::optional<util::json> listing(const util::Result<ProcessOutput>& r) {
  if (!r.ok() || !r->success()) return std::nullopt;
  try {
    auto j = util::json::parse(r->stdout_text.empty() ? std::string("[]") : r->stdout_text);
    if (j.is_array()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string tool_failure(const util::Result<ProcessOutput>& r) {
  if (!r.ok()) return r.error();
  const std::string err = util::trim(r->stderr_text);
  return err.empty() ? r->status_text() : err;
}

}  // namespace

NetChange NetworkForms::change(const std::vector<std::string>& words) {
  auto r = ip_(words);
  if (r.ok() && r->success()) return {};
  NetChange c = NetChange::failed(tool_failure(r));
  if (r.ok() && r->stderr_text.find("File exists") != std::string::npos) c.kind = NetChange::Kind::Exists;
  if (r.ok() && r->stderr_text.find("No such process") != std::string::npos) c.kind = NetChange::Kind::Missing;
  return c;
}

NetChange NetworkForms::set_address(const std::string& dev, Ipv4 address, int prefix) {
  (void)change({"addr", "flush", "dev", dev});  // a device without addresses has nothing to flush
  auto added = change({"addr", "add", net_text(address, prefix), "dev", dev});
  if (!added.done()) return added;
  (void)change({"link", "set", "dev", dev, "up"});  // the device came up when it was made
  return {};
}

NetChange NetworkForms::set_mtu(const std::string& dev, int mtu) {
  return change({"link", "set", "dev", dev, "mtu", std::to_string(mtu)});
}

NetChange NetworkForms::add_device_route(const std::string& dev, Ipv4 dest, int prefix, uint32_t metric) {
  return change({"route", "add", net_text(dest, prefix), "dev", dev, "metric", std::to_string(metric)});
}

NetChange NetworkForms::add_source_routing(const std::string& dev, Ipv4 address) {
  const std::string priority = std::to_string(kSourceRulePriority), table = std::to_string(kSourceTable);
  // One rule goes per deletion; a namespace holds few, and the loop is bounded all the same.
  for (int i = 0; i < 64; ++i)
    if (!change({"-4", "rule", "del", "priority", priority, "lookup", table}).done()) break;
  auto route = change({"-4", "route", "replace", "default", "dev", dev, "table", table});
  if (!route.done()) return route;
  return change({"-4", "rule", "add", "from", ipv4_text(address), "lookup", table, "priority", priority});
}

NetChange NetworkForms::remove_source_routing(Ipv4 address) {
  return change({"-4", "rule", "del", "from", ipv4_text(address), "lookup", std::to_string(kSourceTable), "priority",
                 std::to_string(kSourceRulePriority)});
}

util::Result<std::vector<Ipv4>> NetworkForms::source_rules() {
  auto listed = listing(ip_({"-j", "-4", "rule", "show", "priority", std::to_string(kSourceRulePriority)}));
  if (!listed) return util::err("the network tool did not list the rules");
  std::vector<Ipv4> out;
  for (const auto& rule : *listed) {
    if (!rule.is_object() || rule.value("table", "") != std::to_string(kSourceTable)) continue;
    auto src = destination(rule.value("src", ""));
    if (src && src->second == 32) out.push_back(src->first);
  }
  return out;
}

void NetworkForms::sweep_source_rules() {
  auto rules = source_rules();
  if (!rules.ok()) return;
  const auto held = interface_addresses();
  for (Ipv4 address : *rules) {
    bool live = false;
    for (const auto& i : held) live = live || i.addr == address;
    if (!live) (void)remove_source_routing(address);  // gone meanwhile, or not ours to take: left
  }
}

NetChange NetworkForms::add_host_route(Ipv4 dest, int prefix, Ipv4 gateway, const std::optional<std::string>& dev,
                                       uint32_t metric) {
  auto there =
      listing(ip_({"-j", "-4", "route", "show", "exact", net_text(dest, prefix), "via", ipv4_text(gateway), "table",
                   "main"}));
  if (there && !there->empty()) return {NetChange::Kind::Exists, "File exists"};
  std::vector<std::string> words = {"route", "add", net_text(dest, prefix), "via", ipv4_text(gateway)};
  if (dev) words.insert(words.end(), {"dev", *dev});
  words.insert(words.end(), {"metric", std::to_string(metric), "proto", std::to_string(kRouteProtocol)});
  return change(words);
}

NetChange NetworkForms::delete_host_route(Ipv4 dest, int prefix, std::optional<Ipv4> gateway) {
  std::vector<std::string> words = {"route", "del", net_text(dest, prefix), "proto", std::to_string(kRouteProtocol)};
  if (gateway) words.insert(words.end(), {"via", ipv4_text(*gateway)});
  return change(words);
}

NetChange NetworkForms::delete_device(const std::string& dev) { return change({"link", "del", "dev", dev}); }

util::Result<std::vector<MainRoute>> NetworkForms::routes(const std::string& table) {
  auto listed = listing(ip_({"-j", "-4", "route", "show", "table", table}));
  if (!listed) return util::err(fmt::format("the network tool did not list the {} table", table));
  std::vector<MainRoute> out;
  for (const auto& r : *listed) {
    if (!r.is_object()) continue;
    auto dest = destination(r.value("dst", ""));
    if (!dest) continue;
    MainRoute m;
    m.dest = dest->first;
    m.prefix = dest->second;
    if (auto g = util::parse_ipv4(r.value("gateway", ""))) m.gateway = host_order(g->s_addr);
    m.dev = r.value("dev", "");
    if (r.contains("metric") && r["metric"].is_number_unsigned()) m.metric = r["metric"].get<uint32_t>();
    const std::string type = r.value("type", "unicast");
    m.unicast = type == "unicast";
    m.multipath = r.contains("nexthops");
    if (type == "local") m.unicast = false;
    if (r.contains("protocol") && r["protocol"].is_number_integer()) m.protocol = r["protocol"].get<int>();
    else if (r.value("protocol", "") == std::to_string(kRouteProtocol)) m.protocol = kRouteProtocol;
    out.push_back(std::move(m));
  }
  return out;
}

util::Result<std::vector<MainRoute>> NetworkForms::main_routes() { return routes("main"); }

util::Result<std::vector<MainRoute>> NetworkForms::local_routes() {
  // Only the local kind: the table's broadcast entries are the subnets', which the main table has.
  auto listed = listing(ip_({"-j", "-4", "route", "show", "table", "local", "type", "local"}));
  if (!listed) return util::err("the network tool did not list the local table");
  std::vector<MainRoute> out;
  for (const auto& r : *listed) {
    if (!r.is_object()) continue;
    if (auto dest = destination(r.value("dst", ""))) {
      MainRoute m;
      m.dest = dest->first;
      m.prefix = dest->second;
      m.dev = r.value("dev", "");
      m.unicast = false;
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace pelnira::platform::sim::rights
