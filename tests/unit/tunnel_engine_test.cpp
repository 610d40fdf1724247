// The callout engine's connect and disconnect over the in-memory Wintun library, the filtering
// platform stand-in and a WireGuard relay of the test's own on a loopback socket.
#include "tunnel_engine_fixture.hpp"
#include "test_support/eventually.hpp"

// The cases pin how lenient the parser is. A missing, non-numeric, negative, empty or too-large
// prefix falls back to 24. "+8" reads as 8, 99 is kept without a range check, and "16/7" reads 16.
// The address part must be exactly four octets with no leading space. The last case is built with
// an explicit length so the NUL and the text after it are part of the input.
TEST(TunnelAddress, PrefixAndAddressForms) {
  struct Case {
    std::string text;
    int prefix;  // -1: fails
  } cases[] = {{"10.0.0.2/32", 32}, {"10.0.0.2", 24},   {"10.0.0.2/ab", 24}, {"10.0.0.2/-8", 24},
               {"10.0.0.2/", 24},   {"10.0.0.2/256", 24}, {"10.0.0.2/+8", 8},  {"10.0.0.2/99", 99},
               {"10.0.0.2/16/7", 16}, {"", -1},          {"10.0.0/24", -1},   {" 10.0.0.2/24", -1},
               {std::string("10.0.0.2\0zzz/32", 15), -1}};
  for (const auto& c : cases) {
    auto r = parse_tunnel_address(c.text);
    if (c.prefix < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      // Every refused form gives this same text.
      EXPECT_EQ(r.error(), "Invalid tunnel IP: invalid IPv4 address syntax");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->prefix_len, c.prefix) << c.text;
      EXPECT_EQ(r->ip, (Ipv4Octets{10, 0, 0, 2}));
    }
  }
}

TEST_F(TunnelEngineTest, ConnectRunsTheNineStepsThenDisconnectLeavesNothing) {
  flog::Capture cap;
  // Both names are allowed, but only the first is redirected, as the connected line shows.
  ASSERT_TRUE(connect({"cs2.exe", "other.exe"}).ok());
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"connecting\"", "\"connected\""}));
  EXPECT_EQ(status(), TunnelStatus::Connected);
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(cap.contains("step " + std::to_string(i) + "/9")) << i;
  EXPECT_TRUE(cap.contains("[wfp_callout] found app path from running process: " + game.string()));
  EXPECT_TRUE(cap.contains("[wfp_callout] step 3/9: tunnel_ip=10.77.0.2, prefix_len=32"));
  EXPECT_TRUE(cap.contains("[wfp_callout] step 5/9: channels created (capacity=256)"));
  EXPECT_TRUE(cap.contains("[wfp_callout] connected \u2014 WFP redirect for cs2.exe"));
  // The found path is remembered; only the first allowed name is redirected.
  EXPECT_EQ(registry->cached_exe_path("cs2.exe"), game.string());
  EXPECT_EQ(wfp.filters().size(), 4u);
  EXPECT_EQ(wfp.open_sessions(), 1u);
  ASSERT_TRUE(engine->connected_since().has_value());
  // connected_since is milliseconds since the epoch, so it must lie within the last minute and not
  // in the future.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*engine->connected_since(), static_cast<uint64_t>(now_ms));
  EXPECT_GT(*engine->connected_since(), static_cast<uint64_t>(now_ms - 60000));
  EXPECT_FALSE(engine->quality().has_value());

  ASSERT_TRUE(disconnect().ok());
  EXPECT_EQ(seen().back(), "\"disconnected\"");
  EXPECT_TRUE(cap.contains("[wfp_callout] disconnect called"));
  EXPECT_TRUE(cap.contains("[wfp_callout] disconnected"));
  EXPECT_EQ(status(), TunnelStatus::Disconnected);
  EXPECT_FALSE(engine->connected_since().has_value());
  EXPECT_FALSE(engine->has_active_tunnel());
  EXPECT_EQ(wfp.filters().size(), 0u);
  EXPECT_EQ(wfp.open_sessions(), 0u);

  // A second disconnect does nothing at all.
  const auto before = seen().size();
  ASSERT_TRUE(disconnect().ok());
  EXPECT_EQ(seen().size(), before);
}

