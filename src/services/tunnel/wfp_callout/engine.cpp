/*
 * Runs the engine's connect and disconnect as coroutines that hand their blocking work (bring_up,
 * teardown) to the runtime's blocking pool, while a claim flag, the operation mutex and the
 * active-tunnel mutex decide who may act. A connect claims the engine, takes the operation lock,
 * tears down any leftover tunnel, then bring_up builds the parts into one ActiveTunnel, which is
 * stored under active_mutex_. A disconnect takes the same lock, takes that tunnel out and tears it
 * down. request_stop only clears stop flags and leaves the tunnel for a later connect, disconnect
 * or the destructor to tear down.
 */
#include "services/tunnel/wfp_callout/engine.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <chrono>
#include <filesystem>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/app_registry.hpp"
#include "services/game_detection.hpp"
#include "services/tunnel/wfp_callout/driver_service.hpp"
#include "util/channel.hpp"
#include "util/ip_text.hpp"
#include "util/time_text.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineLog = "pelnira_app_lib::services::tunnel::wfp_callout::engine";

// Any filesystem error while testing counts as absent, so an unreadable cached path is treated
// like a missing one.
bool path_exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p), ec);
}

// Clears the connect claim when the connect ends, whichever way.
struct ClaimRelease {
  // Lives in the connect coroutine's frame, so its destructor runs on every co_return, success or
  // failure, and a later connect can claim again.
  std::atomic<bool>* claimed;
  ~ClaimRelease() { claimed->store(false); }
};

}  // namespace

// Used by disconnect, by a connect that finds a leftover tunnel, and by the destructor. The filter
// engine is closed first, which removes the redirect filters of its dynamic session before the
// adapter and session stop. Each part is null-checked, so a partly built tunnel is also accepted.
void ActiveTunnel::teardown() {
  if (filters) filters->close();
  if (adapter) adapter->stop();
  if (session) session->stop();
  adapter.reset();
  session.reset();
  filters.reset();
}

// Used by bring_up when a step after the adapter fails. Each part is reset right after it is
// stopped, and parts not built yet are null and skipped.
void ActiveTunnel::release_in_reverse() {
  if (filters) filters->close();
  filters.reset();
  if (session) session->stop();
  session.reset();
  if (adapter) adapter->stop();
  adapter.reset();
}

// Splits on every '/', keeping empty pieces, so pieces[0] always exists; an empty text then fails
// the IPv4 parse. Pieces past the second are ignored.
util::Result<TunnelAddress> parse_tunnel_address(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  TunnelAddress out;
  auto a = util::parse_ipv4(pieces[0]);
  if (!a) return util::err("Invalid tunnel IP: invalid IPv4 address syntax");
  std::memcpy(out.ip.data(), &*a, 4);
  if (pieces.size() >= 2) {
    std::string_view p = pieces[1];
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    unsigned v = 0;
    const bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      // from_chars reports overflow for long digit runs such as "99999999999", and that also
      // leaves the default in place.
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (ec == std::errc() && end == p.data() + p.size() && v <= 255) out.prefix_len = static_cast<uint8_t>(v);
    }
  }
  return out;
}

std::string game_not_found_error(const std::string& exe_name) { return "GAME_NOT_FOUND:" + exe_name; }

// Tries two places in order: callout-driver/wintun.dll under the resource directory, then
// wintun.dll beside the executable. An empty resource directory fails at once without checking the
// second place. The not-found error names only the first path.
util::Result<std::string> resolve_wintun_dll(framework::App& app) {
  const auto& paths = app.paths();
  if (paths.resources.empty()) return util::err("Failed to get resource dir: unknown resource directory");
  const fs::path first = paths.resources / std::string(kDriverFolder) / "wintun.dll";
  std::error_code ec;
  if (fs::exists(first, ec)) return first.string();
  if (!paths.executable.empty() && paths.executable.has_parent_path()) {
    const fs::path second = paths.executable.parent_path() / "wintun.dll";
    if (fs::exists(second, ec)) return second.string();
  }
  return util::err("wintun.dll not found at " + first.string());
}

util::Result<std::string> find_running_app_path(framework::App& app, platform::ProcessList& processes,
                                                const std::string& exe_name, uint32_t user) {
  // The name is lower-cased both for the snapshot query and for the comparison below, so "CS2.EXE"
  // and "cs2.exe" match the same process.
  const std::string wanted = util::to_lower(exe_name);
  for (const auto& p : processes.snapshot_named({wanted})) {
    // Another user's program of that name is not the player's game, wherever it lies.
    if (!p.exe_path || p.uid != user) continue;
    if (util::to_lower(util::sanitize_utf8(p.name)) != wanted) continue;
    const std::string path = util::sanitize_utf8(*p.exe_path);
    // If the player's process runs a file that belongs to another user, that process is skipped
    // too, and the search goes on with the next match.
    if (!platform::file_is_users(path, user)) continue;
    log::info(kEngineLog, "[wfp_callout] found app path from running process: {}", path);
    return path;
  }
  // Game detection runs only when no running process qualifies. Its answer must also be the
  // player's file; otherwise the error below is returned.
  if (auto found = game_detection::resolve_game_exe(game_detection::system_access_for(app), exe_name, {});
      found && platform::file_is_users(*found, user)) {
    return *found;
  }
  return util::err("Could not find '" + exe_name + "'. Make sure the game is installed.");
}

