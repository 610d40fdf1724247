/*
 * Installs and maintains the kernel callout driver's Windows service and the inbound ICMP firewall
 * rules. It does this by running sc.exe and netsh through the environment's process runner and by
 * reading the service's registry key. bootstrap_driver_service creates the service, or repoints
 * its ImagePath to the driver beside the executable, and then makes sure the firewall rules exist.
 * ensure_driver_service_running and stop_driver_service start and stop the service on demand.
 * Failures are logged, and only ensure_driver_service_running returns them.
 */
#include "services/tunnel/wfp_callout/driver_service.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "framework/desktop/autostart.hpp"
#include "framework/log.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;

namespace {

constexpr std::string_view kLogTarget = "pelnira_app_lib::services::tunnel::wfp_callout::driver_service";

struct FirewallRule {
  const char* name;
  const char* protocol;
};
// Each rule's protocol string is passed verbatim as netsh's protocol= argument.
constexpr std::array<FirewallRule, 3> kRules = {{{"Pelnira ICMP Echo Reply In", "icmpv4:0,any"},
                                                 {"Pelnira ICMP Unreachable In", "icmpv4:3,any"},
                                                 {"Pelnira ICMP Time Exceeded In", "icmpv4:11,any"}}};

// The service's registry key; driver_service_installed tests only whether this key exists.
std::string service_key_path() { return fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}", kServiceName); }

util::Result<platform::ProcessOutput> sc(const DriverServiceEnv& env, std::vector<std::string> args) {
  return env.runner->run("sc.exe", args);
}

util::Result<platform::ProcessOutput> netsh(const DriverServiceEnv& env, std::vector<std::string> args) {
  return env.runner->run("netsh", args);
}

// A missing key and an unreadable ImagePath both give none, which bootstrap treats as a service
// not yet created.
std::optional<std::string> stored_image_path(const DriverServiceEnv& env) {
  auto key = env.registry->open_key(platform::RegistryHive::LocalMachine, service_key_path(),
                                    platform::RegistryAccess::Read);
  if (!key.ok()) return std::nullopt;
  auto value = (*key)->read_string("ImagePath");
  if (!value.ok()) return std::nullopt;
  return *value;
}

}  // namespace

DriverServiceEnv default_driver_env() {
  // Wires in the live process runner, the system registry and the current-executable lookup.
  return DriverServiceEnv{platform::process_runner(), platform::system_registry(), framework::current_executable};
}

std::string strip_nt_path_prefix(std::string_view path) {
  std::string s = util::trim(path);
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  s = s.substr(b, e - b);
  while (s.rfind("\\??\\", 0) == 0) s.erase(0, 4);
  // Only A to Z are folded, and every other character keeps its case.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void bootstrap_driver_service(const DriverServiceEnv& env) {
  auto exe = env.current_exe();
  if (!exe.ok()) {
    log::warn(kLogTarget, "[wfp_callout] bootstrap: current_exe failed: {}", exe.error());
    return;
  }
  // A bare file name has no folder to look for the driver in, so nothing is done.
  if (!exe->has_parent_path()) return;
  const std::filesystem::path driver = exe->parent_path() / kDriverFolder / kDriverFile;
  std::error_code ec;
  // An error from exists counts as no driver. The firewall rules are left alone in that case too,
  // since that step comes at the end.
  if (!std::filesystem::exists(driver, ec)) {
    log::info(kLogTarget, "[wfp_callout] bootstrap: no driver at {}, skipping", driver.string());
    return;
  }
  // The service is registered with the NT form of the path, and a stored path is compared against
  // this same form.
  const std::string expected = "\\??\\" + driver.string();

  if (auto stored = stored_image_path(env); !stored) {
    log::info(kLogTarget, "[wfp_callout] bootstrap: creating driver service");
    auto r = sc(env, {"create", std::string(kServiceName), "type=", "kernel", "start=", "demand", "binPath=", expected,
                      "group=", "NDIS", "depend=", "TCPIP", "DisplayName=", std::string(kServiceDisplayName)});
    if (!r.ok()) {
      log::warn(kLogTarget, "[wfp_callout] bootstrap: sc create spawn failed: {}", r.error());
    } else if (r->exit_code == 0 || r->exit_code == 1073) {
      log::info(kLogTarget, "[wfp_callout] bootstrap: driver service created");
    } else {
      log::warn(kLogTarget, "[wfp_callout] bootstrap: sc create failed: {} {}", util::trim(r->stdout_text),
                util::trim(r->stderr_text));
    }
  } else if (strip_nt_path_prefix(*stored) == strip_nt_path_prefix(expected)) {
    // The paths match after normalisation, so differences in quoting, prefix or letter case do not
    // trigger a repoint.
    log::info(kLogTarget, "[wfp_callout] bootstrap: driver service healthy");
  } else {
    log::info(kLogTarget, "[wfp_callout] bootstrap: re-pointing driver service ({} -> {})", *stored, expected);
    // Only binPath is rewritten, and the other settings chosen at create are left as stored.
    auto r = sc(env, {"config", std::string(kServiceName), "binPath=", expected});
    if (!r.ok()) {
      log::warn(kLogTarget, "[wfp_callout] bootstrap: sc config spawn failed: {}", r.error());
    } else if (r->exit_code == 0) {
      log::info(kLogTarget, "[wfp_callout] bootstrap: driver service re-pointed");
    } else {
      log::warn(kLogTarget, "[wfp_callout] bootstrap: sc config failed: {} {}", util::trim(r->stdout_text),
                util::trim(r->stderr_text));
    }
  }
  // Runs whatever the outcome of the create or config step was.
  ensure_icmp_firewall_rules(env);
}

