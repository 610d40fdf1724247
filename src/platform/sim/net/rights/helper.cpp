#include "platform/sim/net/rights/helper.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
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

namespace pelnira::platform::sim::rights {

namespace {

namespace elevation = framework::elevation;
namespace log = framework::log;
namespace fs = std::filesystem;


// Where the network tool may be: the first of these that is a program root alone can change.
constexpr const char* kIpFiles[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};

// A connect adds one host route, and its disconnect takes it back; a few more may wait for theirs.
constexpr size_t kMaxHostRoutes = 8;
constexpr int kMinMtu = 576, kMaxMtu = 65535;
// The tunnel's default route only ever falls back: one that comes first would take the machine's.
constexpr int kFallbackMetric = 9999;
// The tunnel's packet threads: two for the device, three for the session.
constexpr size_t kMaxRaisedThreads = 5;

// 10/8, 172.16/12, 192.168/16 and the shared 100.64/10: where a tunnel's address is given from.
bool private_address(Ipv4 a) {
  return within(a, 0x0a000000, 8) || within(a, 0xac100000, 12) || within(a, 0xc0a80000, 16) ||
         within(a, 0x64400000, 10);
}

// An address a host route may lead to: none of this network, loopback, link-local, multicast or beyond.
bool unicast(Ipv4 a) {
  return !within(a, 0, 8) && !within(a, 0x7f000000, 8) && !within(a, 0xa9fe0000, 16) && a < 0xe0000000u;
}

std::string route_text(const MainRoute& r) {
  std::string text = r.prefix == 0 ? std::string("default") : fmt::format("{}/{}", ipv4_text(r.dest), r.prefix);
  if (r.gateway) text += " via " + ipv4_text(*r.gateway);
  if (!r.dev.empty()) text += " dev " + r.dev;
  return text;
}

// The route of `routes` the kernel takes for `addr`: the longest prefix, then the lowest metric.
std::optional<MainRoute> best_route(const std::vector<MainRoute>& routes, Ipv4 addr) {
  std::optional<MainRoute> best;
  for (const auto& r : routes) {
    if (!within(addr, r.dest, r.prefix)) continue;
    if (!best || r.prefix > best->prefix || (r.prefix == best->prefix && r.metric < best->metric)) best = r;
  }
  return best;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct KeyLess {
  bool operator()(const pelnira_redirect_key& a, const pelnira_redirect_key& b) const {
    return std::tie(a.dev, a.ino, a.uid) < std::tie(b.dev, b.ino, b.uid);
  }
};

class Helper {
 public:
  Helper(int sock, int pidfd, const elevation::Account& user, pid_t program, std::string ip, uint64_t rights,
         bool tun_override, std::map<RootOnlyId, std::optional<std::string>> ids)
      : sock_(sock), pidfd_(pidfd), uid_(user.uid), program_(program), ip_(std::move(ip)), rights_(rights),
        tun_override_(tun_override), ids_(std::move(ids)) {}

  [[noreturn]] void serve() {
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end(1);
      }
      // The program has ended: whoever else holds a copy of the socket, nothing is answered.
      if (p[1].revents) end(0);
      if (p[0].revents & POLLIN) {
        serve_one();
      } else if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        end(0);
      }
    }
  }