util::Status WfpCalloutEngine::ensure_driver_service_running_default() {
  return ensure_driver_service_running(default_driver_env());
}

WfpCalloutEngine::WfpCalloutEngine() : WfpCalloutEngine(Options{}) {}
WfpCalloutEngine::WfpCalloutEngine(Options options) : options_(std::move(options)) {}

// Takes no operation lock. It tears down whatever tunnel is still held, including one left behind
// by request_stop.
WfpCalloutEngine::~WfpCalloutEngine() {
  if (auto t = take_active()) t->teardown();
}

// Swaps in nullopt under the lock, so each tunnel is handed out at most once. Its teardown then
// runs outside the lock.
std::optional<ActiveTunnel> WfpCalloutEngine::take_active() {
  std::lock_guard l(active_mutex_);
  return std::exchange(active_, std::nullopt);
}

bool WfpCalloutEngine::has_active_tunnel() const {
  std::lock_guard l(active_mutex_);
  return active_.has_value();
}

void WfpCalloutEngine::set_quality_none() {
  std::lock_guard l(quality_->mutex);
  quality_->sample.reset();
}

void WfpCalloutEngine::set_status(framework::App& app, TunnelStatus s, std::optional<uint64_t> since) {
  {
    std::lock_guard l(status_.mutex);
    status_.status = s;
    status_.connected_since = since;
  }
  emit_status(app, s);
}

// Clears the engine-wide running flag that the connect set, drops any quality sample and emits
// Disconnected. The same error is then handed back as the connect's result.
util::Status WfpCalloutEngine::fail_connect(framework::App& app, util::Error error) {
  log::error(kEngineLog, "[wfp_callout] connect failed: {}", error.text);
  running_->store(false);
  set_quality_none();
  set_status(app, TunnelStatus::Disconnected, std::nullopt);
  return error;
}

