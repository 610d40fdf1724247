#include "dev-service/model.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "framework/store.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace pelnira::dev_service {

namespace {

// Wall-clock milliseconds, the unit of every access-token expiry. Because it is wall-clock time,
// expiries written to the state file still mean the same thing after a restart.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Relay keys of the demo: fixed so a scenario written against them keeps working.
constexpr const char* kDemoScenario = R"({
  "user": {"id": "user_demo", "email": "demo@pelnira.test", "name": "Demo Player", "image": null,
           "createdAt": "2026-01-05T12:00:00Z"},
  "accessTokenLifetimeSeconds": 3600,
  "accessTokens": ["dev-access-token"],
  "servers": [
    {"id": "srv-ist-1", "slug": "ist-1", "region": "eu-southeast", "city": "Istanbul", "country": "TR",
     "endpoint": "127.0.0.1:51820", "publicKey": "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="},
    {"id": "srv-fra-1", "slug": "fra-1", "region": "eu-central", "city": "Frankfurt", "country": "DE",
     "endpoint": "127.0.0.1:51821", "publicKey": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
    {"id": "srv-sof-1", "slug": "sof-1", "region": "eu-southeast", "city": "Sofia", "country": "BG",
     "endpoint": "127.0.0.1:51822", "publicKey": "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0="}
  ],
  "apps": [
    {"id": "cs2", "name": "Counter-Strike 2", "status": "active", "exeName": "cs2.exe",
     "sources": [{"type": "steam", "appId": 730, "exeSubpath": "game/bin/win64/cs2.exe"}]},
    {"id": "valorant", "name": "VALORANT", "status": "coming-soon", "sources": []}
  ]
})";

// The device code tells these apart: 401 means a missing or expired access token, and 400
// invalid_grant means an unknown or already used code or refresh token.
Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
Reply invalid_grant() { return Reply::json(400, {{"error", "invalid_grant"}}); }
Reply bad_request(std::string what) { return Reply::json(400, {{"error", "bad_request"}, {"message", what}}); }

// The title fills both the page title and its heading.
std::string html_page(std::string_view title, std::string_view text) {
  return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
                     "<body><h1>{}</h1><p>{}</p></body></html>",
                     title, title, text);
}

// Percent-encodes every byte except letters, digits and "-_.~", one byte at a time. For example,
// "a b/" becomes "a%20b%2F", and a two-byte UTF-8 character becomes two escapes.
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The device's address in the tunnel to the `n`th server (from 1): the scenario's, or one of a
// range of that server's own.
std::string assigned_ip(const util::json& server, int n) {
  return server.value("assignedIp", fmt::format("10.77.{}.2", n));
}

}  // namespace

Scenario Scenario::demo() { return Scenario{util::json::parse(kDemoScenario)}; }

// The merge is shallow. A file with "servers" replaces the demo's whole server list; it does not
// merge server by server. The read is capped at kDataFileBytes.
util::Result<Scenario> Scenario::from_file(const std::filesystem::path& file) {
  auto text = framework::read_file(file, framework::kDataFileBytes);
  if (!text.ok()) return text.take_error();
  auto parsed = util::parse_strict(*text);
  if (!parsed.ok()) return util::err(fmt::format("scenario {}: {}", file.string(), parsed.error()));
  if (!parsed->is_object()) return util::err(fmt::format("scenario {}: not a JSON object", file.string()));
  Scenario s = demo();
  for (auto& [k, v] : parsed->items()) s.data[k] = v;
  return s;
}

void Scenario::add_local_relay(const std::string& endpoint, const std::string& public_key, const std::string& interface) {
  util::json relay = {{"id", "srv-local-1"},     {"slug", "local-1"},           {"region", "local"},
                      {"city", "Local relay"},   {"country", "this computer"}, {"endpoint", endpoint},
                      {"publicKey", public_key}, {"assignedIp", kLocalRelayClientAddress}};
  // Without an interface, the relay has no `relayInterface`, so `relays_on_host` leaves it out and
  // no key is admitted on it.
  if (!interface.empty()) relay["relayInterface"] = interface;
  auto& servers = data["servers"];
  servers.insert(servers.begin(), relay);
}

