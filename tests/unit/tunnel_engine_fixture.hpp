#pragma once
// The callout engine over the in-memory Wintun library, the filtering platform stand-in and a
// WireGuard relay of the test's own on a loopback socket; shared by the engine and command tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "platform/sim/net/wfp_sim.hpp"
#include "platform/sim/net/wintun_sim.hpp"
#include "services/game_detection.hpp"
#include "services/tunnel/wfp_callout/engine.hpp"
#include "test_support/loop_relay.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"

namespace flog = pelnira::framework::log;
namespace fw = pelnira::framework;
namespace gd = pelnira::services::game_detection;
using namespace pelnira::services::tunnel;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::platform::ProcessInfo;
using pelnira::platform::ProcessOutput;
using pelnira::services::WgConfig;
using pelnira::test::LoopRelay;
using pelnira::test::run_task;
using namespace std::chrono_literals;

namespace {

class OkRunner final : public pelnira::platform::ProcessRunner {
 public:
  // Every run succeeds. Only a run of cmd gets output, a single fixed table line; any other
  // program gets empty text.
  pelnira::util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>&) override {
    if (program == "cmd") return ProcessOutput{0, 0, "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n", ""};
    return ProcessOutput{0, 0, "", ""};
  }
};

class Processes final : public pelnira::platform::ProcessList {
 public:
  // Returns a copy of the list taken under the lock and counts each call, so a test can check from
  // snapshots whether a connect scanned processes at all.
  std::vector<ProcessInfo> snapshot() override {
    std::lock_guard l(m);
    ++snapshots;
    return list;
  }
  std::mutex m;
  std::vector<ProcessInfo> list;
  int snapshots = 0;
};

