#pragma once
// Stand-ins for the Wintun library.
//  - MemoryWintun: adapters and sessions in memory, for unit tests: the test plays the system,
//    handing packets to the adapter and taking what the program wrote, and can make any
//    operation fail.
//  - TunWintun: each adapter is a real TUN device (root), named after the adapter (a valid Linux
//    interface name of at most 15 bytes) and registered with the tool stand-ins under its alias,
//    so that netsh and route configure the device itself. The device is created in the network
//    namespace of the calling thread.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sim/net/windows_tools.hpp"
#include "platform/wintun.hpp"

namespace pelnira::platform::sim {

class MemoryWintun final : public wintun::Library, public std::enable_shared_from_this<MemoryWintun> {
 public:
  struct Failures {
    std::optional<std::string> open, create, alias, session, allocate;
  };
  // The system's side of one adapter's session.
  struct Wire {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> to_program;  // what receive_packet hands out
    std::vector<std::vector<uint8_t>> written;    // what the program sent
    bool ended = false;
    bool session_started = false;
  };

  explicit MemoryWintun(NetworkAdapters& adapters = network_adapters()) : adapters_(adapters) {}

  util::Result<std::shared_ptr<wintun::Adapter>> open_adapter(const std::string& name) override;
  util::Result<std::shared_ptr<wintun::Adapter>> create_adapter(const std::string& name, const std::string& tunnel_type,
                                                                const wintun::Guid& requested_guid) override;

  // An adapter left from an earlier run.
  void add_existing(const std::string& name, const std::string& alias);
  Failures& failures() { return failures_; }
  std::shared_ptr<Wire> wire(const std::string& name);
  int created_count() const { return created_; }
  std::string last_tunnel_type() const { return last_type_; }

  // Hands a packet to the program, as the system sending into the adapter.
  void inject(const std::string& name, std::vector<uint8_t> packet);

 private:
  struct Entry {
    std::string alias;
    std::shared_ptr<Wire> wire;
  };
  std::shared_ptr<wintun::Adapter> make(const std::string& name);
  mutable std::mutex m_;
  std::map<std::string, Entry> adapters_by_name_;
  NetworkAdapters& adapters_;
  Failures failures_;
  int created_ = 0;
  std::string last_type_;
};

class TunWintun final : public wintun::Library {
 public:
  explicit TunWintun(NetworkAdapters& adapters = network_adapters()) : adapters_(adapters) {}
  util::Result<std::shared_ptr<wintun::Adapter>> open_adapter(const std::string& name) override;
  util::Result<std::shared_ptr<wintun::Adapter>> create_adapter(const std::string& name, const std::string& tunnel_type,
                                                                const wintun::Guid& requested_guid) override;

 private:
  NetworkAdapters& adapters_;
};

// "Pelnira Tunnel" -> "pelnira-tunnel": lower case, anything but letters, digits, '-' and '_'
// becomes '-', at most 15 bytes.
std::string linux_interface_name(const std::string& adapter_name);

}  // namespace pelnira::platform::sim
