#pragma once
// The tunnel engine behind TunnelManager: brings a WireGuard tunnel to the relay up in nine
// logged steps (driver service, game path, tunnel address, wintun.dll, channels, adapter,
// session with handshake, packet threads, WFP redirect filters), keeps its live parts as one
// ActiveTunnel and tears them down on disconnect. Every status change is made and emitted
// under the operation lock, so listeners see the changes in order.
//
// Ordering of concurrent calls: a connect claims the engine atomically (a second connect is
// refused with "Already connected" and emits nothing) and holds the operation lock until it has
// finished; a disconnect takes the same lock, so it waits for a connect in progress and then
// tears down what that connect built. Each tunnel has its own stop flag, so tearing down one
// tunnel never stops another's packet threads.
//
// What each step runs on Linux, where the Windows facilities are stand-ins (src/platform/sim/):
//   1 driver service  "sc.exe query|start" answered in-process (sc_query, sc_start in
//                     platform/sim/net/windows_tools.cpp); a start needs the registered image file
//                     (callout-driver/ProtonVPN.CalloutDriver.sys beside the program) and loads
//                     the driver's stand-in into this process (platform/sim/net/callout_driver.hpp):
//                     cgroup BPF programs that act on the committed redirect filters. Needs root
//                     (a start for a user has its rights helper load and hold them) and a cgroup
//                     v2 mount.
//   2 game path       the real /proc (ProcProcessList), then game detection over the stand-in
//                     registry; only the player's processes and files (platform::program_user).
//   3 tunnel address  parsing only.
//   4 wintun.dll      a file test only; the stand-in loader (wintun::default_loader in
//                     wintun_sim.cpp) accepts any file there, even an empty one.
//   5 channels        in-process.
//   6 adapter         TunWintun: a real TUN device "pelnira-tunnel" (root) in the calling
//                     thread's network namespace (a start for a user's rights helper makes it, and
//                     runs the `ip` below, in the namespace of the start). The netsh and route commands run in-process
//                     (SimProcessRunner::netsh_set_address, netsh_set_subinterface,
//                     netsh_add_route, route, cmd) and apply themselves with `ip addr`,
//                     `ip link`, `ip route`; "route print" reads the kernel's table.
//   7 session         a real UDP socket and our own WireGuard (src/wireguard/).
//   8 packet threads  real threads between the TUN device and the socket.
//   9 redirect        the in-process filtering stand-in (SimWfp): the filters are recorded in
//                     machine-state.json's "wfp" section, and the driver's stand-in binds the
//                     game's sockets to the tunnel's address from the moment they are committed;
//                     the adapter's policy rule sends what leaves from that address into the TUN.
//                     When the driver holds no file of the player's for the game, the step fails.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/async_mutex.hpp"
#include "platform/process_list.hpp"
#include "platform/wfp.hpp"
#include "services/tunnel/manager.hpp"
#include "services/tunnel/wfp_callout/filter_engine.hpp"
#include "services/tunnel/wfp_callout/wintun_adapter.hpp"
#include "services/tunnel/wfp_callout/wireguard.hpp"

namespace pelnira::services::tunnel::wfp_callout {

inline constexpr size_t kChannelCapacity = 256;
inline constexpr std::string_view kDefaultExe = "cs2.exe";

// The live parts of one connected tunnel, torn down in reverse: filters, adapter, session.
struct ActiveTunnel {
  RunningFlag running;  // this tunnel's own stop flag
  std::unique_ptr<WintunAdapter> adapter;
  std::unique_ptr<WireGuardSession> session;
  std::optional<FilterEngine> filters;

