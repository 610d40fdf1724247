// The callout engine's connect and disconnect on a real TUN device against wireguard-go as the
// relay in another namespace: traffic reaches the relay through the tunnel, and nothing of the
// tunnel is left once it is down or once a connect has failed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/app.hpp"
#include "platform/sim/machine_state.hpp"
#include "platform/sim/net/wfp_sim.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "platform/sim/net/wintun_sim.hpp"
#include "services/tunnel/wfp_callout/engine.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/relay_topology.hpp"
#include "test_support/run_task.hpp"
#include "test_support/threads.hpp"

using namespace pelnira::services::tunnel;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::test::RelayTopology;
using pelnira::test::threads_since;
using namespace std::chrono_literals;
namespace wgc = pelnira::wireguard::crypto;
namespace fw = pelnira::framework;

namespace {

class OneGame final : public pelnira::platform::ProcessList {
 public:
  explicit OneGame(std::string path) : path_(std::move(path)) {}
  std::vector<pelnira::platform::ProcessInfo> snapshot() override { return {{42, "cs2.exe", path_, pelnira::platform::program_user()}}; }

 private:
  std::string path_;
};

}  // namespace

TEST(TunnelEngineNet, ConnectCarriesTrafficAndDisconnectLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (auto missing = pelnira::test::missing_tools({"wireguard-go"}); !missing.empty())
    PELNIRA_MISSING(missing + " is not installed");
  RelayTopology topo;
  ASSERT_EQ(topo.setup(), "");
  wgc::Key priv{}, pub{};
  wgc::random_bytes(priv);
  wgc::x25519_public(pub.data(), priv.data());
  ASSERT_TRUE(topo.configure_relay(pub));

  const auto res = topo.dir() / "res";
  std::filesystem::create_directories(res / "callout-driver");
  std::ofstream(res / "callout-driver" / "wintun.dll") << "";
  const auto game = topo.dir() / "cs2.exe";
  std::ofstream(game) << "";

  pelnira::platform::sim::SimWfp wfp;
  // Everything runs on threads started inside our namespace, so the device and socket live there.
  topo.ours().in([&]() -> int {
    auto paths = fw::paths_under(topo.dir() / "app");
    paths.resources = res;
    fw::App app(fw::AppOptions{.paths = paths, .main_loop = nullptr});
    std::vector<std::string> events;
    std::mutex m;
    app.events().listen("tunnel-status", [&](const std::string& p) {
      std::lock_guard l(m);
      events.push_back(p);
    });
    WfpCalloutEngine::Options o;
    o.ensure_driver = [] { return pelnira::util::Status{}; };
    o.adapter.runner = std::make_shared<pelnira::platform::sim::SimProcessRunner>(
        std::make_shared<pelnira::platform::sim::MachineState>(topo.dir() / "machine"),
        std::make_shared<pelnira::platform::ChildProcessRunner>());
    o.wfp = &wfp;
    o.processes = std::make_shared<OneGame>(game.string());
    auto engine = std::make_shared<WfpCalloutEngine>(o);

    pelnira::services::WgConfig config;
    config.address = "10.99.0.1/24";
    config.endpoint = *pelnira::services::net::SocketAddr::parse("10.201.0.2:51820");
    config.private_key = priv;
    config.peer_public_key = topo.relay_public();
    config.persistent_keepalive = 25;

    auto exclusion_route = [&] {
      return topo.run_in(topo.ours(), {"ip", "route", "show", "10.201.0.2/32"}).output;
    };

    // The runtime's threads are all up once it has run a task.
    (void)pelnira::test::run_task(app.runtime(), engine->status());
    const auto idle_threads = pelnira::test::thread_ids();
    auto up = pelnira::test::run_task(app.runtime(), engine->connect(app, config, {"cs2.exe"}));
    if (!up.ok()) {
      ADD_FAILURE() << up.error();
      return 1;
    }
    EXPECT_EQ(wfp.filters().size(), 4u);
    EXPECT_EQ(threads_since(idle_threads), 5u);  // wintun-read/write, wg-encap/decap/timer
    EXPECT_NE(exclusion_route().find("via 10.201.0.2"), std::string::npos) << exclusion_route();
    // Bound to the tunnel's interface, as the redirect binds the game's sockets; unbound, the
    // relay's inner address is reached over the plain link and proves nothing.
    const auto before = topo.relay_view(pub);
    EXPECT_TRUE(before.found);
    const std::string tunnel_if =
        pelnira::platform::sim::linux_interface_name(std::string(wintun_adapter::kAdapterName));
    const auto ping = topo.run_in(topo.ours(), {"ping", "-c", "3", "-i", "0.2", "-W", "2", "-I", tunnel_if, "10.99.0.2"});
    EXPECT_EQ(ping.status, 0) << ping.all;
    EXPECT_GE(topo.relay_view_when(pub, [&](const auto& v) { return v.rx >= before.rx + 3 * 84; }).rx, before.rx + 3 * 84)
        << "three echo requests through the tunnel";

    EXPECT_TRUE(pelnira::test::run_task(app.runtime(), engine->disconnect(app)).ok());
    EXPECT_EQ(wfp.filters().size(), 0u);
    EXPECT_EQ(wfp.open_sessions(), 0u);
    EXPECT_EQ(threads_since(idle_threads), 0u);
    EXPECT_EQ(exclusion_route(), "") << "the endpoint's host route went with the tunnel";
    {
      std::lock_guard l(m);
      EXPECT_EQ(events, (std::vector<std::string>{"\"connecting\"", "\"connected\"", "\"disconnected\""}));
    }

    // A connect that fails after the adapter is up (the relay's port is closed, so the handshake
    // is refused at once) takes its host route away too, and leaves one it did not add alone.
    auto refused = config;
    refused.endpoint = *pelnira::services::net::SocketAddr::parse("10.201.0.2:51999");
    auto failed = pelnira::test::run_task(app.runtime(), engine->connect(app, refused, {"cs2.exe"}));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(exclusion_route(), "");
    EXPECT_EQ(topo.run_in(topo.ours(), {"ip", "route", "add", "10.201.0.2/32", "via", "10.201.0.2", "metric", "1"}).status,
              0);
    const std::string theirs = exclusion_route();
    EXPECT_NE(theirs, "");
    failed = pelnira::test::run_task(app.runtime(), engine->connect(app, refused, {"cs2.exe"}));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(exclusion_route(), theirs);
    EXPECT_EQ(threads_since(idle_threads), 0u);
    return 0;
  });
}
