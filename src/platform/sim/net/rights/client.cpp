#include "platform/sim/net/rights/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/os_error.hpp"
#include "platform/sim/hardware_info.hpp"
#include "platform/sim/net/rights/helper.hpp"
#include "platform/sim/net/rights/work.hpp"

namespace pelnira::platform::sim::rights {

namespace {

namespace log = framework::log;
using framework::rights::HelperInfo;

// The log target shared by this file's warnings and its bounded refusal log.
constexpr std::string_view kRightsClientLog = "pelnira_app_lib::platform::sim::rights::client";
// The helper answers at once but for `ip` and the redirect's load, which take well under a second.
constexpr int kAnswerPatienceMs = 30000;
constexpr int kAccessDenied = 5;  // sc's code for a driver that may not be loaded

// The kernel's id of the calling thread rather than the process id, so that raise_this_thread
// affects only this thread.
pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// ---- the work done here ------------------------------------------------------------------------

class LocalClient final : public Client {
 public:
  util::Result<int> open_tun(const std::string& name) override {
    // Done in this process with its own rights, so a user's start gets the system's refusal.
    return make_tun(name, false, false, run_network_tool_here);
  }
  NetChange set_address(const std::string& dev, Ipv4 address, int prefix) override {
    return forms_.set_address(dev, address, prefix);
  }
  NetChange set_mtu(const std::string& dev, int mtu) override { return forms_.set_mtu(dev, mtu); }
  NetChange add_device_route(const std::string& dev, Ipv4 dest, int prefix, uint32_t metric) override {
    return forms_.add_device_route(dev, dest, prefix, metric);
  }
  NetChange add_source_routing(const std::string& dev, Ipv4 address) override {
    return forms_.add_source_routing(dev, address);
  }
  NetChange remove_source_routing(Ipv4 address) override { return forms_.remove_source_routing(address); }
  void sweep_source_rules() override { forms_.sweep_source_rules(); }
  NetChange add_host_route(Ipv4 dest, int prefix, Ipv4 gateway, uint32_t metric) override {
    return forms_.add_host_route(dest, prefix, gateway, std::nullopt, metric);
  }
  NetChange delete_host_route(Ipv4 dest, int prefix, std::optional<Ipv4> gateway) override {
    return forms_.delete_host_route(dest, prefix, gateway);
  }
  AttachResult attach_redirect() override { return attach_redirect_here(); }
  int icmp_socket(IcmpKind kind) override { return open_icmp(kind); }
  util::Status raise_this_thread() override { return raise_priority(this_thread()); }
  std::optional<std::string> root_only_id(RootOnlyId which) override {
    return read_root_only_id(default_sys_root(), which);
  }
  // open_echo_port does not call this when via_helper is false; it opens raw sockets instead.
  util::Result<int> echo_session(bool) override { return util::err("this start has no network helper"); }
  bool via_helper() const override { return false; }

 private:
  // Every route and address change of this client goes through these forms, which run the tool
  // here.
  NetworkForms forms_{run_network_tool_here};
};

// ---- the work asked of the helper --------------------------------------------------------------

class HelperClient;

class RemoteRedirect final : public AttachedRedirect {
 public:
  RemoteRedirect(HelperClient& helper, std::filesystem::path cgroup, std::vector<uint32_t> ids)
      : helper_(helper), cgroup_(std::move(cgroup)), ids_(std::move(ids)) {}
  ~RemoteRedirect() override;
  util::Status put(const callout::TargetKey& key, const callout::TargetValue& value) override;
  void erase(const callout::TargetKey& key) override;
  void set_count(uint32_t count) override;
  const std::filesystem::path& cgroup() const override { return cgroup_; }
  const std::vector<uint32_t>& program_ids() const override { return ids_; }

 private:
  HelperClient& helper_;
  std::filesystem::path cgroup_;
  std::vector<uint32_t> ids_;
};

// Builds a request with only its operation set; callers fill in the fields that operation uses.
Request request(Op op) {
  Request r;
  r.op = static_cast<uint32_t>(op);
  return r;
}

class HelperClient final : public Client {
 public:
  explicit HelperClient(int sock) : sock_(sock) {}
  int socket() const { return sock_; }