  // Filter engine closed, adapter stopped and released, session stopped and released.
  void teardown();
  // What a failed connect step built, released in reverse order of creation: filter engine,
  // then session, then adapter.
  void release_in_reverse();
};

struct TunnelAddress {
  Ipv4Octets ip{};
  uint8_t prefix_len = 24;
};

// "a.b.c.d[/prefix]": prefix 24 when absent or not an unsigned 8-bit number.
util::Result<TunnelAddress> parse_tunnel_address(const std::string& text);
std::string game_not_found_error(const std::string& exe_name);
// Resource folder's "callout-driver/wintun.dll", else "wintun.dll" beside the executable.
util::Result<std::string> resolve_wintun_dll(framework::App& app);
// The first running process of that name with a known path, else game detection's answer. Only
// `user`'s processes count, and only a file of that user's (platform::file_is_users).
util::Result<std::string> find_running_app_path(framework::App& app, platform::ProcessList& processes,
                                                const std::string& exe_name, uint32_t user);

class WfpCalloutEngine;

// The bodies of the engine's connect, disconnect and status.
framework::Task<util::Status> connect_sequence(WfpCalloutEngine& engine, framework::App& app, const WgConfig& config,
                                               std::vector<std::string> allowed_exes);
framework::Task<util::Status> disconnect_sequence(WfpCalloutEngine& engine, framework::App& app);
TunnelStatus read_status(const WfpCalloutEngine& engine);

class WfpCalloutEngine final : public TunnelEngine {
 public:
  // What the connect talks to; the defaults are this machine's.
  struct Options {
    std::function<util::Status()> ensure_driver = [] { return ensure_driver_service_running_default(); };
    WintunAdapter::Options adapter;
    WireGuardSession::Options session;
    platform::wfp::Api* wfp = nullptr;  // null: the platform's
    // null: the registered ProcessList, else the system's
    std::shared_ptr<platform::ProcessList> processes;
    // The player, whose processes and files alone are the game; none: platform::program_user().
    std::optional<uint32_t> user;
  };
  static util::Status ensure_driver_service_running_default();

  WfpCalloutEngine();
  explicit WfpCalloutEngine(Options options);
  ~WfpCalloutEngine() override;

  framework::Task<util::Status> connect(framework::App& app, const WgConfig& config,
                                        std::vector<std::string> allowed_exes) override;
  framework::Task<util::Status> disconnect(framework::App& app) override;
  framework::Task<TunnelStatus> status() override;
  std::optional<uint64_t> connected_since() const override;
  std::optional<quality::QualitySnapshot> quality() const override;
  void request_stop() override;

  // For tests: whether a tunnel is held.
  bool has_active_tunnel() const;

 private:
  friend framework::Task<util::Status> connect_sequence(WfpCalloutEngine&, framework::App&, const WgConfig&,
                                                        std::vector<std::string>);
  friend framework::Task<util::Status> disconnect_sequence(WfpCalloutEngine&, framework::App&);
  friend TunnelStatus read_status(const WfpCalloutEngine&);

  struct BroughtUp {
    ActiveTunnel tunnel;
    std::string exe_name;
  };
  util::Result<BroughtUp> bring_up(framework::App& app, const WgConfig& config,
                                   const std::vector<std::string>& allowed_exes);
  util::Status fail_connect(framework::App& app, util::Error error);
  // Callers hold the operation lock, which orders the changes and their events.
  void set_status(framework::App& app, TunnelStatus s, std::optional<uint64_t> since);
  std::optional<ActiveTunnel> take_active();
  void set_quality_none();

  Options options_;
  // Serialises connects and disconnects; a connect holds it from its claim to its end.
  framework::AsyncMutex op_mutex_;
  std::atomic<bool> claimed_{false};
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(false);

  // The status and, while connected, since when; changed together, read by anyone.
  struct StatusSlot {
    mutable std::mutex mutex;
    TunnelStatus status = TunnelStatus::Disconnected;
    std::optional<uint64_t> connected_since;
  };
  StatusSlot status_;
  std::shared_ptr<QualitySlot> quality_ = std::make_shared<QualitySlot>();

  // The active tunnel: only touched briefly, never across a wait.
  mutable std::mutex active_mutex_;
  std::optional<ActiveTunnel> active_;
};

}  // namespace pelnira::services::tunnel::wfp_callout
