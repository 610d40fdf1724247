#pragma once
// The path MTU probe of one launch: don't-fragment ICMP echoes to a fixed public address,
// shrinking down a ladder of sizes until one is answered, reported as the telemetry event
// "path_mtu" with the packet budget that would remain inside the tunnel.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "services/telemetry.hpp"

namespace pelnira::services::mtu_probe {

inline constexpr const char* kDefaultTarget = "1.1.1.1";
// A development setting: another IPv4 address to probe (the product never sets it).
inline constexpr const char* kTargetEnv = "PELNIRA_MTU_PROBE_TARGET";

struct Rung {
  uint16_t payload;   // ICMP data bytes
  uint16_t path_mtu;  // payload + 28 bytes of IPv4 and ICMP headers
};
inline constexpr std::array<Rung, 13> kLadder = {{{1472, 1500}, {1464, 1492}, {1452, 1480}, {1432, 1460}, {1424, 1452},
                                                  {1412, 1440}, {1392, 1420}, {1372, 1400}, {1352, 1380}, {1312, 1340},
                                                  {1252, 1280}, {1212, 1240}, {1172, 1200}}};

// The ICMP handle: one don't-fragment echo at a time.
class EchoSender {
 public:
  virtual ~EchoSender() = default;
  // Whether an echo with `payload` zero bytes of data was answered.
  virtual bool send_df_echo(uint16_t payload) = 0;
};

// Echoes with don't-fragment set, TTL 128 and type of service 0, towards `target`, through the
// echo port; none when it cannot be opened. An echo waits at most `timeout` for its reply; a
// router's error about it (fragmentation needed, for one) or a send the kernel refuses at once
// because the cached path MTU is smaller ends it unanswered.
std::unique_ptr<EchoSender> open_df_echo(const std::string& target, std::chrono::milliseconds timeout);

// One pass down the ladder, two echoes per rung at most; `probes` counts rungs tried.
std::optional<uint16_t> probe_ladder(EchoSender& echo, uint32_t& probes);

// The path MTU minus the tunnel's 60 bytes, 0 below that.
uint16_t tunnel_budget(uint16_t path_mtu);

// The probe's surroundings; tests shorten the waits.
struct ProbeEnv {
  std::function<std::unique_ptr<EchoSender>(const std::string& target)> open;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds pause{30'000};
  // The program is ending: no further echo, and nothing is recorded.
  std::function<bool()> stopped = [] { return false; };
};
ProbeEnv default_env();
// The same, its waits cut short when the app's runtime shuts down.
ProbeEnv app_env(framework::App& app);

// The probe itself: ladder, pause and second ladder when nothing answered, log line, telemetry.
void probe(telemetry::TelemetryState& telemetry, const std::string& target, const ProbeEnv& env);

// The address probed: the development setting when given, else 1.1.1.1.
std::string probe_target();

// Once per process: the probe towards `probe_target()`, recorded in the app's TelemetryState.
// Blocks for as long as the probe runs; called on the blocking pool.
void run_once(framework::App& app);
// The same with its surroundings given.
void run_once(telemetry::TelemetryState& telemetry, const ProbeEnv& env);

}  // namespace pelnira::services::mtu_probe
