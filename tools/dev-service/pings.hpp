#pragma once
// The stand-in's own relay-side measurement for "/pings": every relay server of the scenario
// pings the target from this host with the program's echo client, so a service started inside a
// network namespace reports what that namespace really sees; a server whose scenario entry names
// a network namespace (`pingFrom`, a path such as /var/run/netns/NAME: the local world's relays)
// pings from there, as a relay measures from its own host (see PingHosts).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dev-service/dev_service.hpp"
#include "dev-service/model.hpp"
#include "platform/icmp.hpp"

namespace pelnira::dev_service {

// Gap between one relay's echoes; relays measure side by side.
inline constexpr std::chrono::milliseconds kEchoGap{100};

// The network namespaces that the scenario's relays ping from: a thread of this process waits in
// each, entered when this is made (entering one takes root), and opens the echo sockets there.
// A service that gives up root once this is made still pings from its relays' hosts; those hosts
// must then let its group open datagram ICMP sockets (net.ipv4.ping_group_range).
class PingHosts {
 public:
  // `namespaces`: paths such as /var/run/netns/NAME. Returns once each is entered or has failed.
  explicit PingHosts(const std::vector<std::string>& namespaces);
  ~PingHosts();
  PingHosts(const PingHosts&) = delete;
  PingHosts& operator=(const PingHosts&) = delete;

  // An echo client on `ex` whose socket is in the namespace at `path`, or why there is none:
  // "cannot ping from PATH: ...".
  util::Result<std::unique_ptr<platform::icmp::EchoClient>> client_in(const std::string& path,
                                                                      boost::asio::any_io_executor ex);

 private:
  struct Host;
  std::map<std::string, std::unique_ptr<Host>> hosts_;
};

// The `pingFrom` namespaces of the scenario's servers, each once.
std::vector<std::string> ping_namespaces(const Scenario& scenario);

// The answer {"target", "results": [...]}: per relay its `count` echoes (a reply slower than
// `timeout_ms` counts as lost) and their statistics, or `ok` false with the last echo's failure
// when none came back.
boost::asio::awaitable<Reply> measure_pings(PingPlan plan, PingHosts& hosts);

}  // namespace pelnira::dev_service
