#pragma once
// The account area's commands: get_auth_state, sign_out.
#include "framework/ipc.hpp"

namespace pelnira::commands::auth {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::auth";

// The bodies, callable without the dispatcher.
framework::Task<util::json> get_auth_state(framework::App& app);
framework::Task<void> sign_out(framework::App& app);

void register_auth_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::auth
