/*
 * Registers, in one WFP dynamic session, what the callout driver needs to redirect one game.
 * Opening the session adds a provider and a sublayer. One transaction then adds four callouts, a
 * provider context holding the tunnel address, and four filters matching the game's app id. Each
 * filter's terminating action names a callout key and the shared context, so the game's connects
 * and UDP binds, IPv4 and IPv6, reach the callouts with that address. Closing the dynamic
 * session's handle removes all it added; FilterEngine owns that handle and closes it on close,
 * move-assign or destruction.
 */
#include "services/tunnel/wfp_callout/filter_engine.hpp"

#include <cstring>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace wfp = platform::wfp;
namespace log = framework::log;

namespace {

constexpr std::string_view kFilterEngineLog = "pelnira_app_lib::services::tunnel::wfp_callout::filter_engine";

// Builds the provider, sublayer and context keys from a fixed six-byte prefix, the index byte, a
// constant byte and the tag's eight characters. The tag's terminating null is not copied. A
// distinct index and tag keep the three keys apart.
wfp::Guid own_key(uint8_t index, const char (&tag)[9]) {
  wfp::Guid g;
  std::memcpy(g.bytes.data(), "NLEPRI", 6);
  g.bytes[6] = index;
  g.bytes[7] = 'A';
  std::memcpy(g.bytes.data() + 8, tag, 8);
  return g;
}

std::u16string wide(std::string_view s) { return util::to_utf16(s); }

// Already-existing objects count as success, so re-adding a registered provider, sublayer, callout
// or context does not fail the step. Filter adds do not use this and must succeed exactly.
bool tolerated(wfp::Status s) { return s == wfp::kSuccess || s == wfp::FWP_E_ALREADY_EXISTS; }

struct CalloutEntry {
  const char* name;
  wfp::Guid key;
  wfp::Guid layer;
};

// One callout per redirect layer: connect and bind, each for IPv4 and IPv6.
std::array<CalloutEntry, 4> callout_table() {
  return {{{"Pelnira: connect redirect v4", filter_engine::connect_v4_callout_key(),
            wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V4},
           {"Pelnira: connect redirect v6", filter_engine::connect_v6_callout_key(),
            wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V6},
           {"Pelnira: bind redirect v4 (UDP)", filter_engine::bind_v4_callout_key(), wfp::FWPM_LAYER_ALE_BIND_REDIRECT_V4},
           {"Pelnira: bind redirect v6 (UDP)", filter_engine::bind_v6_callout_key(),
            wfp::FWPM_LAYER_ALE_BIND_REDIRECT_V6}}};
}

// The same four key and layer pairs as callout_table, in a different order. Here each key is the
// callout that the filter's action calls, so every filter targets a callout registered just before
// it in the same transaction.
std::array<CalloutEntry, 4> filter_table() {
  return {{{"Pelnira: redirect cs2 connect v4", filter_engine::connect_v4_callout_key(),
            wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V4},
           {"Pelnira: redirect cs2 bind v4 (UDP)", filter_engine::bind_v4_callout_key(),
            wfp::FWPM_LAYER_ALE_BIND_REDIRECT_V4},
           {"Pelnira: redirect cs2 connect v6", filter_engine::connect_v6_callout_key(),
            wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V6},
           {"Pelnira: redirect cs2 bind v6 (UDP)", filter_engine::bind_v6_callout_key(),
            wfp::FWPM_LAYER_ALE_BIND_REDIRECT_V6}}};
}

}  // namespace

