/*
 * Checks a pasted Faceit "connect IP:PORT" line and measures routes to the target it names.
 * Parsing strips the keyword, rejects IPv6 and non-server address classes, and answers a
 * normalized dotted IPv4 with an optional port. The direct ping averages samples locally and
 * reports unreachable as data, not as an error. The fan-out probe posts the target to the
 * service's "/pings" with the session token and decodes the per-server results. Records accept
 * object or array forms, and array forms must hold all members.
 */
#include "commands/match_probe.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/page/ipc.hpp"
#include "services/api_client.hpp"
#include "services/auth_session.hpp"
#include "util/unicode.hpp"

namespace pelnira::commands::match_probe {
namespace {
namespace log = framework::log;
namespace ipc = framework::ipc;
namespace api_client = services::api_client;
using util::json;
using util::ordered_json;

// ---- the connect line ----

// One to three ASCII digits, no leading zero but a lone "0", at most 255.
std::optional<uint8_t> read_octet(std::string_view s) {
  // For example, "007" fails on the leading zero, "256" on the range and "1a" on the digit check.
  // v stays at most 999, so it cannot overflow.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<std::array<uint8_t, 4>> read_dotted_ipv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    // The last octet takes the rest of the string. For "1.2.3" the third pass finds no dot while
    // not last and fails; for "1.2.3.4.5" the fourth finds one and fails.
    const size_t dot = s.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return std::nullopt;  // exactly three dots
    auto octet = read_octet(s.substr(0, dot));
    if (!octet) return std::nullopt;
    out[i] = *octet;
    if (!last) s.remove_prefix(dot + 1);
  }
  return out;
}

// An optional "+", then one or more ASCII digits (leading zeros allowed), at most 65535.
std::optional<uint16_t> read_port(std::string_view s) {
  // "+0080" reads as 80, while "" and a lone "+" fail. The check after each digit stops before v
  // can overflow. Zero passes here; the caller rejects it.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Why an address cannot be a game server, or nothing when it may be one.
std::optional<std::string_view> address_class_error(const std::array<uint8_t, 4>& a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return "0.0.0.0 is not a game server address.";
  if (a[0] == 127) return "127.x.x.x addresses are local \u2014 that's not your match server.";
  if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168))
    return "Private network addresses (10.x, 172.16\u201331.x, 192.168.x) can't be Faceit servers.";
  if (a[0] == 169 && a[1] == 254) return "169.254.x.x addresses are link-local \u2014 not your match server.";
  if (a[0] >= 224 && a[0] <= 239) return "Multicast addresses aren't valid game servers.";
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255)
    return "255.255.255.255 is the broadcast address, not a server.";
  return std::nullopt;
}

ipc::Outcome parse_connect_string_command(ipc::Args& a) {
  const std::string input = a.text("input");
  auto r = parse_connect_string(input);
  if (!r) return r.take_error();
  return ipc::Answer(to_json(*r));
}

// ---- the direct route ----

ordered_json number_or_null(double d) { return std::isfinite(d) ? ordered_json(d) : ordered_json(nullptr); }

framework::Task<ipc::Outcome> ping_target_direct_command(ipc::Args& a) {
  std::string target = a.text("target");
  auto measuring = ping_target_direct(std::move(target));
  // Always a success answer; an unreachable target arrives as "kind":"unreachable" inside it.
  co_return ipc::Answer(co_await std::move(measuring));
}

// ---- the service's records ----

// Array forms must hold every member, the optional ones too.
void require_length(const json& v, size_t members, const char* record, util::RecordReader& r) {
  // Object forms are not checked here, since their missing fields are already caught by the
  // reader.
  if (v.is_array() && v.size() != members)
    r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, members));
}

util::Result<ServerPingData> decode_data(const json& v) {
  util::RecordReader r(v, "ServerPingData", true);
  require_length(v, 9, "ServerPingData", r);
  ServerPingData d;
  d.ip = r.str("ip");
  d.sent = r.u32("sent");
  d.received = r.u32("received");
  d.loss_pct = r.f64("lossPct");
  d.min_ms = r.f64("minMs");
  d.avg_ms = r.f64("avgMs");
  d.max_ms = r.f64("maxMs");
  d.stddev_ms = r.f64("stddevMs");
  d.duration_ms = r.f64("durationMs");
  if (auto st = r.finish(); !st) return st.take_error();
  return d;
}