  // One request and its answer, and the descriptor that came with it. Fails with the text a
  // step shows when the helper cannot be asked (it speaks another version, or has ended), or
  // with the helper's own refusal.
  util::Result<Answer> call(Request req, int* fd = nullptr) {
    if (fd) *fd = -1;
    // One socket carries every request, so calls are serialized; otherwise two threads could
    // interleave their requests and take each other's answers.
    std::lock_guard l(m_);
    // Once the helper has been found unusable, every later call fails at once with the same text,
    // without touching the socket.
    if (!unusable_.empty()) return util::err(unusable_);
    req.version = kVersion;
    auto a = std::make_unique<Answer>();
    int e = send_message(sock_, &req, sizeof req);
    if (e == 0) {
      pollfd p{sock_, POLLIN, 0};
      int ready;
      // Waits up to kAnswerPatienceMs (30 s) for the answer and retries the wait when interrupted.
      // A timeout becomes ETIMEDOUT, which marks the helper unusable.
      while ((ready = ::poll(&p, 1, kAnswerPatienceMs)) < 0 && errno == EINTR) {
      }
      e = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : receive_message(sock_, a.get(), sizeof *a, fd);
    }
    // The version is where every version keeps it: a helper of another one answers in its own.
    if ((e == 0 || e == EMSGSIZE) && a->version != kVersion)
      return util::err(set_unusable(fmt::format(
          "this program speaks version {} to the network helper of its start, which speaks version {}", kVersion,
          a->version)));
    // An answer of the wrong size from a helper of this version is a protocol error.
    if (e == EMSGSIZE) e = EPROTO;
    // Any transport failure marks the helper unusable for good. A closed peer (ENODATA, EPIPE,
    // ECONNRESET) is reported as the helper having ended.
    if (e != 0)
      return util::err(
          set_unusable(e == ENODATA || e == EPIPE || e == ECONNRESET
                           ? std::string("the network helper of its start has ended")
                           : fmt::format("the network helper of its start did not answer: {}", os_error(e))));
    // A refusal is only logged and returned; unlike a transport failure, it leaves the helper
    // usable.
    if (static_cast<Outcome>(a->outcome) == Outcome::Refused) {
      refusals_.warn(fmt::format("[rights] {}", text_of(*a)));
      return util::err(text_of(*a));
    }
    return std::move(*a);
  }

  util::Result<HelperInfo> hello() {
    auto a = call(request(Op::Hello));
    if (!a.ok()) return a.take_error();
    // The first three numbers of the Hello answer fill HelperInfo in that order.
    return HelperInfo{static_cast<pid_t>(a->numbers[0]), static_cast<uid_t>(a->numbers[1]), a->numbers[2]};
  }

  util::Result<int> open_tun(const std::string& name) override {
    // Only the program's own tunnel device may be changed. Any other name is refused here, with a
    // warning, without asking the helper.
    if (name != kTunnelDevice) return util::err(not_its_device(name));
    int fd = -1;
    auto a = call(request(Op::OpenTun), &fd);
    if (!a.ok()) return a.take_error();
    if (!done(*a)) return util::err(text_of(*a));
    // A Done answer must bring a descriptor; without one, the call still fails.
    if (fd < 0) return util::err("the network helper sent no TUN device");
    return fd;
  }

  NetChange set_address(const std::string& dev, Ipv4 address, int prefix) override {
    if (dev != kTunnelDevice) return NetChange::refused(not_its_device(dev));
    Request r = request(Op::SetAddress);
    r.address = network_order(address);
    r.prefix = static_cast<uint32_t>(prefix);
    return change(r);
  }
  NetChange set_mtu(const std::string& dev, int mtu) override {
    if (dev != kTunnelDevice) return NetChange::refused(not_its_device(dev));
    Request r = request(Op::SetMtu);
    r.number = mtu;
    return change(r);
  }
  NetChange add_device_route(const std::string& dev, Ipv4 dest, int prefix, uint32_t metric) override {
    if (dev != kTunnelDevice) return NetChange::refused(not_its_device(dev));
    Request r = request(Op::AddDeviceRoute);
    r.address = network_order(dest);
    r.prefix = static_cast<uint32_t>(prefix);
    // The metric is clamped into int32_t, so 4294967295 is sent as 2147483647.
    r.number = static_cast<int32_t>(std::min<uint32_t>(metric, INT32_MAX));
    return change(r);
  }
  NetChange add_source_routing(const std::string& dev, Ipv4 address) override {
    if (dev != kTunnelDevice) return NetChange::refused(not_its_device(dev));
    Request r = request(Op::AddSourceRouting);
    r.address = network_order(address);
    return change(r);
  }
  NetChange remove_source_routing(Ipv4 address) override {
    Request r = request(Op::RemoveSourceRouting);
    r.address = network_order(address);
    return change(r);
  }
  // Best effort: the outcome is dropped, and a failure shows only in the log.
  void sweep_source_rules() override { (void)change(request(Op::SweepSourceRules)); }  // best effort, as here
  NetChange add_host_route(Ipv4 dest, int prefix, Ipv4 gateway, uint32_t metric) override {
    Request r = request(Op::AddHostRoute);
    r.address = network_order(dest);
    r.prefix = static_cast<uint32_t>(prefix);
    r.gateway = network_order(gateway);
    r.number = static_cast<int32_t>(std::min<uint32_t>(metric, INT32_MAX));
    return change(r);
  }
  NetChange delete_host_route(Ipv4 dest, int prefix, std::optional<Ipv4> gateway) override {
    Request r = request(Op::DeleteHostRoute);
    r.address = network_order(dest);
    r.prefix = static_cast<uint32_t>(prefix);
    // Without a gateway, 0 is sent in its place.
    r.gateway = gateway ? network_order(*gateway) : 0;
    return change(r);
  }