std::vector<RelayOnHost> Scenario::relays_on_host() const {
  std::vector<RelayOnHost> out;
  int n = 0;
  // `n` counts every entry, even one that is not an object, just as `peers` does. The address
  // returned here is therefore the one `/tunnel/servers` gives the device for the same server.
  for (const auto& s : data.value("servers", util::json::array())) {
    ++n;
    if (s.is_object() && s.contains("relayInterface") && s["relayInterface"].is_string())
      out.push_back({s["relayInterface"].get<std::string>(), assigned_ip(s, n)});
  }
  return out;
}

Model::Model(Scenario scenario) : data_(std::move(scenario.data)) {
  // libsodium must be initialised before `randombytes_buf` is used for tokens. Without it no token
  // could be issued, so the program stops.
  if (sodium_init() < 0) std::abort();
  lifetime_s_ = data_.value("accessTokenLifetimeSeconds", int64_t{3600});
  // Tokens a scenario hands out up front (for curl and scripts): they never expire.
  for (const auto& t : data_.value("accessTokens", util::json::array())) {
    // The largest int64 marks a scenario token. `state_locked` leaves tokens with this value out
    // of the file, and the scenario supplies them again on each start.
    if (t.is_string()) access_tokens_[t.get<std::string>()] = std::numeric_limits<int64_t>::max();
  }
  // Scenario refresh tokens are single-use like the rest: `refresh` erases each one it accepts.
  for (const auto& t : data_.value("refreshTokens", util::json::array())) {
    if (t.is_string()) refresh_tokens_.insert(t.get<std::string>());
  }
}

// Produces, for example, "rt-3-" followed by 24 characters, because 18 random bytes encode to
// exactly 24 unpadded base64url characters. `counter_` is shared by all prefixes, so the numbers
// rise across token kinds.
std::string Model::next_token_locked(std::string_view prefix) {
  std::array<uint8_t, 18> r{};
  randombytes_buf(r.data(), r.size());
  return fmt::format("{}-{}-{}", prefix, ++counter_, util::base64url_encode_nopad(r));
}

std::string Model::issue_refresh_token() {
  std::lock_guard l(m_);
  auto t = next_token_locked("rt");
  refresh_tokens_.insert(t);
  save_locked();
  return t;
}
// Codes are never written to the state file, so a restart forgets every code not yet redeemed.
std::string Model::issue_code() {
  std::lock_guard l(m_);
  auto c = next_token_locked("code");
  codes_.insert(c);
  return c;
}
std::string Model::issue_access_token() {
  std::lock_guard l(m_);
  auto t = next_token_locked("at");
  // Expiry is now plus the lifetime in milliseconds. With a lifetime of 0, `authorized_locked`
  // refuses the token from the next millisecond on.
  access_tokens_[t] = now_ms() + lifetime_s_ * 1000;
  save_locked();
  return t;
}
void Model::set_access_token_lifetime(int64_t seconds) {
  std::lock_guard l(m_);
  // Only tokens issued after this call get the new lifetime; existing expiries stay as they are.
  lifetime_s_ = seconds;
}

// Scenario tokens (which never expire) come from the scenario again; expired ones are dropped.
util::json Model::state_locked() const {
  // Expired access tokens are left out here but stay in memory, where `authorized_locked` refuses
  // them.
  util::json access = util::json::object();
  const int64_t now = now_ms();
  for (const auto& [token, expiry] : access_tokens_)
    if (expiry > now && expiry != std::numeric_limits<int64_t>::max()) access[token] = expiry;
  return {{"refreshTokens", refresh_tokens_}, {"accessTokens", access}, {"enrolledKey", enrolled_key_}};
}

// What the stand-in keeps of its sign-ins: a few kilobytes a device.
constexpr size_t kStateFileBytes = size_t{16} << 20;

void Model::save_locked() {
  // With no state file, changes live only in memory. A failed write is only reported, and the
  // in-memory state is kept.
  if (state_file_.empty()) return;
  // It holds credentials: for this user's eyes only.
  if (auto w = framework::write_file_atomic(state_file_, util::to_text(state_locked()) + "\n", 0600); !w.ok())
    fmt::print(stderr, "pelnira-dev-service: cannot keep its state in {}: {}\n", state_file_.string(), w.error());
}

