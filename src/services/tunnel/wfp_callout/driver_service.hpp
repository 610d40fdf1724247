#pragma once
// The outside callout driver's kernel service: kept registered and pointed at the shipped file,
// started before each connect, stopped at exit; plus the inbound ICMP firewall rules that the
// diagnostics need. Everything goes through "sc.exe", "netsh" and one registry read; all calls block.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process_runner.hpp"
#include "platform/registry.hpp"
#include "util/result.hpp"

namespace pelnira::services::tunnel::wfp_callout {

inline constexpr std::string_view kServiceName = "ProtonVPNCallout";
inline constexpr std::string_view kServiceDisplayName = "ProtonVPN Callout";
inline constexpr std::string_view kDriverFolder = "callout-driver";
inline constexpr std::string_view kDriverFile = "ProtonVPN.CalloutDriver.sys";

// What the driver service code talks to; tests give their own.
struct DriverServiceEnv {
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::Registry> registry;
  std::function<util::Result<std::filesystem::path>()> current_exe;
};
// The machine's runner and registry and this process's executable.
DriverServiceEnv default_driver_env();

// Once per launch: create or re-point the service, then the firewall rules.
void bootstrap_driver_service(const DriverServiceEnv& env = default_driver_env());
// Before each connect; the error is the connect's.
util::Status ensure_driver_service_running(const DriverServiceEnv& env = default_driver_env());
void ensure_icmp_firewall_rules(const DriverServiceEnv& env = default_driver_env());
void stop_driver_service(const DriverServiceEnv& env = default_driver_env());
bool driver_service_installed(const DriverServiceEnv& env = default_driver_env());
// Trimmed, quotes and "\??\" prefixes dropped, ASCII letters lower-cased.
std::string strip_nt_path_prefix(std::string_view path);

}  // namespace pelnira::services::tunnel::wfp_callout
