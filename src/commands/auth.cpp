#include "commands/auth.hpp"

#include "framework/log.hpp"
#include "services/api_client.hpp"
#include "services/auth_session.hpp"

namespace pelnira::commands::auth {

namespace ipc = framework::ipc;
namespace log = framework::log;
namespace api_client = services::api_client;
using services::auth_session::AuthSession;

framework::Task<util::json> get_auth_state(framework::App& app) {
  auto state = co_await services::auth_session::auth_state(app);
  co_return state;
}

framework::Task<void> sign_out(framework::App& app) {
  auto& session = app.get_state<AuthSession>();
  auto token = co_await session.access_token(app.runtime());
  // With no usable token the revoke is skipped, not retried; sign-out still proceeds.
  if (!token.ok()) {
    log::warn(kLogTarget, "[auth] no usable token to revoke with ({}), clearing locally", log::outside(token.error().display()));
  } else {
    // Any JSON answer counts; an empty body does not.
    auto revoked = co_await api_client::post_authed(app.runtime(), "/auth/device/revoke", token.token(),
                                                    util::ordered_json::object());
    if (revoked.ok()) log::info(kLogTarget, "[auth] device credential revoked server-side");
    else log::warn(kLogTarget, "[auth] server-side revoke failed, clearing locally anyway: {}", log::outside(revoked.error()));
  }
  // Clearing and the signed-out event happen whatever the revoke did, so a failing server never
  // keeps the user signed in locally.
  session.clear();
  log::info(kLogTarget, "[auth] signed out");
  (void)app.emit("auth://state", services::auth_session::signed_out_state());
}

util::Result<services::browser_auth::BrowserSignInStart> start_browser_sign_in(framework::App& app) {
  auto start = services::browser_auth::start_listener(app);
  if (!start.ok()) return start.take_error();
  log::info(kLogTarget, "[auth] browser sign-in handoff ready on port {}", start->port);
  return start;
}

void cancel_browser_sign_in(framework::App& app) {
  // Logs only when cancel() reports true; with no listener running the command still answers
  // success.
  if (app.get_state<services::browser_auth::BrowserAuthState>().cancel())
    log::info(kLogTarget, "[auth] browser sign-in cancelled, listener closed");
}

namespace {
framework::Task<ipc::Outcome> get_auth_state_cmd(ipc::Args& a) {
  auto& app = a.app();
  auto state = co_await get_auth_state(app);
  co_return ipc::Answer(state);
}

framework::Task<ipc::Outcome> sign_out_cmd(ipc::Args& a) {
  auto& app = a.app();
  co_await sign_out(app);
  co_return ipc::Answer();
}

framework::Task<ipc::Outcome> start_browser_sign_in_cmd(ipc::Args& a) {
  auto started = start_browser_sign_in(a.app());
  if (!started.ok()) co_return started.take_error();
  util::ordered_json answer = started->to_json();
  co_return ipc::Answer(answer);
}
}  // namespace

// The first three are awaited tasks; cancelling is inline, so it completes without waiting on the
// runtime.
void register_auth_commands(ipc::Dispatcher& d) {
  d.add_task("get_auth_state", get_auth_state_cmd);
  d.add_task("sign_out", sign_out_cmd);
  d.add_task("start_browser_sign_in", start_browser_sign_in_cmd);
  d.add_inline("cancel_browser_sign_in", [](ipc::Args& a) -> ipc::Outcome {
    cancel_browser_sign_in(a.app());
    return ipc::Answer();
  });
}

}  // namespace pelnira::commands::auth