// The engine's connect, disconnect and status are these operations, callable on their own.
TEST_F(TunnelEngineTest, ConnectAndDisconnectSequencesAndReadStatus) {
  // Unlike status(), read_status is called directly, without run_task.
  ASSERT_TRUE(run_task(app->runtime(), connect_sequence(*engine, *app, config, {"cs2.exe"})).ok());
  EXPECT_EQ(read_status(*engine), TunnelStatus::Connected);
  EXPECT_TRUE(engine->has_active_tunnel());
  ASSERT_TRUE(run_task(app->runtime(), disconnect_sequence(*engine, *app)).ok());
  EXPECT_EQ(read_status(*engine), TunnelStatus::Disconnected);
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"connecting\"", "\"connected\"", "\"disconnected\""}));
  EXPECT_EQ(wfp.open_sessions(), 0u);
}

TEST_F(TunnelEngineTest, CachedPathIsUsedWithoutASnapshot) {
  // Cached before the capture starts, so snapshots staying at zero shows the connect never scanned
  // processes.
  registry->set_exe_path(*app, "cs2.exe", game.string());
  flog::Capture cap;
  ASSERT_TRUE(connect().ok());
  EXPECT_EQ(processes->snapshots, 0);
  EXPECT_TRUE(cap.contains("[wfp_callout] using cached app path: " + game.string()));
  ASSERT_TRUE(disconnect().ok());
}

// Another user's program of the game's name, or a cached file of theirs, is not the player's game.
TEST_F(TunnelEngineTest, OnlyThePlayersProcessesAndFilesAreTheGame) {
  const auto theirs = tmp.path() / "shared" / "cs2.exe";
  std::filesystem::create_directories(theirs.parent_path());
  std::ofstream(theirs) << "";
  // One game process belongs to another user and the other has no owner; both are refused, and
  // nothing is cached.
  processes->list = {{20, "cs2.exe", theirs.string(), user + 1}, {21, "cs2.exe", game.string(), std::nullopt}};
  EXPECT_EQ(connect().error(), "GAME_NOT_FOUND:cs2.exe");
  EXPECT_FALSE(registry->cached_exe_path("cs2.exe").has_value());

  // The first half has already run. Making the file truly another user's needs chown, which only
  // root may do.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  ASSERT_EQ(::chown(theirs.c_str(), user + 1, user + 1), 0);
  // Their file, even in the player's own process list, and even cached, is dropped.
  processes->list = {{20, "cs2.exe", theirs.string(), user}, {11, "cs2.exe", game.string(), user}};
  registry->set_exe_path(*app, "cs2.exe", theirs.string());
  flog::Capture cap;
  ASSERT_TRUE(connect().ok());
  EXPECT_TRUE(cap.contains("[wfp_callout] cached path " + theirs.string() + " belongs to another user, dropped; searching..."));
  EXPECT_TRUE(cap.contains("[wfp_callout] found app path from running process: " + game.string()));
  EXPECT_EQ(registry->cached_exe_path("cs2.exe"), game.string());
  ASSERT_TRUE(disconnect().ok());
}

namespace {

// A step that fails: how the test makes it fail, and the text it fails with ("{tmp}" stands for
// the test's folder).
struct FailedStep {
  std::string name;
  std::function<void(TunnelEngineTest&)> arrange;
  std::string error;
  // Makes gtest print the case's name instead of the struct's bytes.
  friend void PrintTo(const FailedStep& c, std::ostream* os) { *os << c.name; }
};

class TunnelEngineFailedStep : public TunnelEngineTest, public ::testing::WithParamInterface<FailedStep> {};

}  // namespace

TEST_P(TunnelEngineFailedStep, EmitsDisconnectedAndReturnsItsText) {
  // Runs before the capture and the connect, because it may replace the engine.
  GetParam().arrange(*this);
  std::string error = GetParam().error;
  // Replaces the first "{tmp}" only; 5 is its length. For example, "wintun.dll not found at
  // {tmp}/res/..." becomes the test folder's real path.
  if (auto at = error.find("{tmp}"); at != std::string::npos) error.replace(at, 5, tmp.path().string());
  flog::Capture cap;
  auto r = connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), error);
  EXPECT_EQ(seen(), kUpDown);
  EXPECT_TRUE(cap.contains("[wfp_callout] connect failed: " + error));
  EXPECT_EQ(status(), TunnelStatus::Disconnected);
  EXPECT_FALSE(engine->connected_since().has_value());
  EXPECT_FALSE(engine->has_active_tunnel());
  EXPECT_EQ(wfp.open_sessions(), 0u);
  // A failed connect leaves the engine free for the next one.
  const auto before = seen().size();
  // No event follows, which shows the failed connect left no tunnel behind for the disconnect to
  // tear down.
  ASSERT_TRUE(disconnect().ok());
  EXPECT_EQ(seen().size(), before);
}