util::Result<ServerPingResult> decode_result(const json& v) {
  util::RecordReader r(v, "ServerPingResult", true);
  require_length(v, 9, "ServerPingResult", r);
  ServerPingResult out;
  out.server_id = r.str("serverId");
  out.slug = r.str("slug");
  out.region = r.str("region");
  out.city = r.str("city");
  out.country = r.str("country");
  out.endpoint = r.str("endpoint");
  out.ok = r.boolean("ok");
  // data is optional. A nested decode failure is recorded on r with the field name added, so
  // finish() reports it.
  if (const json* d = r.object("data", true)) {
    auto data = decode_data(*d);
    if (data) out.data = std::move(*data);
    else r.fail(data.error() + " for field `data`");
  }
  out.error = r.opt_str("error");
  if (auto st = r.finish(); !st) return st.take_error();
  return out;
}

ordered_json to_json(const ServerPingData& d) {
  ordered_json o;
  o["ip"] = d.ip;
  o["sent"] = d.sent;
  o["received"] = d.received;
  o["lossPct"] = d.loss_pct;
  o["minMs"] = d.min_ms;
  o["avgMs"] = d.avg_ms;
  o["maxMs"] = d.max_ms;
  o["stddevMs"] = d.stddev_ms;
  o["durationMs"] = d.duration_ms;
  return o;
}

ordered_json to_json(const ServerPingResult& s) {
  ordered_json o;
  o["serverId"] = s.server_id;
  o["slug"] = s.slug;
  o["region"] = s.region;
  o["city"] = s.city;
  o["country"] = s.country;
  o["endpoint"] = s.endpoint;
  o["ok"] = s.ok;
  // Absent data and error are left out of the object rather than sent as null.
  if (s.data) o["data"] = to_json(*s.data);
  if (s.error) o["error"] = *s.error;
  return o;
}

framework::Task<ipc::Outcome> probe_servers_for_target_command(ipc::Args& a) {
  std::string target = a.text("target");
  (void)a.text("token");  // required of the caller; the token always comes from the session
  framework::App& app = a.app();
  auto r = co_await probe_servers_for_target(app, std::move(target));
  if (!r) co_return r.take_error();
  co_return ipc::Answer(to_json(*r));
}

}  // namespace

// ---- the connect line ----

ordered_json to_json(const ConnectTarget& t) {
  ordered_json o;
  o["ip"] = t.ip;
  // A port missing from the pasted line is sent as null.
  o["port"] = t.port ? ordered_json(*t.port) : ordered_json(nullptr);
  return o;
}

util::Result<ConnectTarget> parse_connect_string(std::string_view input) {
  const std::string trimmed = util::trim(input);
  if (trimmed.empty()) return util::err("Paste the `connect IP:PORT` line from your Faceit match.");

  // The keyword is the first word only when it is exactly "connect" (ASCII case ignored); what
  // follows it is the address, whole: later words stay in it and fail the address reading.
  std::string address = trimmed;
  const auto [first, rest] = util::split_at_white_space(trimmed);
  if (util::iequals_ascii(first, "connect")) {
    address = rest ? util::trim(*rest) : std::string();
    if (address.empty()) return util::err("Missing server address after `connect`.");
  }

  // A bracket or two colons means an IPv6 form, caught before the port split would misread it.
  if (address.starts_with('[') || std::count(address.begin(), address.end(), ':') >= 2)
    return util::err("Pelnira currently supports IPv4 servers only.");

  std::string ip_text = address;
  std::optional<uint16_t> port;
  if (const size_t colon = address.find(':'); colon != std::string::npos) {
    // The port is read before the address, so "abc:00" is about the port.
    const std::string port_text = util::trim(std::string_view(address).substr(colon + 1));
    if (port_text.empty()) return util::err("Port is missing after `:`.");
    port = read_port(port_text);
    // The same message covers non-digits and values above 65535.
    if (!port) return util::err(fmt::format("Port `{}` is not a number between 1 and 65535.", port_text));
    if (*port == 0) return util::err("Port 0 is not valid.");
    ip_text = util::trim(std::string_view(address).substr(0, colon));
    if (ip_text.empty()) return util::err("IP address is missing.");
  }

  const auto octets = read_dotted_ipv4(ip_text);
  if (!octets) {
    return util::err(fmt::format(
        "`{}` is not a valid IPv4 address. Paste the IP from your Faceit match (e.g. 51.124.1.2:27015).", ip_text));
  }
  if (auto why = address_class_error(*octets)) return util::err(std::string(*why));
  // The IP is rebuilt from the octets; leading zeros are already rejected, so it matches the
  // digits given, minus any surrounding spaces.
  return ConnectTarget{fmt::format("{}.{}.{}.{}", (*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]), port};
}

