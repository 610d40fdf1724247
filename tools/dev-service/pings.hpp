#pragma once
// The stand-in's own relay-side measurement for "/pings": every relay server of the scenario
// pings the target from this host with the program's echo client, so a service started inside a
// network namespace reports what that namespace really sees; a server whose scenario entry names
// a network namespace (`pingFrom`, a path such as /var/run/netns/NAME: the local world's relays)
// pings from there, as a relay measures from its own host (root).
#include <boost/asio/awaitable.hpp>

#include "dev-service/dev_service.hpp"
#include "dev-service/model.hpp"

namespace pelnira::dev_service {

// Gap between one relay's echoes; relays measure side by side.
inline constexpr std::chrono::milliseconds kEchoGap{100};

// The answer {"target", "results": [...]}: per relay its `count` echoes (a reply slower than
// `timeout_ms` counts as lost) and their statistics, or `ok` false with the last echo's failure
// when none came back.
boost::asio::awaitable<Reply> measure_pings(PingPlan plan);

}  // namespace pelnira::dev_service
