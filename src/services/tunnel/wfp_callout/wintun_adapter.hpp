#pragma once
// The tunnel's virtual network interface: the Wintun adapter "Pelnira Tunnel" with the tunnel's
// address, MTU, a low-priority default route and a host route that keeps the relay's endpoint
// on the physical network, and two packet threads: "wintun-read" (system -> outbound channel)
// and "wintun-write" (inbound channel -> system). The host route is removed again when the
// adapter stops or its start fails, but only when this start's own "route add" created it: a
// route that was there before belongs to someone else. It is written down before it is added, so
// that the next start removes it when this run could not.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process_runner.hpp"
#include "platform/wintun.hpp"
#include "services/tunnel/wfp_callout/route_journal.hpp"
#include "services/tunnel/wfp_callout/wireguard.hpp"
#include "util/result.hpp"

namespace pelnira::services::tunnel::wfp_callout {

using Ipv4Octets = std::array<uint8_t, 4>;

class WintunAdapter {
 public:
  struct Options {
    platform::wintun::Loader loader = platform::wintun::default_loader();
    std::shared_ptr<platform::ProcessRunner> runner = platform::process_runner();
    // The pause that lets the system settle the new adapter before it is configured.
    std::chrono::milliseconds settle_pause{1000};
    ThreadSpawner spawn = spawn_os_thread;
    // Where the host route is written down before it is added; none: nowhere.
    std::shared_ptr<RouteJournal> journal;
  };

  static util::Result<std::unique_ptr<WintunAdapter>> start(const std::string& wintun_dll_path, Ipv4Octets tunnel_ip,
                                                            uint8_t prefix_len, Ipv4Octets endpoint_ip,
                                                            PacketSender outbound, PacketReceiver inbound,
                                                            std::shared_ptr<TunnelCounters> counters,
                                                            RunningFlag running, Options options);
  static util::Result<std::unique_ptr<WintunAdapter>> start(const std::string& wintun_dll_path, Ipv4Octets tunnel_ip,
                                                            uint8_t prefix_len, Ipv4Octets endpoint_ip,
                                                            PacketSender outbound, PacketReceiver inbound,
                                                            std::shared_ptr<TunnelCounters> counters,
                                                            RunningFlag running) {
    return start(wintun_dll_path, tunnel_ip, prefix_len, endpoint_ip, std::move(outbound), std::move(inbound),
                 std::move(counters), std::move(running), Options{});
  }
  ~WintunAdapter();
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;

  // Clears the running flag, ends the session, joins both threads and removes the endpoint host
  // route this start created. Address, MTU and the default route stay.
  void stop();
  const std::string& alias() const { return alias_; }

 private:
  WintunAdapter() = default;
  // Deletes the endpoint host route when this start created it; once.
  void remove_own_route();

  struct HostRoute {
    std::string destination, gateway;
  };
  std::shared_ptr<platform::ProcessRunner> runner_;
  std::shared_ptr<RouteJournal> journal_;
  std::optional<HostRoute> own_route_;
  std::shared_ptr<platform::wintun::Library> library_;
  std::shared_ptr<platform::wintun::Adapter> adapter_;
  std::shared_ptr<platform::wintun::Session> session_;
  RunningFlag running_;
  std::string alias_;
  std::optional<std::thread> read_, write_;
};

namespace wintun_adapter {

inline constexpr std::string_view kAdapterName = "Pelnira Tunnel";
inline constexpr std::string_view kTunnelType = "Pelnira";
inline constexpr uint32_t kRingCapacity = 0x400000;
inline constexpr uint32_t kMtu = 1380;
inline constexpr size_t kMaxPacket = 65535;
// Where the relays' tunnel addresses lie: a gateway in it is a tunnel's, never the way out.
inline constexpr std::string_view kTunnelAddressPrefix = "10.99.";

// "PELNIRA", 0x00, "TUNNEL01" laid out as the GUID's bytes in memory.
platform::wintun::Guid requested_guid();
// "a.b.c.d"
std::string dotted(Ipv4Octets a);
// 0 -> 0.0.0.0, 1..31 leading one bits, 32 and above 255.255.255.255.
std::string mask_from_prefix(uint8_t prefix_len);
bool output_says_already_exists(std::string_view text);
// The gateway from "route print 0.0.0.0 | findstr 0.0.0.0": the first dotted address (from the
// third token on, in lines starting "0.0.0.0 0.0.0.0") that is not 0.0.0.0, not a tunnel address
// (kTunnelAddressPrefix) and not the tunnel's own address.
std::optional<std::string> parse_default_gateway(std::string_view route_output, std::string_view tunnel_ip);

std::string session_start_error(std::string_view error);
std::string spawn_read_error(std::string_view error);
std::string spawn_write_error(std::string_view error);

void read_loop(std::shared_ptr<platform::wintun::Session> session, PacketSender outbound, RunningFlag running,
               std::shared_ptr<TunnelCounters> counters);
void write_loop(std::shared_ptr<platform::wintun::Session> session, PacketReceiver inbound, RunningFlag running,
                std::shared_ptr<TunnelCounters> counters);
void read_thread_main(std::shared_ptr<platform::wintun::Session> session, PacketSender outbound, RunningFlag running,
                      std::shared_ptr<TunnelCounters> counters);
void write_thread_main(std::shared_ptr<platform::wintun::Session> session, PacketReceiver inbound,
                       RunningFlag running, std::shared_ptr<TunnelCounters> counters);

}  // namespace wintun_adapter
}  // namespace pelnira::services::tunnel::wfp_callout