// ---- the direct route ----

ordered_json direct_ping_result(const util::Result<ping::AveragedPing>& measured) {
  ordered_json o;
  if (!measured) {
    o["kind"] = "unreachable";
    o["reason"] = measured.error();
    return o;
  }
  ordered_json samples = ordered_json::array();
  for (double s : measured->samples_ms) samples.push_back(number_or_null(s));
  o["kind"] = "ok";
  o["avg_ms"] = number_or_null(measured->avg_ms);
  o["samples_ms"] = std::move(samples);
  o["lost"] = measured->lost;
  return o;
}

framework::Task<ordered_json> ping_target_direct(std::string target) {
  log::info(kLogTarget, "[match_probe] ping_target_direct target={}", log::outside(target));
  auto measuring = ping::ping_averaged(std::move(target));
  co_return direct_ping_result(co_await std::move(measuring));
}

// ---- the service's fan-out probe ----

ordered_json pings_request(const std::string& target) {
  // Asks the service for 4 pings to the target with a 1000 ms timeout value.
  ordered_json o;
  o["target"] = target;
  o["count"] = uint32_t{4};
  o["timeoutMs"] = uint32_t{1000};
  return o;
}

util::Result<FanoutPingsResult> decode_fanout(const json& v) {
  util::RecordReader r(v, "FanoutPingsResult", true);
  require_length(v, 2, "FanoutPingsResult", r);
  FanoutPingsResult out;
  out.target = r.str("target");
  // A decode failure of any list entry fails the whole result, with the field named.
  if (const json* list = r.array("results")) {
    auto results = util::read_list<ServerPingResult>(*list, decode_result);
    if (results) out.results = std::move(*results);
    else r.fail(results.error() + " for field `results`");
  }
  if (auto st = r.finish(); !st) return st.take_error();
  return out;
}

ordered_json to_json(const FanoutPingsResult& r) {
  ordered_json results = ordered_json::array();
  for (const auto& s : r.results) results.push_back(to_json(s));
  ordered_json o;
  o["target"] = r.target;
  o["results"] = std::move(results);
  return o;
}

// Fails with the session's error when no bearer token is available; otherwise the service's answer
// is decoded by decode_fanout.
framework::Task<util::Result<FanoutPingsResult>> probe_servers_for_target(framework::App& app, std::string target) {
  log::info(kLogTarget, "[match_probe] probe_servers_for_target target={}", log::outside(target));
  auto token = co_await services::auth_session::bearer_token(app);
  if (!token) co_return token.take_error();
  ordered_json body = pings_request(target);
  co_return co_await api_client::post_authed<FanoutPingsResult>(app.runtime(), "/pings", std::move(*token),
                                                                std::move(body), decode_fanout);
}

void register_match_probe_commands(ipc::Dispatcher& d) {
  // The IPC name carries a "_cmd" suffix, unlike the other two, and callers must use it as
  // registered.
  d.add_inline("parse_connect_string_cmd", parse_connect_string_command);
  d.add_task("ping_target_direct", ping_target_direct_command);
  d.add_task("probe_servers_for_target", probe_servers_for_target_command);
}

}  // namespace pelnira::commands::match_probe