util::Status ensure_driver_service_running(const DriverServiceEnv& env) {
  auto q = sc(env, {"query", std::string(kServiceName)});
  if (!q.ok()) return util::err(fmt::format("Failed to run sc query: {}", q.error()));
  // A service that is already running needs no start; the check is a plain text search of sc's
  // output.
  if (q->stdout_text.find("RUNNING") != std::string::npos) {
    log::info(kLogTarget, "[wfp_callout] driver service already running");
    return {};
  }
  auto s = sc(env, {"start", std::string(kServiceName)});
  if (!s.ok()) return util::err(fmt::format("Failed to run sc start: {}", s.error()));
  // Counted as started: exit code 0, the text 1056 in either output stream, or RUNNING in stdout.
  const bool started = s->exit_code == 0 || s->stdout_text.find("1056") != std::string::npos ||
                       s->stderr_text.find("1056") != std::string::npos ||
                       s->stdout_text.find("RUNNING") != std::string::npos;
  if (started) {
    log::info(kLogTarget, "[wfp_callout] driver service started");
    return {};
  }
  // The error carries both of sc's output streams, trimmed.
  return util::err(fmt::format("Failed to start {}: {} {}", kServiceName, util::trim(s->stdout_text),
                               util::trim(s->stderr_text)));
}

void ensure_icmp_firewall_rules(const DriverServiceEnv& env) {
  // Only the first rule is looked up, and a zero exit for it is taken to mean that all three rules
  // exist.
  auto shown = netsh(env, {"advfirewall", "firewall", "show", "rule", fmt::format("name={}", kRules[0].name)});
  if (shown.ok() && shown->exit_code == 0) {
    log::info(kLogTarget, "[wfp_callout] bootstrap: firewall rules present");
    return;
  }
  log::info(kLogTarget, "[wfp_callout] bootstrap: adding Diagnostics firewall rules");
  for (const auto& rule : kRules) {
    // Deleting first keeps repeated launches from piling up rules of one name.
    (void)netsh(env, {"advfirewall", "firewall", "delete", "rule", fmt::format("name={}", rule.name)});
    // A failed add is logged and the loop moves on, so one failing rule does not stop the others
    // from being added.
    auto r = netsh(env, {"advfirewall", "firewall", "add", "rule", fmt::format("name={}", rule.name), "dir=in",
                         "action=allow", fmt::format("protocol={}", rule.protocol)});
    if (!r.ok()) {
      log::warn(kLogTarget, "[wfp_callout] bootstrap: netsh spawn failed for '{}': {}", rule.name, r.error());
    } else if (r->exit_code != 0) {
      log::warn(kLogTarget, "[wfp_callout] bootstrap: adding firewall rule '{}' failed: {}", rule.name,
                util::trim(r->stdout_text));
    }
  }
}

void stop_driver_service(const DriverServiceEnv& env) {
  log::info(kLogTarget, "[wfp_callout] stopping driver service");
  (void)sc(env, {"stop", std::string(kServiceName)});
}

bool driver_service_installed(const DriverServiceEnv& env) {
  auto key = env.registry->open_key(platform::RegistryHive::LocalMachine, service_key_path(),
                                    platform::RegistryAccess::Read);
  // Any successful open counts as installed; the ImagePath is not checked.
  if (key.ok()) {
    log::info(kLogTarget, "[wfp_callout] driver service '{}' found", kServiceName);
    return true;
  }
  log::info(kLogTarget, "[wfp_callout] driver service '{}' not found", kServiceName);
  return false;
}

}  // namespace pelnira::services::tunnel::wfp_callout