// There is one case per failing step, named by the lambda at the end, so each shows up as
// Steps/TunnelEngineFailedStep.EmitsDisconnectedAndReturnsItsText/Driver and so on.
INSTANTIATE_TEST_SUITE_P(
    Steps, TunnelEngineFailedStep,
    ::testing::Values(
        FailedStep{"Driver", [](TunnelEngineTest& t) { t.driver_error = "Failed to start callout driver service: 1058"; },
                   "Failed to start callout driver service: 1058"},
        FailedStep{"NoGame", [](TunnelEngineTest& t) { t.processes->list.clear(); }, "GAME_NOT_FOUND:cs2.exe"},
        FailedStep{"Address", [](TunnelEngineTest& t) { t.config.address = "10.77.0/32"; },
                   "Invalid tunnel IP: invalid IPv4 address syntax"},
        FailedStep{"WintunDll",
                   [](TunnelEngineTest& t) { std::filesystem::remove(t.tmp.path() / "res/callout-driver/wintun.dll"); },
                   "wintun.dll not found at {tmp}/res/callout-driver/wintun.dll"},
        FailedStep{"Ipv6",
                   [](TunnelEngineTest& t) {
                     // The dereference assumes the literal parses; the engine refuses the IPv6
                     // endpoint before any handshake.
                     t.config.endpoint = *pelnira::services::net::SocketAddr::parse("[::1]:51820");
                   },
                   "IPv6 WG endpoints not supported"},
        FailedStep{"SilentRelay",
                   [](TunnelEngineTest& t) {
                     // A bound socket that never answers; the session's clock runs fast so the wait ends at once.
                     t.silent = std::make_unique<LoopRelay>(pelnira::test::public_of(t.priv));
                     t.config.endpoint = t.silent->endpoint();
                     // A fresh Options with the fast clock replaces the engine SetUp built, before
                     // any connect.
                     auto o = t.options();
                     o.session.clock = std::make_shared<RushingClock>();
                     t.engine = std::make_shared<WfpCalloutEngine>(o);
                   },
                   "WireGuard handshake timed out after 5s"},
        FailedStep{"Wintun", [](TunnelEngineTest& t) { t.wintun->failures().create = "Failed to create adapter: denied"; },
                   "Failed to create wintun adapter: Failed to create adapter: denied"},
        FailedStep{"NothingRedirected",
                   [](TunnelEngineTest& t) {
                     // The check's text passes through unchanged and names the game's full path,
                     // which the expected text gives as {tmp}/cs2.exe.
                     t.wfp.set_redirect_check([](const std::string& path) {
                       return pelnira::util::err("The callout driver holds nothing for '" + path + "'");
                     });
                   },
                   "The callout driver holds nothing for '{tmp}/cs2.exe'"}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return info.param.name; });

// What a failed step built goes in reverse order of creation: filters, then session, then adapter.
TEST_F(TunnelEngineTest, FailedStepReleasesFiltersThenSessionThenAdapter) {
  // Gives the index of the first exact match, or the number of messages if there is none; that is
  // why the failed line is asserted to be present first.
  auto position = [](const flog::Capture& cap, const std::string& line) {
    const auto msgs = cap.messages();
    return std::find(msgs.begin(), msgs.end(), line) - msgs.begin();
  };
  wfp.fail_next("filter_add", 5);
  flog::Capture cap;
  auto r = connect();
  ASSERT_FALSE(r.ok());
  const auto closed = position(cap, "[wfp_callout] WFP session closed (all filters auto-cleaned)");
  const auto session = position(cap, "[wireguard] session stopped");
  const auto adapter = position(cap, "[wintun] adapter stopped");
  const auto failed = position(cap, "[wfp_callout] connect failed: " + r.error());
  ASSERT_LT(failed, static_cast<long>(cap.messages().size()));
  EXPECT_LT(closed, session);
  EXPECT_LT(session, adapter);
  EXPECT_LT(adapter, failed);
  EXPECT_EQ(wfp.open_sessions(), 0u);
}