  AttachResult attach_redirect() override {
    auto a = call(request(Op::AttachRedirect));
    // When the helper cannot be asked, the failure is reported with kAccessDenied and the call's
    // error text; a helper's own failure carries the helper's code.
    if (!a.ok()) return KernelDriver::LoadFailure{kAccessDenied, a.error()};
    if (!done(*a)) return KernelDriver::LoadFailure{a->code, text_of(*a)};
    std::vector<uint32_t> ids;
    // code counts the program ids carried in numbers, bounded by the array's size; for example,
    // code 2 takes numbers[0] and numbers[1]. The answer's text is the cgroup path.
    for (int i = 0; i < a->code && i < static_cast<int>(std::size(a->numbers)); ++i)
      ids.push_back(static_cast<uint32_t>(a->numbers[i]));
    return std::unique_ptr<AttachedRedirect>(std::make_unique<RemoteRedirect>(*this, text_of(*a), std::move(ids)));
  }

  // No ICMP socket leaves the helper: it sends the echoes itself (echo_session).
  int icmp_socket(IcmpKind) override { return -EPERM; }

  util::Result<int> echo_session(bool v6) override {
    Request r = request(Op::EchoSession);
    // Tells the helper the family: 6 for ICMPv6, else 4.
    r.number = v6 ? 6 : 4;
    int fd = -1;
    auto a = call(r, &fd);
    if (!a.ok()) return a.take_error();
    if (!done(*a)) return util::err(text_of(*a));
    if (fd < 0) return util::err("the network helper sent no echo session");
    return fd;
  }
  bool via_helper() const override { return true; }

  util::Status raise_this_thread() override {
    Request r = request(Op::RaiseThread);
    r.number = this_thread();
    auto a = call(r);
    if (!a.ok()) return a.take_error();
    if (!done(*a)) return util::err(text_of(*a));
    return {};
  }

  std::optional<std::string> root_only_id(RootOnlyId which) override {
    Request r = request(Op::RootOnlyId);
    r.number = static_cast<int32_t>(which);
    auto a = call(r);
    // Only a Done answer with code 1 carries an identifier; every other answer, and any failure,
    // gives none.
    if (!a.ok() || !done(*a) || a->code != 1) return std::nullopt;
    return text_of(*a);
  }

 private:
  static bool done(const Answer& a) { return static_cast<Outcome>(a.outcome) == Outcome::Done; }

  // Maps an answer to a NetChange. A transport failure is a refusal, EEXIST means the change was
  // already there, ESRCH means its target is missing, and anything else failed.
  NetChange change(const Request& r) {
    auto a = call(r);
    if (!a.ok()) return NetChange::refused(a.error());
    if (done(*a)) return {};
    if (a->error == EEXIST) return {NetChange::Kind::Exists, text_of(*a)};
    if (a->error == ESRCH) return {NetChange::Kind::Missing, text_of(*a)};
    return NetChange::failed(text_of(*a));
  }

  std::string not_its_device(const std::string& dev) {
    std::string text = fmt::format("the network helper refused changing {}: only the program's own device, {}, is",
                                   dev, kTunnelDevice);
    refusals_.warn("[rights] " + text);
    return text;
  }

  // Said by every step from now on: the page shows it as a connect that needs root.
  std::string set_unusable(const std::string& why) {
    unusable_ = fmt::format("Connecting needs root again: {}. Start Pelnira again with sudo.", why);
    log::warn(kRightsClientLog, "[rights] {}", unusable_);
    return unusable_;
  }

