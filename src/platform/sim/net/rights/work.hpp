#pragma once
// The work that needs the network's rights, done in the process that holds them: the program's
// own at a start that keeps them (root's), the helper's at a start for a user.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_runner.hpp"
#include "platform/sim/net/rights/protocol.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim::rights {

// Packets from the tunnel's address leave through the tunnel, as on Windows, where what leaves
// from an address goes out by the interface that owns it: with the default route through a real
// device comes a policy rule of ours (fixed priority) that sends what comes from the device's
// address to a table of ours whose default route is the device. The table's route goes with the
// device; the rule goes when the adapter does. Everything is per network namespace: the calling
// thread's.
inline constexpr int kSourceRulePriority = 20558;
inline constexpr int kSourceTable = 20558;
// The routing protocol number that marks the host routes the route tool's stand-in makes on a
// real device, so that its deletions take only those, also once the run that added them has gone.
inline constexpr int kRouteProtocol = 158;

// An IPv4 address in host order, and its dotted text.
using Ipv4 = uint32_t;
std::string ipv4_text(Ipv4 a);
inline Ipv4 host_order(uint32_t network_order) { return __builtin_bswap32(network_order); }
inline uint32_t network_order(Ipv4 a) { return __builtin_bswap32(a); }
bool within(Ipv4 addr, Ipv4 net, int prefix);

// What a change of the network came to.
struct NetChange {
  enum class Kind { Done, Exists, Missing, Failed, Refused };
  Kind kind = Kind::Done;
  std::string text;  // Failed: the tool's error output, trimmed, or why it did not run; Refused: why
  bool done() const { return kind == Kind::Done; }
  static NetChange failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static NetChange refused(std::string text) { return {Kind::Refused, std::move(text)}; }
};

// One route of the main table as the network tool lists it.
struct MainRoute {
  Ipv4 dest = 0;
  int prefix = 0;
  std::optional<Ipv4> gateway;
  std::string dev;
  uint32_t metric = 0;
  bool unicast = true;   // not a blackhole, unreachable or another kind
  bool multipath = false;
  int protocol = 0;
};

// The network tool, run with these words and no others.
using IpTool = std::function<util::Result<ProcessOutput>(const std::vector<std::string>&)>;

// The changes the stand-ins make to the network, each written out here in the tool's fixed forms
// from the values given: the one place where words for the tool are made. A root start runs them
// as they come; the helper of a start for a user checks each first.
class NetworkForms {
 public:
  explicit NetworkForms(IpTool ip) : ip_(std::move(ip)) {}

  // The device's one address: the others go, and the device is up.
  NetChange set_address(const std::string& dev, Ipv4 address, int prefix);
  NetChange set_mtu(const std::string& dev, int mtu);
  // Exists where the kernel has that route already.
  NetChange add_device_route(const std::string& dev, Ipv4 dest, int prefix, uint32_t metric);
  // Rules at our priority for our table go first: they are stale once a device of ours has just
  // been made here, since another live run in this namespace would hold that device.
  NetChange add_source_routing(const std::string& dev, Ipv4 address);
  NetChange remove_source_routing(Ipv4 address);
  // The rules at our priority for our table whose address no interface here holds: a killed
  // run's. A live run's device still holds its address, so its rule stays.
  void sweep_source_rules();
  // Marked as ours. Exists where a route to that prefix through that gateway is there already,
  // whatever its metric, as the route tool keeps one route per destination, mask and gateway.
  NetChange add_host_route(Ipv4 dest, int prefix, Ipv4 gateway, const std::optional<std::string>& dev,
                           uint32_t metric);
  // Only a route marked as ours. Missing where there is none.
  NetChange delete_host_route(Ipv4 dest, int prefix, std::optional<Ipv4> gateway);
  NetChange delete_device(const std::string& dev);

  // What the tool lists: the main table's IPv4 routes, and the local table's local addresses.
  util::Result<std::vector<MainRoute>> main_routes();
  util::Result<std::vector<MainRoute>> local_routes();
  // The addresses of the rules at our priority that look up our table.
  util::Result<std::vector<Ipv4>> source_rules();

 private:
  NetChange change(const std::vector<std::string>& words);
  util::Result<std::vector<MainRoute>> routes(const std::string& table);
  IpTool ip_;
};

// The helper's log lines go under this name.
inline constexpr std::string_view kHelperLog = "pelnira_app_lib::platform::sim::rights::helper";

// Warnings of one kind at a bounded rate: a burst of them, then a few a second. The number left
// out is said with the next one written, and by flush(). Thread-safe.
class BoundedLog {
 public:
  // `what` names the lines in the count of those left out ("refusals").
  BoundedLog(std::string_view target, std::string_view what, int burst, int per_second)
      : target_(target), what_(what), burst_(burst), per_second_(per_second), tokens_(burst) {}
  void warn(const std::string& line);
  void flush();

 private:
  std::string target_, what_;
  int burst_, per_second_;
  std::mutex m_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  uint64_t left_out_ = 0;
};

// Runs the program `file` with `words` after its name, as the helper runs the network tool: the
// standard streams alone (input from /dev/null), an environment of its own, and NET_ADMIN alone,
// ambient so that the exec keeps it, where this process holds it. The exit and both outputs.
util::Result<ProcessOutput> run_fixed_tool(const std::string& file, const std::vector<std::string>& words);
// That environment, whole.
inline constexpr const char* kFixedToolEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

// IPv4 addresses of this namespace's interfaces, with the interface and its prefix length.
struct InterfaceAddress {
  std::string ifname;
  Ipv4 addr = 0;
  int prefix = 32;
};
std::vector<InterfaceAddress> interface_addresses();

// Makes the TUN device `name` (no packet information, the offload header, checksum and TCP
// segmentation offloads where the kernel takes them), brings it up and sizes its queue; `ip`
// runs the network tool for what only it sets. With `override_mode`, the device node is opened
// with DAC_OVERRIDE effective for that open alone, where it is permitted. With `exclusive`, a
// device of that name that is there already is not attached to (EBUSY). The descriptor, or the
// system's refusal in words. The descriptor is non-blocking.
util::Result<int> make_tun(const std::string& name, bool override_mode, bool exclusive, const IpTool& ip);

// A socket of that kind (close-on-exec, blocking), or the negated errno.
int open_icmp(IcmpKind kind);

// The thread's nice level to the most favourable one the system allows it; the refusal.
util::Status raise_priority(pid_t tid);
// Back to the normal level.
void lower_priority(pid_t tid);

// The identifier's file below `sys_root`, and its value (one line, its newline dropped); none
// where it is missing, empty or unreadable.
std::filesystem::path root_only_id_file(const std::filesystem::path& sys_root, RootOnlyId which);
std::optional<std::string> read_root_only_id(const std::filesystem::path& sys_root, RootOnlyId which);
// The same as root reads it for a start for a user, which names `sys_root` itself: from the real
// /sys, or from a stand-in whose every folder from / down and the file itself are root's and
// writable by root alone, reached with no link followed; a regular file of one line at most.
std::optional<std::string> read_root_only_id_for_user(const std::filesystem::path& sys_root, RootOnlyId which);

}  // namespace pelnira::platform::sim::rights