util::Status Model::keep_state_in(std::filesystem::path file) {
  std::lock_guard l(m_);
  state_file_ = std::move(file);
  std::error_code ec;
  // A missing file is not an error: the first save creates it. `symlink_status` counts a dangling
  // symlink as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(state_file_, ec))) return {};
  auto text = framework::read_file(state_file_, kStateFileBytes);
  if (!text.ok()) {
    // Not read at all: what it holds may be fine, so it stays as it is and nothing is saved over it.
    state_file_.clear();
    return util::err(fmt::format("{}; left it in place, and sign-ins are not kept this run", text.error()));
  }
  auto kept = util::parse_strict(*text);
  if (!kept.ok() || !kept->is_object()) {
    // Damaged: kept beside it for a look, and the next sign-in starts a new one.
    auto aside = framework::move_aside(state_file_);
    if (!aside) {
      auto damaged = state_file_.string();
      state_file_.clear();
      return util::err(fmt::format("{}: not a state file, and it cannot be moved aside; sign-ins are not kept this run",
                                   damaged));
    }
    // Here `state_file_` stays set, so the next change writes a fresh file in place of the one
    // moved aside.
    return util::err(fmt::format("{}: not a state file; moved it aside to {}", state_file_.string(), aside->string()));
  }
  // Kept tokens are added to the scenario's tokens, not swapped in for them. Expired kept access
  // tokens are loaded too, and are refused when used.
  const util::json refresh = kept->value("refreshTokens", util::json::array());
  for (const auto& t : refresh)
    if (t.is_string()) refresh_tokens_.insert(t.get<std::string>());
  const util::json access = kept->value("accessTokens", util::json::object());
  for (const auto& [token, expiry] : access.items())
    if (expiry.is_number_integer()) access_tokens_[token] = expiry.get<int64_t>();
  if (auto key = kept->find("enrolledKey"); key != kept->end() && key->is_string()) enrolled_key_ = key->get<std::string>();
  return {};
}

void Model::on_enroll(EnrollHook hook) {
  std::string key;
  {
    std::lock_guard l(m_);
    enroll_hook_ = std::move(hook);
    key = enrolled_key_;
  }
  // The hook is called after the lock is released. `m_` is a non-recursive mutex, so a hook that
  // called back into the model while it was held would deadlock.
  if (!key.empty() && enroll_hook_) enroll_hook_(key, "");
}

util::json Model::new_session_locked() {
  auto at = next_token_locked("at");
  auto rt = next_token_locked("rt");
  access_tokens_[at] = now_ms() + lifetime_s_ * 1000;
  refresh_tokens_.insert(rt);
  save_locked();
  // When the scenario user has no "email", the field is JSON null.
  const auto& u = data_["user"];
  return {{"accessToken", at},
          {"refreshToken", rt},
          {"expiresIn", lifetime_s_},
          {"user", {{"id", u.value("id", "user_demo")}, {"email", u.contains("email") ? u["email"] : util::json()}}}};
}

bool Model::authorized_locked(const Request& req) {
  auto t = req.bearer();
  auto it = access_tokens_.find(t);
  // The bearer token must be known and its expiry must still lie ahead.
  return it != access_tokens_.end() && it->second > now_ms();
}

Reply Model::handle(const Request& req) {
  const auto& r = req.route;
  const bool get = req.method == "GET", post = req.method == "POST";
  // Website pages: not under the API's "/api" prefix.
  if (req.path == "/auth/desktop" && get) return desktop_sign_in(req);
  if (req.path == "/versions" && get) {
    return Reply::text(200, html_page("Pelnira versions", "0.23.0: current release."), "text/html; charset=utf-8");
  }
  // The updater: no newer version on offer.
  if (r == "/download/updater" && get) return Reply::empty(204);

  if (r == "/auth/device/token" && post) return token(req);
  if (r == "/auth/device/refresh" && post) return refresh(req);
  if (r == "/apps" && get) {
    std::lock_guard l(m_);
    return Reply::json(200, data_["apps"]);
  }

  static const std::set<std::string> authed = {"/auth/device/revoke", "/me", "/servers", "/tunnel/servers",
                                               "/tunnel/enroll", "/telemetry/beat", "/pings"};
  // The token is checked for any method on these routes. A wrong method with a bad token gets 401;
  // a wrong method with a good token gets 405 below.
  if (authed.count(r)) {
    std::lock_guard l(m_);
    if (!authorized_locked(req)) return unauthorized();
  }
  if (r == "/auth/device/revoke" && post) return revoke(req);
  if (r == "/me" && get) return me();
  if (r == "/servers" && get) return servers();
  if (r == "/tunnel/servers" && get) return peers();
  if (r == "/tunnel/enroll" && post) return enroll(req);
  if (r == "/telemetry/beat" && post) return Reply::json(200, {{"ok", true}});
  if (r == "/pings" && post) return pings(req);
  if (authed.count(r)) return Reply::json(405, {{"error", "method_not_allowed"}});
  return Reply::json(404, {{"error", "not_found"}});
}