namespace filter_engine {

wfp::Guid provider_key() { return own_key(0x01, "PROVIDER"); }
wfp::Guid sublayer_key() { return own_key(0x02, "SUBLAYER"); }
wfp::Guid provider_context_key() { return own_key(0x03, "CONTEXT0"); }
// Fixed keys given as text; the filters' actions name these same keys.
wfp::Guid connect_v4_callout_key() { return wfp::guid_from_text("3c5a284f-af01-51fa-4361-6c6c50424144"); }
wfp::Guid connect_v6_callout_key() { return wfp::guid_from_text("3c5a284f-af01-51fa-4361-6c6c50424145"); }
wfp::Guid bind_v4_callout_key() { return wfp::guid_from_text("10636af3-50d6-4f53-acb7-d5af33217fca"); }
wfp::Guid bind_v6_callout_key() { return wfp::guid_from_text("10636af3-50d6-4f53-acb7-d5af33217faa"); }

std::array<uint8_t, 20> redirect_context(Ipv4 ip) {
  std::array<uint8_t, 20> out{};
  out[0] = 2;  // AF_INET, little-endian 32-bit
  std::memcpy(out.data() + 4, ip.data(), 4);
  return out;
}

// Eight upper-case hex digits, zero-padded; a status of 5 becomes "0x00000005".
std::string status_hex(wfp::Status s) { return fmt::format("0x{:08X}", s); }

util::Status add_callout(wfp::Api& api, wfp::EngineHandle h, const wfp::Guid& key, const wfp::Guid& layer,
                         const std::string& name) {
  wfp::Callout c;
  c.key = key;
  c.display.name = wide(name);
  c.display.description = wide("Redirects network connections");
  // With this flag the callout uses its filter's provider context, which holds the redirect
  // address.
  c.flags = wfp::FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT;
  c.provider_key = provider_key();
  c.applicable_layer = layer;
  wfp::Status s = api.callout_add(h, c, nullptr);
  if (!tolerated(s)) return util::err(fmt::format("FwpmCalloutAdd0 failed for {}: {}", name, status_hex(s)));
  return {};
}

util::Status add_redirect_context(wfp::Api& api, wfp::EngineHandle h, Ipv4 ip) {
  auto record = redirect_context(ip);
  wfp::ProviderContext c;
  c.key = provider_context_key();
  c.display.name = wide("Pelnira redirect context");
  c.display.description = wide("Redirect address for callout driver");
  c.provider_key = provider_key();
  c.type = wfp::ProviderContextType::General;
  c.data = std::vector<uint8_t>(record.begin(), record.end());
  wfp::Status s = api.provider_context_add(h, c, nullptr);
  if (!tolerated(s)) return util::err("FwpmProviderContextAdd0 failed: " + status_hex(s));
  return {};
}

// On success the caller owns the blob and must release it with api.free_memory. On failure any
// blob the call returned is freed here. A success that returns a null blob also counts as failure.
util::Result<wfp::ByteBlob*> app_id_from_path(wfp::Api& api, const std::string& path) {
  wfp::ByteBlob* blob = nullptr;
  wfp::Status s = api.get_app_id_from_file_name(wide(path), &blob);
  if (s != wfp::kSuccess || !blob) {
    if (blob) api.free_memory(&blob);
    return util::err(fmt::format("FwpmGetAppIdFromFileName0 failed for '{}': {}", path, status_hex(s)));
  }
  return blob;
}

// The single condition matches only when the connection's app id equals the blob. The action is a
// terminating callout naming callout_key, with the shared provider context attached. The new
// filter id is returned for logging.
util::Result<uint64_t> add_app_redirect_filter(wfp::Api& api, wfp::EngineHandle h, const wfp::ByteBlob* app_id,
                                               const wfp::Guid& layer, const wfp::Guid& callout_key,
                                               const std::string& name) {
  wfp::Filter f;
  f.display.name = wide(name);
  f.display.description = wide("Redirects app connections via callout driver");
  f.flags = wfp::FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT;
  f.provider_key = provider_key();
  f.layer_key = layer;
  f.sublayer_key = sublayer_key();
  f.weight.type = wfp::DataType::Uint8;
  f.weight.number = kFilterWeight;
  wfp::FilterCondition cond;
  cond.field_key = wfp::FWPM_CONDITION_ALE_APP_ID;
  cond.match = wfp::MatchType::Equal;
  cond.value.type = wfp::DataType::ByteBlob;
  cond.value.blob = app_id;
  f.conditions.push_back(cond);
  f.action.type = wfp::FWP_ACTION_CALLOUT_TERMINATING;
  f.action.callout_key = callout_key;
  f.provider_context_key = provider_context_key();
  uint64_t id = 0;
  wfp::Status s = api.filter_add(h, f, &id);
  if (s != wfp::kSuccess) return util::err(fmt::format("FwpmFilterAdd0 failed for '{}': {}", name, status_hex(s)));
  return id;
}

}  // namespace filter_engine

