#pragma once
// The outside callout driver's stand-in on Linux. Where the driver on Windows answers the
// redirect callouts of the filtering platform, this one keeps cgroup BPF socket-address programs
// (bpf/callout_redirect.bpf.c) attached at the cgroup v2 root while it is loaded, and keeps their
// map in step with the filtering stand-in's committed filters: for each filter that hands one of
// the four redirect layers to the driver's callout, the files whose application id the filter
// names, owned by the player, become targets keyed by the file's identity and the player's user
// id, redirected to the provider context's IPv4 address.
//
// It lives in this process as the filters do. The programs are links held by the process that
// has the network's rights (this one, or the rights helper of a start for a user, which ends with
// the program), never pinned, so a killed program leaves nothing attached, and a closed filtering
// session (the filters go with it) stops the redirect before the close returns.
//
// The parts that decide (reading the redirect record, the filters' redirects, the files that
// match an application id, keeping the map in step, the refusals) are separate from the loader
// so that tests run them without attaching anything.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/sim/net/bpf/callout_redirect.h"
#include "platform/sim/net/wfp_sim.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "util/result.hpp"

namespace pelnira::platform::sim {

// The driver's image file; a service pointing at a file of this name loads this stand-in.
inline constexpr std::string_view kCalloutDriverFile = "ProtonVPN.CalloutDriver.sys";

namespace callout {

// The callout keys the driver answers to.
wfp::Guid connect_v4_key();
wfp::Guid connect_v6_key();
wfp::Guid bind_v4_key();
wfp::Guid bind_v6_key();

using Ipv4 = std::array<uint8_t, 4>;  // network order

// The redirect address in a provider context's record: 20 bytes, the family 2 as a 32-bit
// little-endian number, then the address. None for any other record.
std::optional<Ipv4> redirect_address(const std::vector<uint8_t>& record);

// What the filters of one application id ask for.
struct Redirect {
  std::string app_id;  // text form
  Ipv4 ip{};
  uint32_t layers = 0;  // PELNIRA_LAYER_*
  bool operator==(const Redirect&) const = default;
};

// The redirects of the committed filters, by application id in id order: a filter counts when its
// action is one of the driver's callouts at that callout's own layer and its provider context
// holds a redirect record. Where filters of one id name different addresses, the newest filter's
// address wins.
std::vector<Redirect> redirects_from(const std::vector<SimWfp::CalloutFilter>& filters);

// A file as the kernel knows it: its super block's device (major << 20 | minor) and its inode.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The regular files whose application id is `app_id` and that are the user's
// (platform::file_is_users): the id holds the canonical path in lower case, so every spelling of
// its folders and name that lowers to it is tried, whatever bytes those names hold (a backslash
// too). At most a bound of spellings is followed at each depth, the user's and root's folders
// first, so another user's folders never take the place of the player's file.
std::vector<std::filesystem::path> files_with_app_id(const std::string& app_id, uint32_t user);

using TargetKey = pelnira_redirect_key;
using TargetValue = pelnira_redirect_target;

// The programs' map of targets, as the table writes it.
class TargetMap {
 public:
  virtual ~TargetMap() = default;
  virtual util::Status put(const TargetKey& key, const TargetValue& value) = 0;
  virtual void erase(const TargetKey& key) = 0;
  // How many entries it holds now; the programs look at nothing while it is zero.
  virtual void set_count(uint32_t count) = 0;
};

// Keeps a TargetMap in step with the redirects: entries no longer asked for go before the
// count says so, new and changed ones are written.
class RedirectTable {
 public:
  RedirectTable(TargetMap& map, uint32_t user) : map_(map), user_(user) {}
  void apply(const std::vector<Redirect>& redirects);
  size_t size() const { return held_.size(); }
  // Whether the file at `exe_path` is held for the user: else a text that says the game's
  // traffic would not go through the tunnel.
  util::Status holds(const std::filesystem::path& exe_path) const;

 private:
  struct KeyLess {
    bool operator()(const TargetKey& a, const TargetKey& b) const {
      return std::tie(a.dev, a.ino, a.uid) < std::tie(b.dev, b.ino, b.uid);
    }
  };
  TargetMap& map_;
  uint32_t user_;
  std::map<TargetKey, TargetValue, KeyLess> held_;
};

// The refusals, with the sc error code they answer with.
KernelDriver::LoadFailure needs_root();
KernelDriver::LoadFailure no_cgroup_v2();
KernelDriver::LoadFailure no_bpf(std::string_view what, std::string_view why);

// Whether the effective capabilities (CapEff of /proc/self/status) let this process load and
// attach the programs: CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN, or CAP_SYS_ADMIN in their place.
bool capabilities_suffice(uint64_t cap_effective);
// The cgroup v2 root from /proc/self/mountinfo's text: the first cgroup2 mount of the hierarchy's
// root ("/sys/fs/cgroup/unified" on hybrid systems, "/sys/fs/cgroup" on unified ones).
std::optional<std::filesystem::path> cgroup2_root(std::string_view mountinfo);

}  // namespace callout

// The stand-in itself: loads and attaches the programs, and follows `wfp`'s committed filters
// for the processes of `user` while loaded.
class BpfCalloutDriver final : public KernelDriver {
 public:
  BpfCalloutDriver(SimWfp& wfp, uint32_t user);
  ~BpfCalloutDriver() override;
  BpfCalloutDriver(const BpfCalloutDriver&) = delete;
  BpfCalloutDriver& operator=(const BpfCalloutDriver&) = delete;

  std::optional<LoadFailure> load() override;
  void unload() override;
  bool loaded() const override;
  // {"cgroup": the attach point, "programs": the kernel's ids of the attached programs}
  util::json describe() const override;

 private:
  struct Loaded;
  SimWfp& wfp_;
  uint32_t user_;
  mutable std::mutex m_;
  std::shared_ptr<Loaded> loaded_;
};

}  // namespace pelnira::platform::sim