TEST_F(TunnelEngineTest, ASecondConnectIsRefusedWithoutAnEvent) {
  ASSERT_TRUE(connect().ok());
  const auto before = seen();
  // Refused before any event is emitted, and the tunnel that is up stays Connected.
  auto r = connect();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Already connected");
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(status(), TunnelStatus::Connected);
  ASSERT_TRUE(disconnect().ok());
}

TEST_F(TunnelEngineTest, TwoConnectsAtOnceGiveOneTunnel) {
  std::promise<void> gate;
  // The first connect to reach step 1 waits on this gate while the other finds the engine busy.
  driver_gate = gate.get_future().share();
  std::promise<pelnira::util::Status> first, second;
  auto f1 = first.get_future();
  auto f2 = second.get_future();
  std::thread a([&] { first.set_value(connect()); });
  std::thread b([&] { second.set_value(connect()); });
  // One of them is refused while the other waits at step 1. The gate opens and both threads are
  // joined before any assertion, so a failure fails this test rather than aborting the binary.
  auto ready = [](std::future<pelnira::util::Status>& f) { return f.wait_for(0ms) == std::future_status::ready; };
  // Polls for up to 3 s. If neither answered, refused points at f2, but the assertion after the
  // joins fails first.
  const bool one_answered = pelnira::test::eventually([&] { return ready(f1) || ready(f2); }, 3s);
  auto refused = ready(f1) ? &f1 : &f2;
  gate.set_value();
  a.join();
  b.join();
  ASSERT_TRUE(one_answered) << "neither connect answered while the other waited";
  auto r = refused->get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Already connected");
  auto other = refused == &f1 ? f2.get() : f1.get();
  EXPECT_TRUE(other.ok()) << other.error();
  // Only one connecting/connected pair, so the refused connect emitted nothing.
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"connecting\"", "\"connected\""}));
  EXPECT_EQ(wfp.filters().size(), 4u);
  ASSERT_TRUE(disconnect().ok());
  EXPECT_EQ(wfp.open_sessions(), 0u);
}

TEST_F(TunnelEngineTest, DisconnectDuringConnectWaitsAndTearsDown) {
  std::promise<void> gate;
  driver_gate = gate.get_future().share();
  std::promise<pelnira::util::Status> connected;
  auto fc = connected.get_future();
  std::thread a([&] { connected.set_value(connect()); });
  if (!pelnira::test::eventually([&] { return status() == TunnelStatus::Connecting; })) {
    // Opening the gate and joining before FAIL matters, because destroying a joinable std::thread
    // calls std::terminate.
    gate.set_value();
    a.join();
    FAIL() << "the connect never reached connecting";
  }
  std::promise<pelnira::util::Status> disconnected;
  auto fd = disconnected.get_future();
  std::thread b([&] { disconnected.set_value(disconnect()); });
  // Still pending after 50 ms, so the disconnect waits for the held connect rather than cutting
  // in.
  EXPECT_EQ(fd.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  a.join();
  b.join();
  EXPECT_TRUE(fc.get().ok());
  EXPECT_TRUE(fd.get().ok());
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"connecting\"", "\"connected\"", "\"disconnected\""}));
  EXPECT_EQ(status(), TunnelStatus::Disconnected);
  EXPECT_FALSE(engine->has_active_tunnel());
  EXPECT_EQ(wfp.open_sessions(), 0u);
  // The engine is free again.
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(disconnect().ok());
}

TEST_F(TunnelEngineTest, StopRequestedTunnelIsTornDownByTheNextConnectOrADisconnect) {
  ASSERT_TRUE(connect().ok());
  engine->request_stop();
  // request_stop only sets a flag: the status and the held tunnel stay as they were.
  EXPECT_EQ(status(), TunnelStatus::Connected);
  EXPECT_TRUE(engine->has_active_tunnel());
  // The stopped tunnel still holds its filters until a connect replaces it.
  flog::Capture cap;
  // This succeeds instead of answering "Already connected", because the stopped tunnel is torn
  // down first.
  ASSERT_TRUE(connect().ok());
  // Still one session and four filters, so the old tunnel was replaced and not added to.
  EXPECT_EQ(wfp.open_sessions(), 1u);
  EXPECT_EQ(wfp.filters().size(), 4u);
  engine->request_stop();
  // A disconnect acts whenever a tunnel is held, flag or not.
  ASSERT_TRUE(disconnect().ok());
  EXPECT_EQ(seen().back(), "\"disconnected\"");
  EXPECT_EQ(wfp.open_sessions(), 0u);
  EXPECT_FALSE(engine->has_active_tunnel());
}
