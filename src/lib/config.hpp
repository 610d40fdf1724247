#pragma once
// The program's own application configuration: every value fixed at build time. The updater's
// endpoint on the service's download host (with the path "/api/download/updater" and the query
// "target={{target}}-{{arch}}&current_version={{current_version}}") and the update signing key
// are deployment values from the build settings PELNIRA_UPDATER_ENDPOINT and
// PELNIRA_UPDATER_PUBKEY.
#include <cstddef>
#include <functional>
#include <string_view>

#include "framework/config.hpp"
#include "util/result.hpp"

namespace pelnira::lib::config {

inline constexpr std::string_view kProductName = "Pelnira";
inline constexpr std::string_view kVersion = "0.23.0";
inline constexpr std::string_view kIdentifier = "com.pelnira.app";
inline constexpr std::string_view kPackageName = "pelnira-app";

inline constexpr size_t kConfigStackBytes = 8'388'608;

// Builds the configuration from the given deployment values; fails on an endpoint that is not
// HTTPS or a public key that is not standard base64. An empty endpoint configures none.
util::Result<framework::AppConfig> build(const std::string& updater_endpoint, const std::string& updater_pubkey);
// The same with the values this program was built with.
util::Result<framework::AppConfig> build();

// Runs `fn` on a new thread with an 8 MiB stack and waits for it. A thread that cannot be
// created stops the program with "unable to create thread with 8MiB stack".
void run_on_config_thread(const std::function<void()>& fn);

// Builds the configuration on its own thread. A failed build writes a line to standard error
// and ends the process with exit code 101.
framework::AppConfig build_on_thread();

}  // namespace pelnira::lib::config
