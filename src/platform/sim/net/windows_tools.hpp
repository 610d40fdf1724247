#pragma once
// Stand-ins for the Windows tools the program runs: "sc.exe" (driver services), "netsh"
// (firewall rules; an adapter's address, MTU and routes), "route" (host routes) and "cmd"
// (only "route print ... | findstr ..."). They answer with the real tools' exit codes and
// output shapes and keep what they change in the machine-state file:
//   {"services": {NAME: {"running": bool}},          the configuration lives in the registry key
//                                                     HKLM\SYSTEM\CurrentControlSet\Services\NAME
// A kernel driver whose image file has a stand-in in this process (KernelDriver) runs only while
// that stand-in is loaded here: "sc query", "start" and "stop" ask it, not the file, so a run
// that was killed leaves no service that claims to run. Its entry records who loaded it
// ({"running", "pid", and what the stand-in describes}) for whoever reads the file.
//    "firewall": {"rules": [{"name", "dir", "action", "protocol"}]},
//    "network":  {"interfaces": {ALIAS: {"address", "mask", "mtu"}},
//                 "routes": [{"destination", "mask", "gateway", "interface", "metric"}]}}
// An adapter backed by a real Linux device is registered with its interface name; netsh and
// route then apply the address, MTU and routes to that device with `ip` (through rights::client()), and the kernel's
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
#include "platform/sim/net/rights/work.hpp"

namespace pelnira::platform::sim {

// The program's policy rule and table for the tunnel's address, and the mark of its host routes
// (rights/work.hpp): every change of the kernel's tables goes through rights::client(), which
// writes the network tool's words from typed values.
using rights::kRouteProtocol;
using rights::kSourceRulePriority;
using rights::kSourceTable;
// The policy rule of an adapter that goes (its address), taken back.
void remove_source_routing(const std::string& address);

// Adapters the tools know, by alias (compared without regard to case).
class NetworkAdapters {
 public:
  // `linux_name`: the real device behind the adapter, or none for an in-memory adapter.
  void add(const std::string& alias, std::optional<std::string> linux_name);
  // Forgets the adapter; gives the address of its policy rule, when one was added for it.
  std::optional<std::string> remove(const std::string& alias);
  void set_source_rule(const std::string& alias, const std::string& address);
  // Whether the alias is known, and the device behind it.
  std::optional<std::optional<std::string>> find(const std::string& alias) const;
  bool any_real_device() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::optional<std::string>> by_alias_;
  std::map<std::string, std::string> source_rules_;  // by alias as added
};

NetworkAdapters& network_adapters();

// A kernel driver's stand-in in this process, loaded by "sc start" and unloaded by "sc stop".
class KernelDriver {
 public:
  // Why it did not load: the sc error code and a text that says what the user can do.
  struct LoadFailure {
    int code = 0;
    std::string message;
  };
  virtual ~KernelDriver() = default;
  virtual std::optional<LoadFailure> load() = 0;
  virtual void unload() = 0;
  virtual bool loaded() const = 0;
  // What it holds, recorded with the service in the machine state.
  virtual util::json describe() const { return util::json::object(); }
};
// Stand-ins by the file name of the image they replace, compared without regard to case.
using KernelDrivers = std::map<std::string, std::shared_ptr<KernelDriver>>;

class SimProcessRunner final : public ProcessRunner {
 public:
  SimProcessRunner(std::shared_ptr<MachineState> machine, std::shared_ptr<ProcessRunner> children,
                   NetworkAdapters& adapters = network_adapters(), KernelDrivers drivers = {});
  util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  ProcessOutput sc(const std::vector<std::string>& args);
  ProcessOutput netsh(const std::vector<std::string>& args);
  ProcessOutput netsh_firewall_rule(const std::string& verb, const std::vector<std::string>& args);
  ProcessOutput netsh_set_address(const std::vector<std::string>& args);
  ProcessOutput netsh_set_subinterface(const std::vector<std::string>& args);
  ProcessOutput netsh_add_route(const std::vector<std::string>& args);
  std::string source_route(const std::string& alias, const std::string& device);
  ProcessOutput route(const std::vector<std::string>& args);
  ProcessOutput route_delete(const std::vector<std::string>& args);
  ProcessOutput cmd(const std::vector<std::string>& args);
  std::string route_print(const std::string& filter);

  std::shared_ptr<MachineState> machine_;
  std::shared_ptr<ProcessRunner> children_;
  NetworkAdapters& adapters_;
  KernelDrivers drivers_;
};

}  // namespace pelnira::platform::sim