Reply Model::token(const Request& req) {
  auto body = req.json();
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return bad_request("code required");
  std::lock_guard l(m_);
  // `erase` returns 0 for an unknown or already used code, so each code works once.
  if (!codes_.erase(body["code"].get<std::string>())) return invalid_grant();
  return Reply::json(200, new_session_locked());
}

Reply Model::refresh(const Request& req) {
  auto body = req.json();
  if (!body.is_object() || !body.contains("refreshToken") || !body["refreshToken"].is_string()) {
    return bad_request("refreshToken required");
  }
  std::lock_guard l(m_);
  // Rotation: a refresh token is good for one refresh.
  if (!refresh_tokens_.erase(body["refreshToken"].get<std::string>())) return invalid_grant();
  return Reply::json(200, new_session_locked());
}

Reply Model::revoke(const Request& req) {
  std::lock_guard l(m_);
  access_tokens_.erase(req.bearer());
  // One device per account here: its refresh credentials go with it.
  refresh_tokens_.clear();
  save_locked();
  return Reply::json(200, {{"ok", true}});
}

Reply Model::me() {
  std::lock_guard l(m_);
  const auto& u = data_["user"];
  // ordered_json keeps the members in the order they are set here.
  util::ordered_json out;
  out["id"] = u.value("id", "user_demo");
  out["email"] = u.contains("email") ? u["email"] : util::json();
  out["name"] = u.contains("name") ? u["name"] : util::json();
  out["image"] = u.contains("image") ? u["image"] : util::json();
  out["createdAt"] = u.value("createdAt", "2026-01-05T12:00:00Z");
  return Reply::text(200, util::to_text(out), "application/json");
}

Reply Model::servers() {
  std::lock_guard l(m_);
  util::ordered_json list = util::ordered_json::array();
  for (const auto& s : data_["servers"]) {
    util::ordered_json o;
    // A missing member becomes "".
    for (const char* k : {"id", "slug", "region", "city", "country", "endpoint", "publicKey"}) o[k] = s.value(k, "");
    list.push_back(o);
  }
  return Reply::text(200, util::to_text(list), "application/json");
}

Reply Model::peers() {
  std::lock_guard l(m_);
  util::ordered_json list = util::ordered_json::array();
  // No peers until a key has been enrolled.
  if (enrolled_key_.empty()) return Reply::text(200, "[]", "application/json");
  int n = 0;
  for (const auto& s : data_["servers"]) {
    ++n;
    util::ordered_json p;
    const std::string id = s.value("id", "");
    p["id"] = "peer-" + id;
    p["serverId"] = id;
    p["serverSlug"] = s.value("slug", "");
    // `wgEndpoint`, when present, replaces `endpoint` for the tunnel only; `/servers` still lists
    // `endpoint`.
    p["serverEndpoint"] = s.value("wgEndpoint", s.value("endpoint", ""));
    p["serverPublicKey"] = s.value("publicKey", "");
    p["assignedIp"] = assigned_ip(s, n);
    p["enabled"] = true;
    list.push_back(p);
  }
  return Reply::text(200, util::to_text(list), "application/json");
}