// With the dynamic flag, every object added through this handle is removed when the handle is
// closed. The FilterEngine is built right after the open so that each later failure can close the
// handle before returning.
util::Result<FilterEngine> FilterEngine::open(wfp::Api& api) {
  wfp::Session session;
  session.flags = wfp::FWPM_SESSION_FLAG_DYNAMIC;
  wfp::EngineHandle h = 0;
  wfp::Status s = api.engine_open(wfp::RPC_C_AUTHN_WINNT, session, &h);
  if (s != wfp::kSuccess) return util::err("FwpmEngineOpen0 failed: " + filter_engine::status_hex(s));
  FilterEngine engine(api, h);
  log::info(kFilterEngineLog, "[wfp_callout] WFP dynamic session opened");

  wfp::Provider p;
  p.key = filter_engine::provider_key();
  p.display.name = wide("Pelnira");
  p.display.description = wide("Pelnira split tunnel provider");
  s = api.provider_add(h, p);
  if (!tolerated(s)) {
    engine.close();
    return util::err("FwpmProviderAdd0 failed: " + filter_engine::status_hex(s));
  }
  log::info(kFilterEngineLog, "[wfp_callout] provider registered");

  wfp::SubLayer sl;
  sl.key = filter_engine::sublayer_key();
  sl.display.name = wide("Pelnira redirect filters");
  sl.display.description = wide("Per-app traffic redirect sublayer");
  sl.provider_key = filter_engine::provider_key();
  sl.weight = filter_engine::kSublayerWeight;
  s = api.sublayer_add(h, sl);
  if (!tolerated(s)) {
    engine.close();
    return util::err("FwpmSubLayerAdd0 failed: " + filter_engine::status_hex(s));
  }
  log::info(kFilterEngineLog, "[wfp_callout] sublayer registered (weight={})", filter_engine::kSublayerWeight);
  return engine;
}

// The adds run between transaction begin and commit, so the callouts, context and filters take
// effect together. Any failure inside fill aborts the transaction, ignoring the abort's own
// status. A failed commit is returned as is.
util::Status FilterEngine::install_redirect(const std::string& exe_path, Ipv4 redirect_ip) {
  wfp::Api& api = *api_;
  wfp::Status s = api.transaction_begin(handle_, 0);
  if (s != wfp::kSuccess) return util::err("FwpmTransactionBegin0 failed: " + filter_engine::status_hex(s));

  auto fill = [&]() -> util::Status {
    for (const auto& c : callout_table()) {
      if (auto r = filter_engine::add_callout(api, handle_, c.key, c.layer, c.name); !r) return r;
    }
    log::info(kFilterEngineLog, "[wfp_callout] 4 callouts registered");
    if (auto r = filter_engine::add_redirect_context(api, handle_, redirect_ip); !r) return r;
    log::info(kFilterEngineLog, "[wfp_callout] provider context created (redirect_ip={}.{}.{}.{})", redirect_ip[0],
              redirect_ip[1], redirect_ip[2], redirect_ip[3]);
    auto app_id = filter_engine::app_id_from_path(api, exe_path);
    if (!app_id) return app_id.take_error();
    wfp::ByteBlob* blob = *app_id;
    util::Status result;
    // A failed filter stops the loop, but the blob is still freed below before the error is
    // returned.
    for (const auto& f : filter_table()) {
      auto id = filter_engine::add_app_redirect_filter(api, handle_, blob, f.layer, f.key, f.name);
      if (!id) {
        result = id.take_error();
        break;
      }
      log::debug(kFilterEngineLog, "[wfp_callout] filter added: {} (id={})", f.name, *id);
    }
    // The app id blob is released after the last filter add and before the commit.
    api.free_memory(&blob);
    if (!result) return result;
    log::info(kFilterEngineLog, "[wfp_callout] 4 app redirect filters created for {}", exe_path);
    return {};
  };

  if (auto r = fill(); !r) {
    (void)api.transaction_abort(handle_);
    return r;
  }
  s = api.transaction_commit(handle_);
  if (s != wfp::kSuccess) return util::err("FwpmTransactionCommit0 failed: " + filter_engine::status_hex(s));
  return {};
}

// A handle of 0 means none, so repeated calls and calls on a moved-from engine do nothing. The
// handle is cleared even when closing fails, so that failure is only logged and never retried.
void FilterEngine::close() {
  if (handle_ == 0) return;
  wfp::Status s = api_->engine_close(handle_);
  if (s == wfp::kSuccess) {
    log::info(kFilterEngineLog, "[wfp_callout] WFP session closed (all filters auto-cleaned)");
  } else {
    log::warn(kFilterEngineLog, "[wfp_callout] FwpmEngineClose0 failed: {}", filter_engine::status_hex(s));
  }
  handle_ = 0;
}

// The source's handle is zeroed, so only the new object closes the session.
FilterEngine::FilterEngine(FilterEngine&& o) noexcept : api_(o.api_), handle_(o.handle_) { o.handle_ = 0; }

// Closes the current session before taking over the other's. Self-assignment is skipped so the
// engine does not close its own handle.
FilterEngine& FilterEngine::operator=(FilterEngine&& o) noexcept {
  if (this != &o) {
    close();
    api_ = o.api_;
    handle_ = o.handle_;
    o.handle_ = 0;
  }
  return *this;
}

FilterEngine::~FilterEngine() { close(); }

}  // namespace pelnira::services::tunnel::wfp_callout
