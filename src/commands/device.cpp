/*
 * Serves the device commands: making sure this device has a WireGuard key bound to the signed-in
 * account, reading the account profile from "/me", and fetching the relay list by sync or
 * enrollment retry. Key loads and saves run on the runtime's blocking pool. Network calls take the
 * session's bearer token, never the "token" argument callers send. Both relay-list commands share
 * one body that logs under its command name and counts entries that carry a peer.
 */
#include "commands/device.hpp"

#include "framework/log.hpp"
#include "services/api_client.hpp"
#include "services/auth_session.hpp"
#include "services/device_key.hpp"
#include "services/server_sync.hpp"
#include "util/debug.hpp"

namespace pelnira::commands::device {

namespace ipc = framework::ipc;
namespace log = framework::log;
using services::DeviceKey;
using util::Result;

// RecordReader gathers errors as fields are read; finish() reports them. An absent or mistyped
// required field therefore fails the whole decode.
Result<MeResponse> MeResponse::from_json(const util::json& v) {
  util::RecordReader r(v, "MeResponse");
  MeResponse m;
  m.id = r.str("id");
  m.email = r.opt_str("email");
  m.name = r.opt_str("name");
  m.image = r.opt_str("image");
  m.createdAt = r.str("createdAt");
  if (auto s = r.finish(); !s) return s.take_error();
  return m;
}

util::ordered_json MeResponse::to_json() const {
  // Absent optional fields become JSON null, so all five keys are always present.
  auto opt = [](const std::optional<std::string>& v) { return v ? util::ordered_json(*v) : util::ordered_json(nullptr); };
  util::ordered_json j;
  j["id"] = id;
  j["email"] = opt(email);
  j["name"] = opt(name);
  j["image"] = opt(image);
  j["createdAt"] = createdAt;
  return j;
}

framework::Task<Result<std::string>> init_device(framework::App& app, std::string clerk_user_id) {
  log::info(kLogTarget, "[device] init_device clerk_user_id={}", clerk_user_id);
  // Store and key work are short file operations: run them on the blocking pool.
  auto job = [&app, clerk_user_id]() -> Result<std::string> {
    auto stored = DeviceKey::load(app);
    // A stored key for this same account is kept and its public key answered; no new key is made.
    if (stored && stored->clerk_user_id == clerk_user_id) {
      log::info(kLogTarget, "[device] init_device matched-key path");
      // A key whose save failed earlier in this run serves the run, but the device is not ready
      // until the file holds it: save it again, and answer why not while that still fails.
      if (!DeviceKey::saved(app))
        if (auto saved = DeviceKey::save(app, *stored); !saved) return saved.take_error();
      return DeviceKey::public_key(*stored);
    }
    // Reaching here means either no stored key or a key for another account. The second case
    // clears it, and a failed clear is only logged, since the save below writes the new key.
    if (DeviceKey::load(app)) {
      log::info(kLogTarget, "[device] init_device account-switch, clearing local key");
      if (auto cleared = DeviceKey::clear(app); !cleared)
        log::warn(kLogTarget, "[device] init_device clear local key failed: {}", cleared.error());
    } else {
      log::info(kLogTarget, "[device] init_device no local key, generating fresh keypair");
    }
    // A generation, save or public-key failure returns that error, and the command fails.
    auto fresh = DeviceKey::generate();
    if (!fresh) return fresh.take_error();
    fresh->clerk_user_id = clerk_user_id;
    if (auto saved = DeviceKey::save(app, *fresh); !saved) return saved.take_error();
    auto pub = DeviceKey::public_key(*fresh);
    if (!pub) return pub.take_error();
    log::info(kLogTarget, "[device] init_device generated keypair pub_key={}", *pub);
    return pub;
  };
  auto r = co_await app.runtime().run_blocking(std::move(job));
  co_return r;
}

framework::Task<Result<MeResponse>> get_me(framework::App& app) {
  auto token = co_await services::auth_session::bearer_token(app);
  if (!token) co_return token.take_error();
  log::info(kLogTarget, "[device] get_me start");
  services::api_client::Decoder<MeResponse> decoder = MeResponse::from_json;
  auto me = co_await services::api_client::get_authed<MeResponse>(app.runtime(), "/me", *token, std::move(decoder));
  if (!me) {
    log::warn(kLogTarget, "[device] get_me failed: {}", log::outside(me.error()));
    co_return me.take_error();
  }
  log::info(kLogTarget, "[device] get_me success email={}", util::debug(me->email));
  co_return me;
}

namespace {

// The steps both server commands share; `retry` picks the enrollment retry's lines.
framework::Task<Result<util::ordered_json>> server_list(framework::App& app, bool retry) {
  // name only picks the log lines; the branch below picks which service call runs.
  const char* name = retry ? "retry_enroll" : "sync_servers";
  auto token = co_await services::auth_session::bearer_token(app);
  if (!token) co_return token.take_error();
  log::info(kLogTarget, "[device] {} start", name);
  auto load = [&app] { return DeviceKey::load(app); };
  auto key = co_await app.runtime().run_blocking(std::move(load));
  // Without a stored key neither call can proceed, so the caller must run init_device first.
  if (!key) co_return util::err("DeviceNotInitialized");
  auto pub = DeviceKey::public_key(*key);
  if (!pub) co_return pub.take_error();
  // Placeholder error, always replaced by one of the two branches.
  Result<std::vector<services::ServerWithPeer>> list = util::err("");
  if (retry) {
    list = co_await services::server_sync::retry_enroll(app.runtime(), *token, *pub);
  } else {
    list = co_await services::server_sync::sync(app.runtime(), *token, *pub);
  }
  if (!list) {
    log::warn(kLogTarget, "[device] {} failed: {}", name, log::outside(list.error()));
    co_return list.take_error();
  }
  // For example, five servers of which three carry a peer log count=5 with_peer=3.
  size_t with_peer = 0;
  for (const auto& e : *list) with_peer += e.peer.has_value() ? 1 : 0;
  log::info(kLogTarget, "[device] {} done count={} with_peer={}", name, list->size(), with_peer);
  co_return services::to_json(*list);
}

framework::Task<ipc::Outcome> init_device_cmd(ipc::Args& a) {
  std::string user = a.text("clerkUserId");
  (void)a.text("token");  // required, never used: the device key needs no access token
  auto& app = a.app();
  auto r = co_await init_device(app, std::move(user));
  if (!r) co_return r.take_error();
  co_return ipc::Answer(util::json(*r));
}

framework::Task<ipc::Outcome> get_me_cmd(ipc::Args& a) {
  (void)a.text("token");
  auto& app = a.app();
  auto r = co_await get_me(app);
  if (!r) co_return r.take_error();
  co_return ipc::Answer(r->to_json());
}

framework::Task<ipc::Outcome> sync_servers_cmd(ipc::Args& a) {
  (void)a.text("token");
  auto& app = a.app();
  auto r = co_await server_list(app, false);
  if (!r) co_return r.take_error();
  co_return ipc::Answer(*r);
}

framework::Task<ipc::Outcome> retry_enroll_cmd(ipc::Args& a) {
  (void)a.text("token");
  auto& app = a.app();
  auto r = co_await server_list(app, true);
  if (!r) co_return r.take_error();
  co_return ipc::Answer(*r);
}

}  // namespace

// Direct entry points for the two relay-list paths, with the same result as the commands without
// the IPC wrapping.
framework::Task<Result<util::ordered_json>> sync_servers(framework::App& app) { return server_list(app, false); }
framework::Task<Result<util::ordered_json>> retry_enroll(framework::App& app) { return server_list(app, true); }

void register_device_commands(ipc::Dispatcher& d) {
  d.add_task("init_device", init_device_cmd);
  d.add_task("get_me", get_me_cmd);
  d.add_task("sync_servers", sync_servers_cmd);
  d.add_task("retry_enroll", retry_enroll_cmd);
}

}  // namespace pelnira::commands::device