Reply Model::enroll(const Request& req) {
  auto body = req.json();
  if (!body.is_object() || !body.contains("publicKey") || !body["publicKey"].is_string()) {
    return bad_request("publicKey required");
  }
  auto key = util::base64_decode(body["publicKey"].get<std::string>());
  // The key must decode to exactly 32 bytes. The stored string is the base64 text exactly as sent.
  if (!key.ok() || key->size() != 32) return bad_request("publicKey must be 32 bytes in base64");
  std::string enrolled = body["publicKey"].get<std::string>(), previous;
  EnrollHook hook;
  {
    std::lock_guard l(m_);
    previous = std::exchange(enrolled_key_, enrolled);
    save_locked();
    hook = enroll_hook_;
  }
  // When the same key is enrolled again, the previous key is passed as empty, so the hook is never
  // told to remove the key it is admitting.
  if (hook) hook(enrolled, previous == enrolled ? std::string() : previous);
  return peers();
}

const util::json* Model::scenario_pings_locked(const std::string& target) const {
  auto it = data_.find("pings");
  if (it == data_.end() || !it->is_object()) return nullptr;
  // The exact target is tried before "*". The entry is returned as it stands, whatever its JSON
  // type.
  for (const std::string& key : {target, std::string("*")}) {
    if (auto e = it->find(key); e != it->end()) return &*e;
  }
  return nullptr;
}

std::optional<PingPlan> Model::pings_body(const Request& req) {
  auto body = req.json();
  if (!body.is_object() || !body.contains("target") || !body["target"].is_string()) return std::nullopt;
  PingPlan out;
  out.target = body["target"];
  // Only unsigned integers are taken, and they are capped. For example, count 1000 becomes
  // kMaxPingCount. A negative or fractional value leaves the plan's default.
  if (body.contains("count") && body["count"].is_number_unsigned())
    out.count = static_cast<uint32_t>(std::min<uint64_t>(body["count"].get<uint64_t>(), kMaxPingCount));
  if (body.contains("timeoutMs") && body["timeoutMs"].is_number_unsigned())
    out.timeout_ms = static_cast<uint32_t>(std::min<uint64_t>(body["timeoutMs"].get<uint64_t>(), kMaxPingTimeoutMs));
  return out;
}

std::optional<PingPlan> Model::ping_plan(const Request& req) {
  if (req.route != "/pings" || req.method != "POST") return std::nullopt;
  auto plan = pings_body(req);
  if (!plan) return std::nullopt;
  std::lock_guard l(m_);
  // Refusals and the scenario's own answers come from `handle`.
  if (!authorized_locked(req) || scenario_pings_locked(plan->target)) return std::nullopt;
  // Each server is copied in full, so members that are never listed, such as `pingFrom`, reach the
  // measurement.
  for (const auto& s : data_["servers"]) plan->servers.push_back(s);
  return plan;
}

Reply Model::pings(const Request& req) {
  auto body = pings_body(req);
  if (!body) return bad_request("target required");
  std::lock_guard l(m_);
  // A scenario's results for this target (or for any, under "*") go out exactly as written.
  if (const util::json* results = scenario_pings_locked(body->target)) {
    // The target is serialised as a JSON string, so its quotes are escaped. The results are
    // inserted as written.
    return Reply::text(200, fmt::format(R"({{"target":{},"results":{}}})", util::to_text(util::json(body->target)),
                                        util::to_text(*results)),
                       "application/json");
  }
  // Anything else is measured (`ping_plan`), never answered from here.
  return Reply::json(500, {{"error", "not_measured"}});
}

Reply Model::desktop_sign_in(const Request& req) {
  auto state = req.query_param("state");
  auto port = req.query_param("port");
  int p = 0;
  if (port) {
    try {
      // `stoi` stops at the first non-digit, so "8080x" gives 8080. A non-numeric port gives 0,
      // which is refused below.
      p = std::stoi(*port);
    } catch (...) {
      p = 0;
    }
  }
  if (!state || state->empty() || p <= 0 || p > 65535) {
    return Reply::text(400, html_page("Sign-in failed", "The sign-in link is incomplete."), "text/html; charset=utf-8");
  }
  // The user is taken as signed in on the website: straight back to the program's listener.
  auto code = issue_code();
  // A code is issued only for a complete link. Both the code and the state are percent-encoded in
  // the callback URL.
  return Reply::redirect(302, fmt::format("http://127.0.0.1:{}/callback?code={}&state={}", p, form_encode(code),
                                          form_encode(*state)));
}

}  // namespace pelnira::dev_service
