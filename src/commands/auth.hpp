#pragma once
// The account area's commands: get_auth_state, sign_out, start_browser_sign_in,
// cancel_browser_sign_in.
#include "framework/page/ipc.hpp"
#include "services/browser_auth.hpp"

namespace pelnira::commands::auth {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::auth";

// The bodies, callable without the dispatcher.
framework::Task<util::json> get_auth_state(framework::App& app);
framework::Task<void> sign_out(framework::App& app);
// Opens a new loopback listener (aborting the previous one) and answers its port and state.
util::Result<services::browser_auth::BrowserSignInStart> start_browser_sign_in(framework::App& app);
// Closes the running listener: a sign-in the user gave up on ends at once, not minutes later.
void cancel_browser_sign_in(framework::App& app);

void register_auth_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::auth
