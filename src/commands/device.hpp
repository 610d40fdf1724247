#pragma once
// The device commands: the device's WireGuard key, the account profile and the relay list.
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/page/ipc.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::commands::device {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::device";

// The signed-in account's profile as "/me" answers it.
struct MeResponse {
  std::string id;
  std::optional<std::string> email, name, image;
  std::string createdAt;

  static util::Result<MeResponse> from_json(const util::json& v);
  util::ordered_json to_json() const;
};

framework::Task<util::Result<std::string>> init_device(framework::App& app, std::string clerk_user_id);
framework::Task<util::Result<MeResponse>> get_me(framework::App& app);
framework::Task<util::Result<util::ordered_json>> sync_servers(framework::App& app);
framework::Task<util::Result<util::ordered_json>> retry_enroll(framework::App& app);

void register_device_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::device