// Runs on the blocking pool. Steps that fail before the adapter exists return with nothing to
// release. Every failure after the adapter calls release_in_reverse first, so a failed attempt
// leaves no adapter, session or filters behind.
util::Result<WfpCalloutEngine::BroughtUp> WfpCalloutEngine::bring_up(framework::App& app, const WgConfig& config,
                                                                     const std::vector<std::string>& allowed_exes) {
  log::info(kEngineLog, "[wfp_callout] step 1/9: starting callout driver service...");
  // ensure_driver is the options hook; by default it starts the callout driver service.
  if (auto s = options_.ensure_driver(); !s) return s.take_error();

  const std::string exe_name = allowed_exes.empty() ? std::string(kDefaultExe) : allowed_exes.front();
  log::info(kEngineLog, "[wfp_callout] step 2/9: finding app path for '{}'...", exe_name);
  auto registry = app.try_state<app_registry::AppRegistryState>();
  const uint32_t user = options_.user ? *options_.user : platform::program_user();
  std::optional<std::string> exe_path;
  // A cached path is kept only if it still exists and is the player's file. A cached path owned by
  // another user is also forgotten in the registry. With no app registry state there is neither a
  // cache nor a write-back.
  if (auto cached = registry ? registry->cached_exe_path(exe_name) : std::nullopt) {
    if (!path_exists(*cached)) {
      log::info(kEngineLog, "[wfp_callout] cached path no longer valid, searching...");
    } else if (!platform::file_is_users(*cached, user)) {
      log::warn(kEngineLog, "[wfp_callout] cached path {} belongs to another user, dropped; searching...", *cached);
      registry->forget_exe_path(app, exe_name);
    } else {
      log::info(kEngineLog, "[wfp_callout] using cached app path: {}", *cached);
      exe_path = *cached;
    }
  }
  if (!exe_path) {
    auto processes = options_.processes;
    if (!processes) processes = app.try_state<platform::ProcessList>();
    if (!processes) processes = platform::system_process_list();
    auto found = find_running_app_path(app, *processes, exe_name, user);
    // The search's own message is replaced by the GameNotFound kind and the text
    // "GAME_NOT_FOUND:<exe>", e.g. "GAME_NOT_FOUND:cs2.exe".
    if (!found) return util::err(util::ErrorKind::GameNotFound, game_not_found_error(exe_name));
    if (registry) registry->set_exe_path(app, exe_name, *found);
    exe_path = *found;
  }

  // From here on, what this attempt creates is released in reverse order if a step fails.
  auto address = parse_tunnel_address(config.address);
  if (!address) return address.take_error();
  log::info(kEngineLog, "[wfp_callout] step 3/9: tunnel_ip={}, prefix_len={}", wintun_adapter::dotted(address->ip),
            address->prefix_len);

  log::info(kEngineLog, "[wfp_callout] step 4/9: resolving wintun.dll path...");
  auto dll = resolve_wintun_dll(app);
  if (!dll) return dll.take_error();
  log::info(kEngineLog, "[wfp_callout] wintun.dll at: {}", *dll);

  // out_tx goes to the adapter and out_rx to start_threads, so "out" carries packets from the
  // adapter to the session. in_tx goes to the session and in_rx to the adapter, so "in" carries
  // packets the reverse way.
  auto [out_tx, out_rx] = util::bounded_channel<Packet>(kChannelCapacity);
  auto [in_tx, in_rx] = util::bounded_channel<Packet>(kChannelCapacity);
  log::info(kEngineLog, "[wfp_callout] step 5/9: channels created (capacity={})", kChannelCapacity);
  set_quality_none();
  auto counters = std::make_shared<TunnelCounters>();

  // Checked before the adapter is created, so this return needs no release either. The four IPv4
  // address bytes are copied from the sockaddr_in in network order.
  if (config.endpoint.is_v6()) return util::err("IPv6 WG endpoints not supported");
  Ipv4Octets endpoint_ip{};
  std::memcpy(endpoint_ip.data(), &reinterpret_cast<const sockaddr_in*>(&config.endpoint.storage)->sin_addr, 4);

  ActiveTunnel t;
  // A fresh flag per tunnel, shared by its adapter and session. request_stop clears this flag, so
  // any other tunnel's threads keep running.
  t.running = std::make_shared<std::atomic<bool>>(true);
  log::info(kEngineLog, "[wfp_callout] step 6/9: creating wintun adapter with IP {}/{}, excluding endpoint {}...",
            wintun_adapter::dotted(address->ip), address->prefix_len, wintun_adapter::dotted(endpoint_ip));
  auto adapter_options = options_.adapter;
  // The app's registered route journal is used only when the options name none.
  if (!adapter_options.journal) adapter_options.journal = app.try_state<RouteJournal>();
  auto adapter = WintunAdapter::start(*dll, address->ip, address->prefix_len, endpoint_ip, std::move(out_tx),
                                      std::move(in_rx), counters, t.running, adapter_options);
  if (!adapter) return adapter.take_error();
  t.adapter = std::move(*adapter);
  log::info(kEngineLog, "[wfp_callout] step 6/9: wintun adapter ready");

  log::info(kEngineLog, "[wfp_callout] step 7/9: creating WireGuard session to {}...", config.endpoint.to_string());
  auto session = WireGuardSession::create(config.private_key, config.peer_public_key, config.preshared_key,
                                          config.endpoint, config.persistent_keepalive, t.running,
                                          counters, quality_, options_.session);
  if (!session) {
    t.release_in_reverse();
    return session.take_error();
  }
  t.session = std::move(*session);
  log::info(kEngineLog, "[wfp_callout] step 7/9: performing WireGuard handshake...");
  if (auto h = t.session->handshake(); !h) {
    t.release_in_reverse();
    return h.take_error();
  }
  log::info(kEngineLog, "[wfp_callout] step 7/9: handshake complete");

  log::info(kEngineLog, "[wfp_callout] step 8/9: starting encap, decap and timer threads...");
  if (auto s = t.session->start_threads(std::move(out_rx), std::move(in_tx)); !s) {
    t.release_in_reverse();
    return s.take_error();
  }
  log::info(kEngineLog, "[wfp_callout] step 8/9: encap, decap and timer threads running");

  log::info(kEngineLog, "[wfp_callout] step 9/9: opening WFP session and creating redirect filters...");
  platform::wfp::Api& wfp = options_.wfp ? *options_.wfp : platform::wfp::api();
  auto engine = FilterEngine::open(wfp);
  if (!engine) {
    t.release_in_reverse();
    return engine.take_error();
  }
  t.filters.emplace(std::move(*engine));
  // The filters match the cached or found exe path and redirect to the tunnel address.
  if (auto s = t.filters->install_redirect(*exe_path, address->ip); !s) {
    t.release_in_reverse();
    return s.take_error();
  }
  // Connected while the driver redirects nothing would claim the game's traffic goes through.
  if (auto s = platform::wfp::driver_redirects(wfp, *exe_path); !s) {
    t.release_in_reverse();
    return s.take_error();
  }
  log::info(kEngineLog, "[wfp_callout] step 9/9: WFP redirect filters active");
  // Only the exe name, not the full path, goes back, for the connected log line.
  return BroughtUp{std::move(t), exe_name};
}

