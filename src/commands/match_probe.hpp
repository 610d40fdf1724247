#pragma once
// The match test: the pasted connect line read into an address, and the relays' side of the
// comparison measured by the service ("/pings"). The page pairs the relays' figures with its own
// pings and ranks them; nothing here ranks, filters or stores anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ping.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework::ipc {
class Dispatcher;
}

namespace pelnira::commands::match_probe {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::match_probe";

// ---- the connect line ----

struct ConnectTarget {
  std::string ip;  // dotted decimal, no leading zeros
  std::optional<uint16_t> port;
  bool operator==(const ConnectTarget&) const = default;
};

// {"ip": text, "port": number or null}
util::ordered_json to_json(const ConnectTarget& t);

// "connect IP:PORT" as the match service prints it, or the address alone. A failure is one text
// written for the player, shown as it is.
util::Result<ConnectTarget> parse_connect_string(std::string_view input);

// ---- the direct route ----

// The averaged ping as the page reads it: {"kind": "ok", "avg_ms", "samples_ms", "lost"}, or
// {"kind": "unreachable", "reason"} with the ping's failure text. A float that is not finite is
// written as null.
util::ordered_json direct_ping_result(const util::Result<ping::AveragedPing>& measured);

// Five echoes to `target` from this machine; every failure is reported inside the answer.
framework::Task<util::ordered_json> ping_target_direct(std::string target);

// ---- the service's fan-out probe ----

// The body of the POST: {"target", "count": 4, "timeoutMs": 1000}.
util::ordered_json pings_request(const std::string& target);

struct ServerPingData {
  std::string ip;
  uint32_t sent = 0;
  uint32_t received = 0;
  double loss_pct = 0;
  double min_ms = 0;
  double avg_ms = 0;
  double max_ms = 0;
  double stddev_ms = 0;
  double duration_ms = 0;
};

struct ServerPingResult {
  std::string server_id;
  std::string slug;
  std::string region;
  std::string city;
  std::string country;
  std::string endpoint;
  bool ok = false;
  std::optional<ServerPingData> data;
  std::optional<std::string> error;
};

struct FanoutPingsResult {
  std::string target;
  std::vector<ServerPingResult> results;
};

// Strict: exact member names, every required member present once with its JSON type, unsigned
// members whole numbers only; a record may also be an array of all its members in order.
util::Result<FanoutPingsResult> decode_fanout(const util::json& v);
// Members in declared order; `data` and `error` are left out when there are none.
util::ordered_json to_json(const FanoutPingsResult& r);

// The relays' measurements of `target`, with the session's access token. Fails with the
// session's text (no request sent) or the API client's text.
framework::Task<util::Result<FanoutPingsResult>> probe_servers_for_target(framework::App& app, std::string target);

// parse_connect_string_cmd, ping_target_direct, probe_servers_for_target.
void register_match_probe_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::match_probe