 private:
  bool program_alive() const {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Everything it made goes with it.
  [[noreturn]] void end(int status) {
    take_back();
    refusals_.flush();
    std::_Exit(status);
  }

  void serve_one() {
    Request req;
    ucred sender{};
    const int got = receive_message(sock_, &req, sizeof req, nullptr, &sender, false);
    if (got == EAGAIN || got == EINTR) return;
    if (got == ENODATA) end(0);  // every copy of the program's end has closed
    if (got != 0 && got != EMSGSIZE) end(1);  // a socket that fails cannot be answered any more
    // The kernel says who sent it. Only the process the helper was forked from is answered, and
    // only while the pidfd says it is still that process: its pid cannot be another's meanwhile.
    if (sender.pid != program_ || sender.uid != uid_ || !program_alive()) {
      if (!program_alive()) end(0);
      refusals_.warn(fmt::format(
          "[rights] refused a request of process {} (user {}): only the program's own process, {}, is answered",
          sender.pid, sender.uid, program_));
      return;
    }
    Answer a;
    a.op = req.op;
    int fd = -1;
    if (got == EMSGSIZE || req.version != kVersion) {
      a.outcome = static_cast<int32_t>(Outcome::OtherVersion);
    } else {
      handle(req, a, fd);
    }
    const int sent = send_message(sock_, &a, sizeof a, fd);
    if (fd >= 0) ::close(fd);
    if (sent == EPIPE || sent == ECONNRESET) end(0);
  }

  // ---- answers --------------------------------------------------------------------------------

  void refuse(Answer& a, const std::string& what, const std::string& why) {
    refusals_.warn(fmt::format("[rights] refused {}: {}", what, why));
    a.outcome = static_cast<int32_t>(Outcome::Refused);
    set_text(a, fmt::format("the network helper refused {}: {}", what, why));
  }
  static void failed(Answer& a, int error, std::string_view text = {}) {
    a.outcome = static_cast<int32_t>(Outcome::Failed);
    a.error = error;
    set_text(a, text.empty() ? os_error(error) : text);
  }
  static void answer_change(Answer& a, const NetChange& c) {
    switch (c.kind) {
      case NetChange::Kind::Done: return;
      case NetChange::Kind::Exists: return failed(a, EEXIST, c.text);
      case NetChange::Kind::Missing: return failed(a, ESRCH, c.text);
      case NetChange::Kind::Failed:
      case NetChange::Kind::Refused: return failed(a, EIO, c.text);
    }
  }

  void handle(const Request& req, Answer& a, int& fd) {
    const Ipv4 address = host_order(req.address), gateway = host_order(req.gateway);
    const int prefix = static_cast<int>(req.prefix);
    switch (static_cast<Op>(req.op)) {
      case Op::Hello:
        // Each image of the program says hello once, at its start. After a restart the new one
        // starts with no tunnel: what the one before it made goes, so that nothing is left to a
        // tunnel that is no more.
        if (hellos_++ > 0) take_back();
        a.numbers[0] = static_cast<uint64_t>(::getpid());
        a.numbers[1] = uid_;
        a.numbers[2] = rights_;
        return;
      case Op::OpenTun: return open_tun(a, fd);
      case Op::SetAddress: return set_address(address, prefix, a);
      case Op::SetMtu: return set_mtu(req.number, a);
      case Op::AddDeviceRoute: return add_device_route(address, prefix, req.number, a);
      case Op::AddSourceRouting: return add_source_routing(address, a);
      case Op::RemoveSourceRouting: return remove_source_routing(address, a);
      case Op::SweepSourceRules: forms_.sweep_source_rules(); return;
      case Op::AddHostRoute: return add_host_route(address, prefix, gateway, req.number, a);
      case Op::DeleteHostRoute: return delete_host_route(address, prefix, req.gateway ? std::optional(gateway) : std::nullopt, a);
      case Op::AttachRedirect: return attach(a);
      case Op::PutTarget:
      case Op::EraseTarget:
      case Op::CountTargets: return target(req, a);
      case Op::DetachRedirect:
        targets_.clear();
        redirect_.reset();
        return;
      case Op::EchoSession: {
        if (req.number != 4 && req.number != 6)
          return refuse(a, fmt::format("an echo session of IP version {}", req.number), "only 4 and 6 are");
        auto session = echo_.open_session(req.number == 6);
        if (!session.ok()) return refuse(a, "an echo session", session.error());
        fd = *session;
        return;
      }
      case Op::RaiseThread: return raise_thread(req.number, a);
      case Op::RootOnlyId: {
        auto it = ids_.find(static_cast<RootOnlyId>(req.number));
        if (it == ids_.end())
          return refuse(a, fmt::format("identifier {}", req.number),
                        "only the system's UUID and board serial are read");
        a.code = it->second ? 1 : 0;
        if (it->second) set_text(a, *it->second);
        return;
      }
    }
    refuse(a, fmt::format("request {}", req.op), "no such request");
  }

  // ---- what it made, taken back -----------------------------------------------------------------

  void take_back() {
    targets_.clear();
    redirect_.reset();
    for (const auto& [dest, gw] : host_routes_) (void)forms_.delete_host_route(dest, 32, gw);  // gone already: fine
    host_routes_.clear();
    remove_device();
  }

  // The device and what goes with it: its rule, and the priority of its threads. Removed whoever
  // holds a descriptor of it and whatever it was made: persistent too.
  void remove_device() {
    if (rule_address_) (void)forms_.remove_source_routing(*rule_address_);
    rule_address_.reset();
    if (own_device_live()) (void)forms_.delete_device(std::string(kTunnelDevice));
    held_index_ = 0;
    lower_threads();
  }

  void lower_threads() {
    for (pid_t tid : raised_)
      if (program_thread(tid)) lower_priority(tid);
    raised_.clear();
  }

  // ---- the TUN device -------------------------------------------------------------------------

  // Whether the program's device is the one this helper made, still there under its name.
  bool own_device_live() const {
    return held_index_ != 0 && ::if_nametoindex(std::string(kTunnelDevice).c_str()) == held_index_;
  }

  std::optional<std::string> not_own_device() const {
    if (own_device_live()) return std::nullopt;
    return fmt::format("only the program's own device, {}, made by this helper and still there, is changed",
                       kTunnelDevice);
  }

  void open_tun(Answer& a, int& fd) {
    const std::string name(kTunnelDevice);
    const std::string what = fmt::format("the TUN device {}", name);
    // A device of its own from before (a disconnect's descriptor kept elsewhere, made persistent)
    // goes first, with all that was set on it; one it did not make is nobody's to attach to.
    remove_device();
    if (::if_nametoindex(name.c_str()) != 0)
      return refuse(a, what, "a device of that name is there that this helper did not make, and it is not attached to");
    auto made = make_tun(name, tun_override_, /*exclusive=*/true, [this](const std::vector<std::string>& w) {
      return run(w);
    });
    if (!made.ok()) return failed(a, EPERM, made.error());
    held_index_ = ::if_nametoindex(name.c_str());
    fd = *made;
  }

  // ---- the device's address, MTU and routes ---------------------------------------------------

  // Why `addr` may not be the tunnel's: an address of the machine, or one the main table reaches by
  // more than a default route; none when it may.
  std::optional<std::string> not_the_tunnels(Ipv4 addr) {
    for (const auto& i : interface_addresses())
      if (i.addr == addr && i.ifname != kTunnelDevice)
        return fmt::format("{} is an address of this machine's ({})", ipv4_text(addr), i.ifname);
    auto local = forms_.local_routes();
    auto main = forms_.main_routes();
    if (!local.ok()) return local.error();
    if (!main.ok()) return main.error();
    for (const auto& r : *local)
      if (r.dev != kTunnelDevice && within(addr, r.dest, r.prefix))
        return fmt::format("{} is an address of this machine's ({})", ipv4_text(addr), route_text(r));
    std::vector<MainRoute> others;
    for (const auto& r : *main)
      if (r.dev != kTunnelDevice) others.push_back(r);
    if (auto best = best_route(others, addr); best && best->prefix != 0)
      return fmt::format("the main table reaches {} by {}, not by a default route alone", ipv4_text(addr),
                         route_text(*best));
    return std::nullopt;
  }

  void set_address(Ipv4 addr, int prefix, Answer& a) {
    const std::string what = fmt::format("the address {}/{} for {}", ipv4_text(addr), prefix, kTunnelDevice);
    if (auto why = not_own_device()) return refuse(a, what, *why);
    if (prefix != 32 || !private_address(addr))
      return refuse(a, what,
                    "the tunnel's address is one private IPv4 address (10/8, 172.16/12, 192.168/16 or 100.64/10) "
                    "of prefix 32");
    if (auto why = not_the_tunnels(addr)) return refuse(a, what, *why);
    // Its rule was for the address before.
    if (rule_address_ && *rule_address_ != addr) {
      (void)forms_.remove_source_routing(*rule_address_);
      rule_address_.reset();
    }
    answer_change(a, forms_.set_address(std::string(kTunnelDevice), addr, 32));
  }

  void set_mtu(int mtu, Answer& a) {
    const std::string what = fmt::format("the MTU {} for {}", mtu, kTunnelDevice);
    if (auto why = not_own_device()) return refuse(a, what, *why);
    if (mtu < kMinMtu || mtu > kMaxMtu) return refuse(a, what, fmt::format("an MTU is from {} to {}", kMinMtu, kMaxMtu));
    answer_change(a, forms_.set_mtu(std::string(kTunnelDevice), mtu));
  }

  void add_device_route(Ipv4 dest, int prefix, int metric, Answer& a) {
    const std::string what =
        fmt::format("the route {}/{} through {} at metric {}", ipv4_text(dest), prefix, kTunnelDevice, metric);
    if (auto why = not_own_device()) return refuse(a, what, *why);
    if (dest != 0 || prefix != 0 || metric < kFallbackMetric)
      return refuse(a, what,
                    fmt::format("through its device the program routes only its fallback default (metric {} or more)",
                                kFallbackMetric));
    answer_change(a, forms_.add_device_route(std::string(kTunnelDevice), 0, 0, static_cast<uint32_t>(metric)));
  }

  bool on_own_device(Ipv4 addr) const {
    if (!own_device_live()) return false;
    for (const auto& i : interface_addresses())
      if (i.ifname == kTunnelDevice && i.addr == addr) return true;
    return false;
  }

  void add_source_routing(Ipv4 addr, Answer& a) {
    const std::string what = fmt::format("the rule from {} to table {}", ipv4_text(addr), kSourceTable);
    if (!on_own_device(addr))
      return refuse(a, what, fmt::format("the rule is only for the address of the program's own device, {}", kTunnelDevice));
    const auto changed = forms_.add_source_routing(std::string(kTunnelDevice), addr);
    if (changed.done()) rule_address_ = addr;
    answer_change(a, changed);
  }

  void remove_source_routing(Ipv4 addr, Answer& a) {
    const std::string what = fmt::format("removing the rule from {}", ipv4_text(addr));
    // Its own, or a stale one: an address that an interface here holds is someone else's.
    if (rule_address_ != addr)
      for (const auto& i : interface_addresses())
        if (i.addr == addr) return refuse(a, what, "that address is another interface's, so its rule may be someone else's");
    const auto changed = forms_.remove_source_routing(addr);
    if (rule_address_ == addr) rule_address_.reset();
    answer_change(a, changed);
  }

  void add_host_route(Ipv4 dest, int prefix, Ipv4 gw, int metric, Answer& a) {
    const std::string what = fmt::format("the host route to {}/{} via {}", ipv4_text(dest), prefix, ipv4_text(gw));
    if (prefix != 32 || !unicast(dest) || metric < 0)
      return refuse(a, what, "the program adds host routes only, to an address of another machine");
    for (const auto& i : interface_addresses())
      if (i.addr == dest) return refuse(a, what, "the program adds host routes only, to an address of another machine");
    auto main = forms_.main_routes();
    if (!main.ok()) return failed(a, EIO, main.error());
    // There already through that gateway: the route tool keeps one, whatever its metric.
    for (const auto& r : *main)
      if (r.dest == dest && r.prefix == 32 && r.gateway == gw) return failed(a, EEXIST, "File exists");
    auto best = best_route(*main, dest);
    if (!best) return refuse(a, what, fmt::format("no route reaches {}", ipv4_text(dest)));
    if (best->prefix != 0)
      return refuse(a, what,
                    fmt::format("the main table reaches {} by {}, not by a default route, and a host route would change "
                                "its path",
                                ipv4_text(dest), route_text(*best)));
    if (!best->unicast || best->multipath || best->gateway != gw || best->dev.empty() || best->dev == kTunnelDevice)
      return refuse(a, what,
                    fmt::format("a host route leads only through the gateway and device of the default route that "
                                "reaches the address now ({}), so that its path stays as it is",
                                route_text(*best)));
    if (host_routes_.size() >= kMaxHostRoutes)
      return refuse(a, what, fmt::format("it holds {} such routes already", host_routes_.size()));
    const auto changed = forms_.add_host_route(dest, 32, gw, best->dev, static_cast<uint32_t>(metric));
    if (changed.done()) host_routes_.insert({dest, gw});
    answer_change(a, changed);
  }

  void delete_host_route(Ipv4 dest, int prefix, std::optional<Ipv4> gw, Answer& a) {
    if (prefix != 32)
      return refuse(a, fmt::format("removing the route to {}/{}", ipv4_text(dest), prefix),
                    "the program removes host routes only");
    // Only a route marked as the program's: its own, or a killed run's.
    const auto changed = forms_.delete_host_route(dest, 32, gw);
    for (auto it = host_routes_.begin(); it != host_routes_.end();) {
      if (it->first == dest && (!gw || it->second == *gw) && changed.kind != NetChange::Kind::Failed) {
        it = host_routes_.erase(it);
      } else {
        ++it;
      }
    }
    answer_change(a, changed);
  }

  // ---- the network tool -------------------------------------------------------------------------

  util::Result<ProcessOutput> run(const std::vector<std::string>& words) { return run_fixed_tool(ip_, words); }

  // ---- the redirect ---------------------------------------------------------------------------

  void attach(Answer& a) {
    targets_.clear();
    redirect_.reset();
    auto attached = attach_redirect_here();
    if (auto* failure = std::get_if<KernelDriver::LoadFailure>(&attached)) {
      a.outcome = static_cast<int32_t>(Outcome::Failed);
      a.code = failure->code;
      set_text(a, failure->message);
      return;
    }
    redirect_ = std::move(std::get<std::unique_ptr<AttachedRedirect>>(attached));
    set_text(a, redirect_->cgroup().string());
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
    if (t.layers == 0 || (t.layers & ~kAllLayers) != 0 || !on_own_device(host_order(t.ip4)))
      return refuse(a, what, "a target is redirected only to the address of the program's own device");
    if (auto s = redirect_->put(k, t); !s.ok()) return failed(a, EIO, s.error());
    targets_.insert(k);
  }

  // ---- threads --------------------------------------------------------------------------------

  bool program_thread(pid_t tid) const {
    struct stat st {};
    return tid > 0 && ::stat(fmt::format("/proc/{}/task/{}", program_, tid).c_str(), &st) == 0;
  }

  void raise_thread(pid_t tid, Answer& a) {
    const std::string what = fmt::format("raising thread {}", tid);
    if (!program_thread(tid))
      return refuse(a, what, fmt::format("only the program's own threads (of process {})", program_));
    if (!own_device_live()) return refuse(a, what, "only the tunnel's threads, while its device is there");
    for (auto it = raised_.begin(); it != raised_.end();) it = program_thread(*it) ? std::next(it) : raised_.erase(it);
    if (!raised_.count(tid) && raised_.size() >= kMaxRaisedThreads)
      return refuse(a, what, fmt::format("at most {} threads, as many as the tunnel runs", kMaxRaisedThreads));
    if (auto s = raise_priority(tid); !s.ok()) return failed(a, EPERM, s.error());
    raised_.insert(tid);
  }

  int sock_;
  int pidfd_;
  uid_t uid_;
  pid_t program_;
  std::string ip_;
  uint64_t rights_;
  bool tun_override_;
  std::map<RootOnlyId, std::optional<std::string>> ids_;
  BoundedLog refusals_{kHelperLog, "refusals", 20, 5};
  NetworkForms forms_{[this](const std::vector<std::string>& w) { return run(w); }};
  int hellos_ = 0;
  unsigned held_index_ = 0;
  std::optional<Ipv4> rule_address_;
  std::set<std::pair<Ipv4, Ipv4>> host_routes_;  // destination, gateway
  std::set<pid_t> raised_;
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

// The identifiers that root alone may read, read while still root.
std::map<RootOnlyId, std::optional<std::string>> read_ids() {
  std::map<RootOnlyId, std::optional<std::string>> out;
  const fs::path sys = default_sys_root();
  for (RootOnlyId which : {RootOnlyId::ProductUuid, RootOnlyId::BoardSerial})
    out[which] = read_root_only_id_for_user(sys, which);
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
  // The program, watched from now on: it is this process's parent until it ends, so a parent
  // that is another one already means it has ended and its pid may be anyone's.
  const int pidfd = open_pidfd(program);
  if (pidfd < 0) fail("it cannot watch the program: " + os_error(errno));
  if (::getppid() != program) std::_Exit(0);
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // A Ctrl-C or a stop is for the program, which still needs the helper to take its routes back;
  // so is a signal to the program's whole group, a kill -9 too: the helper leaves the group, and
  // ends once it has taken back what it made.
  (void)::setpgid(0, 0);  // refused only to a group leader, which the child of a fork is not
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
  Helper(sock, pidfd, user, program, ip, *kept, (*kept & elevation::cap_bit(elevation::kCapDacOverride)) != 0,
         std::move(ids))
      .serve();
}

}  // namespace

util::Result<int> start_helper(const elevation::Account& user) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return util::err(os_error(errno));
  // Set before anything can be sent: every message the helper reads carries its sender.
  const int on = 1;
  if (::setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return util::err(os_error(e));
  }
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