framework::Task<util::Status> connect_sequence(WfpCalloutEngine& e, framework::App& app, const WgConfig& config,
                                               std::vector<std::string> allowed_exes) {
  // One claim at a time, taken atomically: a second connect is refused at once, emitting nothing.
  if (e.running_->load() || e.claimed_.exchange(true)) co_return util::err("Already connected");
  ClaimRelease release{&e.claimed_};
  auto op = co_await e.op_mutex_.lock();
  // Rechecked under the lock, because the first check was made without it.
  if (e.running_->load()) co_return util::err("Already connected");

  // A tunnel left behind (its stop was requested, no disconnect came) goes before a new one starts.
  if (auto leftover = e.take_active()) {
    auto job = [&leftover] { leftover->teardown(); };
    co_await app.runtime().run_blocking(std::move(job));
  }

  log::info(kEngineLog, "[wfp_callout] connect: endpoint={}, address={}", config.endpoint.to_string(), config.address);
  e.set_status(app, TunnelStatus::Connecting, std::nullopt);
  // Set before bring_up. It is cleared by fail_connect, disconnect or request_stop.
  e.running_->store(true);

  auto job = [&e, &app, &config, &allowed_exes] { return e.bring_up(app, config, allowed_exes); };
  auto up = co_await app.runtime().run_blocking(std::move(job));
  // On failure bring_up has already released its parts, so only the flags and status need
  // resetting here.
  if (!up) co_return e.fail_connect(app, up.take_error());
  {
    // Stored before Connected is emitted, so has_active_tunnel is already true when listeners hear
    // of it.
    std::lock_guard l(e.active_mutex_);
    e.active_ = std::move(up->tunnel);
  }
  // connected_since is wall-clock Unix milliseconds, taken just before the event.
  e.set_status(app, TunnelStatus::Connected, util::unix_millis(std::chrono::system_clock::now()));
  log::info(kEngineLog, "[wfp_callout] connected \u2014 WFP redirect for {}", up->exe_name);
  co_return util::Status{};
}

framework::Task<util::Status> disconnect_sequence(WfpCalloutEngine& e, framework::App& app) {
  // Waits for a connect in progress, then tears down what it built.
  auto op = co_await e.op_mutex_.lock();
  // With neither the flag nor a tunnel present, it returns success and emits no second
  // Disconnected.
  if (!e.running_->load() && !e.has_active_tunnel()) co_return util::Status{};
  log::info(kEngineLog, "[wfp_callout] disconnect called");
  e.running_->store(false);
  if (auto t = e.take_active()) {
    auto job = [&t] { t->teardown(); };
    co_await app.runtime().run_blocking(std::move(job));
  }
  // Also reached when only a stopped but still held tunnel remained, so such a tunnel is released
  // and Disconnected is emitted.
  e.set_quality_none();
  e.set_status(app, TunnelStatus::Disconnected, std::nullopt);
  log::info(kEngineLog, "[wfp_callout] disconnected");
  co_return util::Status{};
}

// Reads only the status under the status mutex; connected_since has its own accessor.
TunnelStatus read_status(const WfpCalloutEngine& engine) {
  std::lock_guard l(engine.status_.mutex);
  return engine.status_.status;
}

framework::Task<util::Status> WfpCalloutEngine::connect(framework::App& app, const WgConfig& config,
                                                        std::vector<std::string> allowed_exes) {
  return connect_sequence(*this, app, config, std::move(allowed_exes));
}

framework::Task<util::Status> WfpCalloutEngine::disconnect(framework::App& app) { return disconnect_sequence(*this, app); }

// Takes no operation lock, so it can report Connecting while a connect is in flight.
framework::Task<TunnelStatus> WfpCalloutEngine::status() { co_return read_status(*this); }

std::optional<uint64_t> WfpCalloutEngine::connected_since() const {
  std::lock_guard l(status_.mutex);
  return status_.connected_since;
}

std::optional<quality::QualitySnapshot> WfpCalloutEngine::quality() const {
  std::lock_guard l(quality_->mutex);
  return quality_->sample;
}

// Takes no operation lock and does no teardown. It clears the engine flag and the held tunnel's
// own flag so the packet threads can stop. The tunnel stays in active_ until a disconnect, the
// next connect or the destructor tears it down.
void WfpCalloutEngine::request_stop() {
  running_->store(false);
  std::lock_guard l(active_mutex_);
  if (active_ && active_->running) active_->running->store(false);
}

}  // namespace pelnira::services::tunnel::wfp_callout
