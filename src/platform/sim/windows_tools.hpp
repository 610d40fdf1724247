#pragma once
// Stand-ins for the Windows tools the program runs: "sc.exe" (driver services), "netsh"
// (firewall rules; an adapter's address, MTU and routes), "route" (host routes) and "cmd"
// (only "route print ... | findstr ..."). They answer with the real tools' exit codes and
// output shapes and keep what they change in the machine-state file:
//   {"services": {NAME: {"running": bool}},          the configuration lives in the registry key
//                                                     HKLM\SYSTEM\CurrentControlSet\Services\NAME
//    "firewall": {"rules": [{"name", "dir", "action", "protocol"}]},
//    "network":  {"interfaces": {ALIAS: {"address", "mask", "mtu"}},
//                 "routes": [{"destination", "mask", "gateway", "interface", "metric"}]}}
// An adapter backed by a real Linux device is registered with its interface name; netsh and
// route then apply the address, MTU and routes to that device with `ip`, and the kernel's
// own table is what they report. Every other program runs as a real child.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"
#include "platform/sim/machine_state.hpp"

namespace pelnira::platform::sim {

// Adapters the tools know, by alias (compared without regard to case).
class NetworkAdapters {
 public:
  // `linux_name`: the real device behind the adapter, or none for an in-memory adapter.
  void add(const std::string& alias, std::optional<std::string> linux_name);
  void remove(const std::string& alias);
  // Whether the alias is known, and the device behind it.
  std::optional<std::optional<std::string>> find(const std::string& alias) const;
  bool any_real_device() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::optional<std::string>> by_alias_;
};

NetworkAdapters& network_adapters();

class SimProcessRunner final : public ProcessRunner {
 public:
  SimProcessRunner(std::shared_ptr<MachineState> machine, std::shared_ptr<ProcessRunner> children,
                   NetworkAdapters& adapters = network_adapters());
  util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  ProcessOutput sc(const std::vector<std::string>& args);
  ProcessOutput netsh(const std::vector<std::string>& args);
  ProcessOutput netsh_firewall_rule(const std::string& verb, const std::vector<std::string>& args);
  ProcessOutput netsh_set_address(const std::vector<std::string>& args);
  ProcessOutput netsh_set_subinterface(const std::vector<std::string>& args);
  ProcessOutput netsh_add_route(const std::vector<std::string>& args);
  ProcessOutput route(const std::vector<std::string>& args);
  ProcessOutput route_delete(const std::vector<std::string>& args);
  ProcessOutput ip_route(const std::vector<std::string>& args, std::string_view change,
                         std::pair<std::string_view, std::string_view> known);
  ProcessOutput cmd(const std::vector<std::string>& args);
  std::string route_print(const std::string& filter);
  ProcessOutput ip(const std::vector<std::string>& args);

  std::shared_ptr<MachineState> machine_;
  std::shared_ptr<ProcessRunner> children_;
  NetworkAdapters& adapters_;
};

}  // namespace pelnira::platform::sim