// Every registry lookup finds nothing, so detection cannot find the game this way; it has to come
// from the cache or from the process list.
class NoRegistry final : public gd::RegistryReader {
 public:
  std::optional<std::string> read_string(gd::Hive, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

// Every reading of the steady clock is a second later, so a wait for an answer ends at once.
class RushingClock final : public pelnira::util::Clock {
 public:
  std::chrono::system_clock::time_point now_system() const override { return std::chrono::system_clock::now(); }
  // The counter is locked because the engine may read the clock from more than one thread. The
  // n-th call returns start_ plus n seconds, so the sixth reading is already past a 5 s limit.
  std::chrono::steady_clock::time_point now_steady() const override {
    std::lock_guard l(m_);
    return start_ + std::chrono::seconds(++ticks_);
  }
  // Nothing here waits on a timer; one would run in real time.
  std::unique_ptr<pelnira::util::ClockTimer> make_timer(const boost::asio::any_io_executor& ex) const override {
    return pelnira::util::SystemClock().make_timer(ex);
  }

 private:
  // These are mutable so that the const now_steady can advance the count.
  mutable std::mutex m_;
  mutable int ticks_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class TunnelEngineTest : public ::testing::Test {
 public:
  // ASSERT in SetUp ends the test before its body runs. The empty wintun.dll only has to exist at
  // res/callout-driver, which the WintunDll case removes; the loader below never opens it. The
  // empty game file gives ownership checks a real file to look at.
  void SetUp() override {
    ASSERT_TRUE(pelnira::wireguard::crypto::init());
    std::filesystem::create_directories(tmp.path() / "res" / "callout-driver");
    std::ofstream(tmp.path() / "res" / "callout-driver" / "wintun.dll") << "";
    std::ofstream(game) << "";
    auto paths = fw::paths_under(tmp.path());
    paths.resources = tmp.path() / "res";
    app = std::make_unique<fw::App>(fw::AppOptions{.paths = paths, .main_loop = nullptr});
    app->state().manage(registry);
    app->state().manage(std::make_shared<gd::SystemAccess>(
        gd::SystemAccess{std::make_shared<NoRegistry>(), [](const std::string&) { return std::optional<std::string>(); },
                         gd::local_file_system()}));
    // Connects in some tests run on their own threads and emit from there, so events is guarded by
    // events_m.
    app->events().listen("tunnel-status", [this](const std::string& p) {
      std::lock_guard l(events_m);
      events.push_back(p);
    });
    // The game is listed as CS2.exe while connects ask for cs2.exe, so the tests that find it by
    // process depend on a name match that ignores case. Both entries are owned by the player.
    processes->list = {{10, "other.exe", "/bin/other", user}, {11, "CS2.exe", game.string(), user}};
    // The relay is keyed to this test's public key so that it answers the handshake; the endpoint
    // and the peer key in config are taken from the relay.
    relay = std::make_unique<LoopRelay>(pelnira::test::public_of(priv));
    relay->start();
    config.address = "10.77.0.2/32";
    config.endpoint = relay->endpoint();
    config.private_key = priv;
    config.peer_public_key = relay->public_key();
    // Built last, because options() reads wintun, wfp, processes and user.
    engine = std::make_shared<WfpCalloutEngine>(options());
  }

  // The lambdas capture this, so driver_gate and driver_error are looked up on each call. A test
  // can also edit the returned Options and build a new engine from it.
  WfpCalloutEngine::Options options() {
    WfpCalloutEngine::Options o;
    o.ensure_driver = [this]() -> pelnira::util::Status {
      // Blocks step 1 until the test fulfils the promise, which holds a connect in the Connecting
      // state.
      if (driver_gate) driver_gate->wait();
      if (driver_error) return pelnira::util::err(*driver_error);
      return {};
    };
    // The path is ignored and the same MemoryWintun is handed out each time, so failures set on
    // wintun reach the engine.
    o.adapter.loader = [this](const std::string&) -> pelnira::util::Result<std::shared_ptr<pelnira::platform::wintun::Library>> {
      return std::shared_ptr<pelnira::platform::wintun::Library>(wintun);
    };
    o.adapter.runner = std::make_shared<OkRunner>();
    o.adapter.settle_pause = 0ms;
    // A raw pointer to the member. engine is declared after wfp, so it is destroyed first and
    // never outlives wfp.
    o.wfp = &wfp;
    o.processes = processes;
    o.user = user;
    return o;
  }

  pelnira::util::Status connect(std::vector<std::string> names = {"cs2.exe"}) {
    return run_task(app->runtime(), engine->connect(*app, config, std::move(names)));
  }
  pelnira::util::Status disconnect() { return run_task(app->runtime(), engine->disconnect(*app)); }
  TunnelStatus status() { return run_task(app->runtime(), engine->status()); }
  std::vector<std::string> seen() {
    std::lock_guard l(events_m);
    return events;
  }

  // Declared first, because game's initializer reads tmp.path() and members are initialized in
  // declaration order.
  pelnira::test::TempDir tmp;
  // The player: the user who runs the test, whose files the test makes.
  uint32_t user = static_cast<uint32_t>(::getuid());
  std::filesystem::path game = tmp.path() / "cs2.exe";
  std::shared_ptr<pelnira::services::app_registry::AppRegistryState> registry =
      std::make_shared<pelnira::services::app_registry::AppRegistryState>();
  std::unique_ptr<fw::App> app;
  std::shared_ptr<pelnira::platform::sim::MemoryWintun> wintun = std::make_shared<pelnira::platform::sim::MemoryWintun>();
  pelnira::platform::sim::SimWfp wfp;
  std::shared_ptr<Processes> processes = std::make_shared<Processes>();
  std::optional<std::string> driver_error;
  std::optional<std::shared_future<void>> driver_gate;
  pelnira::wireguard::Key priv = pelnira::test::random_key();
  std::unique_ptr<LoopRelay> relay;
  // Set only by the SilentRelay case; as a member, its socket stays bound through that connect.
  std::unique_ptr<LoopRelay> silent;
  WgConfig config;
  std::shared_ptr<WfpCalloutEngine> engine;
  std::mutex events_m;
  std::vector<std::string> events;
};

// The events of a failed connect: connecting, then disconnected, with no connected in between.
const std::vector<std::string> kUpDown = {"\"connecting\"", "\"disconnected\""};

}  // namespace