  int sock_;
  std::mutex m_;
  std::string unusable_;
  // Rate-limited warnings for the helper's refusals and the devices refused here.
  BoundedLog refusals_{kRightsClientLog, "refusals", 20, 5};
};

// The result is ignored: a destructor has no way to report it, and the in-code comment gives why
// that is acceptable.
RemoteRedirect::~RemoteRedirect() {
  (void)helper_.call(request(Op::DetachRedirect));  // a helper that cannot be asked has ended, and its programs with it
}

util::Status RemoteRedirect::put(const callout::TargetKey& key, const callout::TargetValue& value) {
  Request r = request(Op::PutTarget);
  r.key = key;
  r.target = value;
  auto a = helper_.call(r);
  if (!a.ok()) return a.take_error();
  // Only a Done answer counts as stored; a refusal's text is returned.
  if (static_cast<Outcome>(a->outcome) != Outcome::Done) return util::err(text_of(*a));
  return {};
}

void RemoteRedirect::erase(const callout::TargetKey& key) {
  Request r = request(Op::EraseTarget);
  r.key = key;
  (void)helper_.call(r);  // a refusal is logged; an entry the helper would not hold was never there
}

void RemoteRedirect::set_count(uint32_t count) {
  Request r = request(Op::CountTargets);
  // Clamped into int32_t, as the metrics are.
  r.number = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
  (void)helper_.call(r);  // the helper counts no more than it holds
}

// Set at the start, before any other thread runs; read from then on.
Client* g_client = nullptr;
// The same object as g_client when a helper is in use; it is never deleted.
HelperClient* g_helper = nullptr;

// Installs the helper client before its first request, so client() returns it from now on, then
// asks the helper for its identity.
util::Result<HelperInfo> use_helper(int sock) {
  // Kept for the rest of the process's life: the helper answers this process alone, and ends with it.
  g_helper = new HelperClient(sock);
  g_client = g_helper;
  return g_helper->hello();
}

// After an exec, takes over the helper socket whose descriptor number the environment names; with
// no such variable it returns none.
std::optional<util::Result<HelperInfo>> take_over_named_helper() {
  const char* named = std::getenv(kSocketVariable);
  if (!named) return std::nullopt;
  const std::string text = named;
  // Nothing this program starts is told.
  ::unsetenv(kSocketVariable);
  int fd = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  auto not_ours = [&](std::string_view why) {
    return util::Result<HelperInfo>(util::err(
        fmt::format("{}={} is not this program's socket to its network helper: {}", kSocketVariable, text, why)));
  };
  // The whole value must parse as a number of at least 3, so "7" passes while "7x" and "2" are
  // refused.
  if (ec != std::errc() || p != text.data() + text.size() || fd < 3) return not_ours("no descriptor");
  struct stat st {};
  int domain = 0, type = 0;
  ucred peer{};
  socklen_t len = sizeof domain;
  // The descriptor must be a socket, a local one, and of packet type, as the helper's socket pair
  // is.
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return not_ours("not a socket");
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX ||
      (len = sizeof type, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len)) != 0 || type != SOCK_SEQPACKET)
    return not_ours("not a local packet socket");
  // A socket pair tells who made it: this very process (a restart keeps its pid), while root. A
  // start that was not made by root cannot have one, and the helper answers no other process.
  len = sizeof peer;
  // The peer must be root and must have this very process's pid, which an exec keeps; any other
  // socket is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0 || peer.pid != ::getpid())
    return not_ours("not made by this process's start as root");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return use_helper(fd);
}

class PlatformRights final : public framework::rights::NetworkRights {
 public:
  util::Result<int> start_helper(const framework::elevation::Account& user) override {
    return rights::start_helper(user);
  }
  util::Result<HelperInfo> use_helper(int sock) override { return rights::use_helper(sock); }
  std::optional<util::Result<HelperInfo>> take_over_named_helper() override { return rights::take_over_named_helper(); }
  // Clears close-on-exec on the helper socket and returns the variable to pass to the new image.
  // With no helper, or if the flag cannot be cleared, it returns none.
  std::optional<std::string> name_for_exec() override {
    const int fd = helper_socket();
    if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) return std::nullopt;
    return fmt::format("{}={}", kSocketVariable, fd);
  }
  // Sets close-on-exec back, for when the socket should no longer be inherited.
  void close_on_exec_again() override {
    if (const int fd = helper_socket(); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
};

}  // namespace

// The local client is built on first use. g_client is read without a lock because it is set before
// other threads start.
Client& client() {
  static LocalClient local;
  return g_client ? *g_client : local;
}

int helper_socket() { return g_helper ? g_helper->socket() : -1; }

framework::rights::NetworkRights& network_rights() {
  static PlatformRights rights;
  return rights;
}

}  // namespace pelnira::platform::sim::rights
