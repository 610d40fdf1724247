#include "platform/sim/net/rights/helper.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process_runner.hpp"
#include "platform/sim/hardware_info.hpp"
#include "platform/sim/net/rights/echo_service.hpp"
#include "platform/sim/net/rights/protocol.hpp"
#include "platform/sim/net/rights/redirect_programs.hpp"
#include "platform/sim/net/rights/work.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "util/ip_text.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim::rights {

namespace {

namespace elevation = framework::elevation;
namespace log = framework::log;
namespace fs = std::filesystem;

constexpr std::string_view kHelperLog = "pelnira_app_lib::platform::sim::rights::helper";

// Where the network tool may be: the first of these that is a program root alone can change.
constexpr const char* kIpFiles[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
// Its whole environment: nothing of the start's, so nothing of the user's, reaches it.
const char* const kIpEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

// The program adds one host route per connect; a few more may wait for their deletion.
constexpr int kMaxHostRoutes = 16;
constexpr long kMinMtu = 576, kMaxMtu = 65535;
// The tunnel's default route only ever falls back: one that comes first would take the machine's.
constexpr long kFallbackMetric = 9999;

std::optional<long> decimal(const std::string& text) {
  long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

uint32_t host_order(in_addr a) { return ntohl(a.s_addr); }

bool within(uint32_t addr, uint32_t net, int prefix) {
  const uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  return (addr & mask) == (net & mask);
}

// 10/8, 172.16/12, 192.168/16 and the shared 100.64/10: where a tunnel's address is given from.
bool private_address(uint32_t a) {
  return within(a, 0x0a000000, 8) || within(a, 0xac100000, 12) || within(a, 0xc0a80000, 16) ||
         within(a, 0x64400000, 10);
}

// An address a route may lead to: none of this network, loopback, link-local, multicast or beyond.
bool unicast(uint32_t a) {
  return !within(a, 0, 8) && !within(a, 0x7f000000, 8) && !within(a, 0xa9fe0000, 16) && a < 0xe0000000u;
}

// "A.B.C.D/N": the address and the prefix length.
std::optional<std::pair<in_addr, int>> network(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto addr = util::parse_ipv4(std::string_view(text).substr(0, slash));
  auto bits = decimal(text.substr(slash + 1));
  if (!addr || !bits || *bits < 0 || *bits > 32) return std::nullopt;
  return std::pair{*addr, static_cast<int>(*bits)};
}

struct InterfaceAddress {
  std::string ifname;
  uint32_t addr = 0;  // host order
  int prefix = 32;
};

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.ifname = i->ifa_name;
    a.addr = host_order(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    if (i->ifa_netmask)
      a.prefix = __builtin_popcount(host_order(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr));
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

// The words of a request and of a form it may take: "$dev" is a device, "$ip" an IPv4 address,
// "$net" an address with its prefix length, "$n" a number; every other word stands for itself.
// The values in the places of those, in order.
std::optional<std::vector<std::string>> match(const std::vector<std::string>& args,
                                              std::initializer_list<std::string_view> form) {
  if (args.size() != form.size()) return std::nullopt;
  std::vector<std::string> values;
  size_t i = 0;
  for (std::string_view word : form) {
    const std::string& a = args[i++];
    if (word == "$dev" || word == "$n" || word == "$ip" || word == "$net") {
      if (word == "$n" && !decimal(a)) return std::nullopt;
      if (word == "$ip" && !util::parse_ipv4(a)) return std::nullopt;
      if (word == "$net" && !network(a)) return std::nullopt;
      values.push_back(a);
    } else if (a != word) {
      return std::nullopt;
    }
  }
  return values;
}

std::string words_text(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

struct KeyLess {
  bool operator()(const pelnira_redirect_key& a, const pelnira_redirect_key& b) const {
    return std::tie(a.dev, a.ino, a.uid) < std::tie(b.dev, b.ino, b.uid);
  }
};

class Helper {
 public:
  Helper(int sock, const elevation::Account& user, pid_t program, std::string ip, uint64_t rights, bool tun_override,
         std::map<RootOnlyId, std::optional<std::string>> ids)
      : sock_(sock), uid_(user.uid), program_(program), ip_(std::move(ip)), rights_(rights),
        tun_override_(tun_override), ids_(std::move(ids)) {}

  [[noreturn]] void serve() {
    for (;;) {
      Request req;
      const int got = receive_message(sock_, &req, sizeof req);
      if (got == ENODATA) std::_Exit(0);  // the program's end closed: the program has ended
      Answer a;
      a.op = req.op;
      int fd = -1;
      if (got == EMSGSIZE || (got == 0 && req.version != kVersion)) {
        a.outcome = static_cast<int32_t>(Outcome::OtherVersion);
      } else if (got != 0) {
        // A socket that fails is a program that cannot be answered any more.
        std::_Exit(1);
      } else {
        handle(req, a, fd);
      }
      const int sent = send_message(sock_, &a, sizeof a, fd);
      if (fd >= 0) ::close(fd);
      if (sent != 0 && sent != EMSGSIZE) std::_Exit(sent == EPIPE || sent == ECONNRESET ? 0 : 1);
    }
  }

 private:
  // ---- answers --------------------------------------------------------------------------------

  void refuse(Answer& a, const std::string& what, const std::string& why) {
    log::warn(kHelperLog, "[rights] refused {}: {}", what, why);
    a.outcome = static_cast<int32_t>(Outcome::Refused);
    set_err(a, fmt::format("the network helper refused {}: {}", what, why));
  }
  static void failed(Answer& a, int error, std::string_view text = {}) {
    a.outcome = static_cast<int32_t>(Outcome::Failed);
    a.error = error;
    set_err(a, text.empty() ? os_error(error) : text);
  }

  void handle(const Request& req, Answer& a, int& fd) {
    switch (static_cast<Op>(req.op)) {
      case Op::Hello:
        // Each image of the program says hello once, at its start: after a restart the redirect
        // of the one before it goes, as its device went with the descriptors its exec closed,
        // so that the game is not sent to a tunnel that is no more.
        targets_.clear();
        redirect_.reset();
        a.numbers[0] = static_cast<uint64_t>(::getpid());
        a.numbers[1] = uid_;
        a.numbers[2] = rights_;
        return;
      case Op::OpenTun: return open_tun(req, a, fd);
      case Op::RunIp: return run_ip(req, a);
      case Op::AttachRedirect: return attach(a);
      case Op::PutTarget:
      case Op::EraseTarget:
      case Op::CountTargets: return target(req, a);
      case Op::DetachRedirect:
        targets_.clear();
        redirect_.reset();
        return;
      case Op::IcmpSocket:
        return refuse(a, fmt::format("an ICMP socket of kind {}", req.number),
                      "no ICMP socket leaves the helper, which sends the echoes itself");
      case Op::EchoSession: {
        if (req.number != 4 && req.number != 6)
          return refuse(a, fmt::format("an echo session of IP version {}", req.number), "only 4 and 6 are");
        auto session = echo_.open_session(req.number == 6);
        if (!session.ok()) return refuse(a, "an echo session", session.error());
        fd = *session;
        return;
      }
      case Op::RaiseThread: return raise_thread(req, a);
      case Op::RootOnlyId: {
        auto it = ids_.find(static_cast<RootOnlyId>(req.number));
        if (it == ids_.end())
          return refuse(a, fmt::format("identifier {}", req.number),
                        "only the system's UUID and board serial are read");
        a.code = it->second ? 1 : 0;
        if (it->second) set_out(a, *it->second);
        return;
      }
    }
    refuse(a, fmt::format("request {}", req.op), "no such request");
  }

  // ---- the TUN device -------------------------------------------------------------------------

  // Whether the program's device is the one this helper made, still there under its name.
  bool own_device_live() const {
    return held_index_ != 0 && ::if_nametoindex(std::string(kTunnelDevice).c_str()) == held_index_;
  }
  bool own_device(const std::string& name) const { return name == kTunnelDevice && own_device_live(); }

  void open_tun(const Request& req, Answer& a, int& fd) {
    const std::string name = req.argc == 1 ? args_of(req)[0] : std::string();
    if (name != kTunnelDevice)
      return refuse(a, fmt::format("a TUN device named '{}'", name),
                    fmt::format("only the program's own device, {}, is made", kTunnelDevice));
    auto made = make_tun(name, tun_override_, [this](const std::vector<std::string>& args) { (void)run(args); });
    if (!made.ok()) return failed(a, EPERM, made.error());
    held_index_ = ::if_nametoindex(name.c_str());
    fd = *made;
  }

  // ---- ip ---------------------------------------------------------------------------------------

  // The network tool, as it runs here: from its fixed file, with its fixed environment, holding
  // NET_ADMIN alone (ambient, so that its exec keeps it). Between fork and exec only system calls.
  util::Result<ProcessOutput> run(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"ip"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const char* file = ip_.c_str();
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
        int e = 0;
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
        // Only the standard streams go across the exec; the report pipe goes with it.
        if (e == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) e = errno;
        elevation::CapSets c;
        if (e == 0 && !elevation::get_cap_sets(c)) e = errno;
        c.inheritable = c.permitted & elevation::kNetworkToolRights;
        if (e == 0 && !elevation::set_cap_sets(c)) e = errno;
        if (e == 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, elevation::kCapNetAdmin, 0, 0) != 0) e = errno;
        if (e == 0) {
          ::execve(file, argv.data(), const_cast<char* const*>(kIpEnvironment));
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

  // The gateways of the main table's default routes that do not lead into the program's device,
  // with the device each leaves by.
  std::vector<std::pair<uint32_t, std::string>> default_gateways() {
    std::vector<std::pair<uint32_t, std::string>> out;
    auto shown = run({"-4", "-o", "route", "show", "default", "table", "main"});
    if (!shown.ok() || !shown->success()) return out;
    std::istringstream lines(shown->stdout_text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      std::optional<in_addr> via;
      std::string dev;
      for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (w[i] == "via") via = util::parse_ipv4(w[i + 1]);
        if (w[i] == "dev") dev = w[i + 1];
      }
      if (via && !dev.empty() && dev != kTunnelDevice) out.emplace_back(host_order(*via), dev);
    }
    return out;
  }

  // The device the kernel sends what goes to `addr` by; none for anything but a unicast route.
  std::optional<std::string> route_device(const std::string& addr) {
    auto got = run({"-4", "-o", "route", "get", addr});
    if (!got.ok() || !got->success()) return std::nullopt;
    std::istringstream words(got->stdout_text);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty() || w[0] != addr) return std::nullopt;
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (w[i] == "dev") return w[i + 1];
    return std::nullopt;
  }

  // Why `args` are not the program's own, or none.
  std::optional<std::string> not_its_own(const std::vector<std::string>& args) {
    const std::string priority = std::to_string(kSourceRulePriority), table = std::to_string(kSourceTable);
    const std::string proto = std::to_string(kRouteProtocol);
    const std::string not_its_device = fmt::format(
        "only the program's own device, {}, made by this helper and still there, is changed", kTunnelDevice);
    auto device_or = [&](const std::string& dev) -> std::optional<std::string> {
      if (own_device(dev)) return std::nullopt;
      return not_its_device;
    };
    const auto addresses = interface_addresses();
    auto on_device = [&](uint32_t addr, bool own) {
      for (const auto& i : addresses)
        if (i.addr == addr && (i.ifname == kTunnelDevice) == own) return true;
      return false;
    };

    // The program's rules: all of them at its priority while its device is new, or that of an
    // address.
    if (match(args, {"-4", "rule", "show", "priority", priority})) return std::nullopt;
    if (match(args, {"-4", "rule", "del", "priority", priority})) {
      if (own_device_live()) return std::nullopt;
      return fmt::format("its rules go all at once only while its own device, {}, is there", kTunnelDevice);
    }
    if (auto v = match(args, {"-4", "rule", "add", "from", "$ip", "lookup", table, "priority", priority})) {
      if (!own_device_live() || !on_device(host_order(*util::parse_ipv4((*v)[0])), true))
        return fmt::format("the rule is only for the address of the program's own device, {}", kTunnelDevice);
      return std::nullopt;
    }
    if (auto v = match(args, {"-4", "rule", "del", "from", "$ip", "lookup", table, "priority", priority})) {
      if (on_device(host_order(*util::parse_ipv4((*v)[0])), false))
        return "that address is another interface's, so its rule may be someone else's";
      return std::nullopt;
    }
    if (auto v = match(args, {"-4", "route", "replace", "default", "dev", "$dev", "table", table}))
      return device_or((*v)[0]);

    // The device itself: its address, MTU and state, and its fallback default route.
    if (auto v = match(args, {"addr", "flush", "dev", "$dev"})) return device_or((*v)[0]);
    if (auto v = match(args, {"link", "set", "dev", "$dev", "up"})) return device_or((*v)[0]);
    if (auto v = match(args, {"link", "set", "dev", "$dev", "mtu", "$n"})) {
      if (auto why = device_or((*v)[0])) return why;
      const long mtu = *decimal((*v)[1]);
      if (mtu < kMinMtu || mtu > kMaxMtu) return fmt::format("an MTU is from {} to {}", kMinMtu, kMaxMtu);
      return std::nullopt;
    }
    if (auto v = match(args, {"addr", "add", "$net", "dev", "$dev"})) {
      if (auto why = device_or((*v)[1])) return why;
      const auto [addr, bits] = *network((*v)[0]);
      const uint32_t a = host_order(addr);
      if (bits != 32 || !private_address(a))
        return "the tunnel's address is one private address (10/8, 172.16/12, 192.168/16 or 100.64/10, prefix 32)";
      for (const auto& i : addresses)
        if (i.ifname != kTunnelDevice && within(a, i.addr, i.prefix))
          return fmt::format("that address is within what {} reaches", i.ifname);
      return std::nullopt;
    }
    if (auto v = match(args, {"route", "add", "$net", "dev", "$dev", "metric", "$n"})) {
      if (auto why = device_or((*v)[1])) return why;
      if ((*v)[0] != "0.0.0.0/0" || *decimal((*v)[2]) < kFallbackMetric)
        return fmt::format("through its device the program routes only its fallback default (metric {} or more)",
                           kFallbackMetric);
      return std::nullopt;
    }

    // The host route that keeps the relay's packets out of the tunnel, and its deletion.
    if (match(args, {"-4", "route", "show", "exact", "$net", "via", "$ip", "table", "main"})) return std::nullopt;
    if (auto v = match(args, {"route", "add", "$net", "via", "$ip", "metric", "$n", "proto", proto})) {
      const auto [dest, bits] = *network((*v)[0]);
      const uint32_t d = host_order(dest), g = host_order(*util::parse_ipv4((*v)[1]));
      if (bits != 32 || !unicast(d) || on_device(d, false) || on_device(d, true))
        return "the program adds host routes only, to an address of another machine";
      if (host_routes_ >= kMaxHostRoutes) return fmt::format("it holds {} such routes already", host_routes_);
      std::optional<std::string> gateway_dev;
      for (const auto& [gw, dev] : default_gateways())
        if (gw == g) gateway_dev = dev;
      if (!gateway_dev) return "the route leads only through the gateway of a default route not through its own device";
      const auto dest_text = (*v)[0].substr(0, (*v)[0].find('/'));
      if (route_device(dest_text) != gateway_dev)
        return fmt::format("the address is not sent by {} now, so the route would take its packets elsewhere",
                           *gateway_dev);
      return std::nullopt;
    }
    if (match(args, {"route", "del", "$net", "proto", proto}) ||
        match(args, {"route", "del", "$net", "proto", proto, "via", "$ip"}))
      return std::nullopt;
    return "it is none of the forms the program runs";
  }

  void run_ip(const Request& req, Answer& a) {
    const auto args = args_of(req);
    const std::string what = "ip " + words_text(args);
    if (auto why = not_its_own(args)) return refuse(a, what, *why);
    auto r = run(args);
    if (!r.ok()) return failed(a, ENOEXEC, r.error());
    a.code = r->exit_code ? *r->exit_code : -1;
    a.signal = r->signal;
    set_out(a, r->stdout_text);
    set_err(a, r->stderr_text);
    if (r->success() && args.size() > 1 && args[0] == "route") {
      if (args[1] == "add") ++host_routes_;
      if (args[1] == "del" && host_routes_ > 0) --host_routes_;
    }
  }

  // ---- the redirect ---------------------------------------------------------------------------

  void attach(Answer& a) {
    targets_.clear();
    redirect_.reset();
    auto attached = attach_redirect_here();
    if (auto* failure = std::get_if<KernelDriver::LoadFailure>(&attached)) {
      a.outcome = static_cast<int32_t>(Outcome::Failed);
      a.code = failure->code;
      set_err(a, failure->message);
      return;
    }
    redirect_ = std::move(std::get<std::unique_ptr<AttachedRedirect>>(attached));
    set_out(a, redirect_->cgroup().string());
    const auto& ids = redirect_->program_ids();
    for (size_t i = 0; i < ids.size() && i < std::size(a.numbers); ++i) a.numbers[i] = ids[i];
    a.code = static_cast<int32_t>(std::min(ids.size(), std::size(a.numbers)));
  }

  void target(const Request& req, Answer& a) {
    if (!redirect_) return refuse(a, "a redirect target", "the redirect's programs are not attached");
    const auto op = static_cast<Op>(req.op);
    if (op == Op::CountTargets) {
      redirect_->set_count(
          static_cast<uint32_t>(std::clamp<int64_t>(req.number, 0, static_cast<int64_t>(targets_.size()))));
      return;
    }
    const auto& k = req.key;
    const std::string what = fmt::format("the redirect target {}:{} of user {}", k.dev, k.ino, k.uid);
    if (k.uid != uid_ || k.pad != 0)
      return refuse(a, what, fmt::format("only the processes of the program's user ({}) are redirected", uid_));
    if (op == Op::EraseTarget) {
      redirect_->erase(k);
      targets_.erase(k);
      return;
    }
    const auto& t = req.target;
    constexpr uint32_t kAllLayers =
        PELNIRA_LAYER_CONNECT_V4 | PELNIRA_LAYER_BIND_V4 | PELNIRA_LAYER_CONNECT_V6 | PELNIRA_LAYER_BIND_V6;
    in_addr ip{};
    ip.s_addr = t.ip4;
    bool tunnel_address = false;
    for (const auto& i : interface_addresses())
      if (i.ifname == kTunnelDevice && i.addr == host_order(ip)) tunnel_address = true;
    if (t.layers == 0 || (t.layers & ~kAllLayers) != 0 || !own_device_live() || !tunnel_address)
      return refuse(a, what, "a target is redirected only to the address of the program's own device");
    if (auto s = redirect_->put(k, t); !s.ok()) return failed(a, EIO, s.error());
    targets_.insert(k);
  }

  // ---- threads --------------------------------------------------------------------------------

  bool program_thread(pid_t tid) const {
    struct stat st {};
    return tid > 0 && ::stat(fmt::format("/proc/{}/task/{}", program_, tid).c_str(), &st) == 0;
  }

  void raise_thread(const Request& req, Answer& a) {
    const pid_t tid = req.number;
    if (!program_thread(tid))
      return refuse(a, fmt::format("raising thread {}", tid),
                    fmt::format("only the program's own threads (of process {})", program_));
    if (auto s = raise_priority(tid); !s.ok()) return failed(a, EPERM, s.error());
  }

  int sock_;
  uid_t uid_;
  pid_t program_;
  std::string ip_;
  uint64_t rights_;
  bool tun_override_;
  std::map<RootOnlyId, std::optional<std::string>> ids_;
  unsigned held_index_ = 0;
  int host_routes_ = 0;
  std::unique_ptr<AttachedRedirect> redirect_;
  std::set<pelnira_redirect_key, KeyLess> targets_;
  EchoService echo_{program_};
};

// The network tool's file: the first of the fixed ones that root alone can change.
std::string ip_file() {
  for (const char* f : kIpFiles) {
    std::error_code ec;
    const auto file = fs::canonical(f, ec);
    struct stat st {};
    if (!ec && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
        only_root_can_change(file))
      return file.string();
  }
  return kIpFiles[0];  // none: each run fails with the system's word for it
}

// The identifiers that root alone may read, read while still root; from a stand-in's folder only
// where root alone can change what is read.
std::map<RootOnlyId, std::optional<std::string>> read_ids() {
  std::map<RootOnlyId, std::optional<std::string>> out;
  const fs::path sys = default_sys_root();
  for (RootOnlyId which : {RootOnlyId::ProductUuid, RootOnlyId::BoardSerial}) {
    std::error_code ec;
    const auto file = fs::canonical(root_only_id_file(sys, which), ec);
    out[which] = !ec && only_root_can_change(file) ? read_root_only_id(sys, which) : std::nullopt;
  }
  return out;
}

[[noreturn]] void run_helper(int sock, const elevation::Account& user, pid_t program) {
  auto fail = [](const std::string& why) {
    const std::string line = fmt::format("Pelnira's network helper cannot start: {}.\n", why);
    (void)!::write(2, line.data(), line.size());
    std::_Exit(1);
  };
  // Standard input from nowhere, its log lines where the start's errors go, its socket and
  // nothing else: whatever else the start had open is not the helper's.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(2, 1) < 0) fail(os_error(errno));
  if (sock != 3 && (::dup3(sock, 3, O_CLOEXEC) < 0)) fail(os_error(errno));
  ::close_range(4, ~0U, 0);
  sock = 3;
  // A Ctrl-C or a stop is for the program, which still needs the helper to take its routes back.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  ::prctl(PR_SET_NAME, kHelperName, 0, 0, 0);
  // Nothing of the user's folders is kept in use.
  if (::chdir("/") != 0) fail(os_error(errno));
  auto ids = read_ids();
  const std::string ip = ip_file();
  auto kept = elevation::become(user, elevation::kNetworkRights);
  if (!kept.ok()) fail("it could not become " + (user.name.empty() ? std::to_string(user.uid) : user.name) +
                       " with the network rights alone: " + kept.error());
  log::set_stdout(true);
  Helper(sock, user, program, ip, *kept, (*kept & elevation::cap_bit(elevation::kCapDacOverride)) != 0, std::move(ids))
      .serve();
}

}  // namespace

util::Result<int> start_helper(const elevation::Account& user) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return util::err(os_error(errno));
  const pid_t program = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return util::err(os_error(e));
  }
  if (pid == 0) {
    ::close(sv[0]);
    run_helper(sv[1], user, program);
  }
  ::close(sv[1]);
  return sv[0];
}

}  // namespace pelnira::platform::sim::rights
