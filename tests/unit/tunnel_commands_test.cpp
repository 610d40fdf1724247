// The tunnel commands against the stand-in service over HTTP, with the callout engine over the
// in-memory Wintun library, the filtering platform stand-in and a relay of the test's own.
#include "tunnel_engine_fixture.hpp"

#include "commands/telemetry.hpp"
#include "commands/tunnel.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/page/ipc.hpp"
#include "lib/tray.hpp"
#include "services/auth_session.hpp"
#include "services/device_key.hpp"
#include "services/api_client.hpp"
#include "services/telemetry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_credentials.hpp"
#include "util/base64.hpp"

using pelnira::dev_service::DevService;
using pelnira::dev_service::Reply;
using pelnira::util::json;
namespace auth = pelnira::services::auth_session;
namespace app_registry = pelnira::services::app_registry;
using pelnira::services::telemetry::TelemetryState;

namespace {

class TunnelCommandsTest : public TunnelEngineTest {
 public:
  void SetUp() override {
    // The base SetUp runs first because app, engine, registry and the other members used below
    // come from it.
    TunnelEngineTest::SetUp();
    // The device key, and a relay that knows it.
    auto key = pelnira::services::DeviceKey::generate();
    ASSERT_TRUE(key.ok());
    // The key is given the same user id as the session applied below.
    key->clerk_user_id = "user_demo";
    ASSERT_TRUE(pelnira::services::DeviceKey::save(*app, *key).ok());
    // The public key is decoded from base64, and its bytes are copied into a fixed-size WireGuard
    // key for the relay.
    auto pub = pelnira::util::base64_decode(*pelnira::services::DeviceKey::public_key(*key));
    ASSERT_TRUE(pub.ok());
    pelnira::wireguard::Key ours{};
    std::copy(pub->begin(), pub->end(), ours.begin());
    relay = std::make_unique<LoopRelay>(ours);
    relay->start();

    auto scenario = pelnira::dev_service::Scenario::demo();
    // Connecting to srv-ist-1 therefore resolves to the relay, as the first test's log check on
    // the endpoint confirms.
    scenario.data["servers"][0]["endpoint"] = relay->endpoint().to_string();
    scenario.data["servers"][0]["publicKey"] = pelnira::util::base64_encode(relay->public_key());
    svc = std::make_unique<DevService>(scenario);
    ASSERT_TRUE(svc->start().ok());
    setenv("PELNIRA_API_URL", svc->base_url().c_str(), 1);

    session = std::make_shared<auth::AuthSession>(std::make_shared<pelnira::test::MemoryCredentials>(), pelnira::util::system_clock());
    auth::DeviceSession s;
    s.access_token = svc->issue_access_token();
    s.refresh_token = svc->issue_refresh_token();
    s.expires_in = 3600;
    s.user = auth::SessionUser{"user_demo", "demo@pelnira.test"};
    session->apply_session(s, auth::now_ms(*pelnira::util::system_clock()));
    app->state().manage(session);
    telemetry = std::make_shared<TelemetryState>("Windows 11 Pro");
    app->state().manage(telemetry);
    // "wfp_callout" is the engine name that shows up in the connect log and in every event
    // payload. manager_engine() is virtual so that derived fixtures can wrap the engine.
    mgr = std::make_shared<TunnelManager>("wfp_callout", manager_engine());
    app->state().manage(mgr);
    pelnira::commands::tunnel::listen_tunnel_down(*app);  // as the setup step does
    // A single active app, cs2 with executable cs2.exe, produces allowed_apps=["cs2.exe"] in the
    // connect log.
    registry->replace_catalog(*app, {app_registry::AppEntry{"cs2", "Counter-Strike 2", app_registry::AppStatus::Active,
                                                            "cs2.exe", {}}});
    dispatcher = std::make_unique<fw::ipc::Dispatcher>(*app);
    pelnira::commands::tunnel::register_tunnel_commands(*dispatcher);
    pelnira::commands::telemetry::register_telemetry_commands(*dispatcher);
    // The queue is emptied, so types() and the first beat see only what the test itself records.
    telemetry->take_batch(1000);  // "app_start" and whatever set-up recorded
  }
  void TearDown() override {
    // The dispatcher is dropped first, and the variable is unset so it does not point later tests
    // at this service.
    dispatcher.reset();
    unsetenv("PELNIRA_API_URL");
  }

  // The engine the manager holds.
  virtual std::shared_ptr<TunnelEngine> manager_engine() { return engine; }

  // Invokes a registered command with JSON arguments and returns its result as JSON text; success
  // with no value is "null".
  pelnira::util::Result<std::string> call(const std::string& name, json args) {
    return pelnira::test::invoke(*dispatcher, name, std::move(args));
  }
  pelnira::util::Result<std::string> connect_cmd(const std::string& server = "srv-ist-1") {
    return call("connect_tunnel", {{"token", ""}, {"serverId", server}});
  }
  // Reads the queued event types without removing them. Only a beat takes them out of the queue,
  // as the first test shows: types() lists two events before its beat and none after.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : telemetry->queued()) out.push_back(e.type);
    return out;
  }
  // The body of a beat sent now, as the stand-in received it.
  json beat() {
    EXPECT_TRUE(call("telemetry_beat", {{"token", ""}, {"isFinal", false}}).ok());
    auto beats = svc->requests("POST", "/telemetry/beat");
    EXPECT_FALSE(beats.empty());
    return beats.empty() ? json::object() : beats.back().json();
  }
  // The events of a beat sent now.
  json beat_events() {
    json body = beat();
    return body.contains("events") ? body["events"] : json::array();
  }

  std::unique_ptr<DevService> svc;
  std::shared_ptr<auth::AuthSession> session;
  std::shared_ptr<TelemetryState> telemetry;
  std::shared_ptr<TunnelManager> mgr;
  std::unique_ptr<fw::ipc::Dispatcher> dispatcher;
};

}  // namespace

TEST_F(TunnelCommandsTest, ConnectStatusDisconnectAndTheirTelemetryInABeat) {
  flog::Capture cap;
  auto r = connect_cmd();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  // seen() holds each status change as JSON text, which is why the strings are quoted.
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"connecting\"", "\"connected\""}));
  EXPECT_TRUE(cap.contains("[tunnel] connect_tunnel start server_id=srv-ist-1"));
  EXPECT_TRUE(cap.contains("[tunnel] connect_tunnel resolved endpoint=" + relay->endpoint().to_string() +
                           " assigned_ip=10.77.1.2"));
  EXPECT_TRUE(cap.contains("[tunnel] connect_tunnel allowed_apps=[\"cs2.exe\"]"));
  EXPECT_TRUE(cap.contains("[tunnel] connect_tunnel handshake-ok engine=wfp_callout"));
  EXPECT_EQ(wfp.filters().size(), 4u);

  auto st = json::parse(*call("get_tunnel_status", json::object()));
  EXPECT_EQ(st["status"], "connected");
  EXPECT_EQ(st["serverId"], "srv-ist-1");
  EXPECT_TRUE(st["connectedSince"].is_number_unsigned());
  // Quality reads as null right after connecting.
  EXPECT_EQ(*call("get_tunnel_quality", json::object()), "null");

  // Refused while connected: no event, nothing changes.
  auto again = connect_cmd();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Already connected");
  // The queue still holds only the first connect's two events, so the refused second connect added
  // none.
  EXPECT_EQ(types(), (std::vector<std::string>{"tunnel_connect_attempt", "tunnel_connected"}));

  ASSERT_EQ(*call("disconnect_tunnel", json::object()), "null");
  EXPECT_TRUE(cap.contains("[tunnel] disconnect_tunnel start prior_status=Connected"));
  EXPECT_TRUE(cap.contains("[tunnel] disconnect_tunnel done"));
  EXPECT_EQ(seen().back(), "\"disconnected\"");
  // Once disconnected, the server id and the connected time both become null.
  EXPECT_EQ(*call("get_tunnel_status", json::object()),
            R"({"status":"disconnected","serverId":null,"connectedSince":null})");
  EXPECT_EQ(wfp.open_sessions(), 0u);

  // Three events arrive in the order they were recorded. The command connect has trigger "user",
  // and a disconnect with no cause argument reports cause "user".
  auto events = beat_events();
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["type"], "tunnel_connect_attempt");
  EXPECT_EQ(events[0]["payload"], (json{{"engine", "wfp_callout"}, {"serverId", "srv-ist-1"}, {"trigger", "user"}}));
  EXPECT_EQ(events[1]["type"], "tunnel_connected");
  EXPECT_EQ(events[1]["payload"]["engine"], "wfp_callout");
  EXPECT_EQ(events[1]["payload"]["serverId"], "srv-ist-1");
  EXPECT_TRUE(events[1]["payload"]["connectMs"].is_number_unsigned());
  EXPECT_EQ(events[2]["type"], "tunnel_disconnected");
  EXPECT_EQ(events[2]["payload"], (json{{"cause", "user"}, {"durationS", 0}, {"serverId", "srv-ist-1"}}));

  // Disconnected already: no engine call, no event, the cause is not needed.
  ASSERT_EQ(*call("disconnect_tunnel", {{"cause", ""}}), "null");
  // The queue is empty here because the beat above drained it, and the second disconnect added
  // nothing.
  EXPECT_TRUE(types().empty());
}

// The tray's disconnect records no event, but the tunnel it took down is down for the beats too;
// a later connect and disconnect report their own connection, not the old one.
TEST_F(TunnelCommandsTest, BeatAfterTheTraysDisconnectReportsTheTunnelDown) {
  ASSERT_TRUE(connect_cmd().ok());
  // The beat's tunnel block gives since as a string, whereas get_tunnel_status gives
  // connectedSince as a number.
  json up = beat()["tunnel"];
  EXPECT_EQ(up["connected"], true);
  EXPECT_EQ(up["serverId"], "srv-ist-1");
  EXPECT_TRUE(up["since"].is_string());

  // tray_disconnect runs to completion on the app's runtime before the checks below.
  run_task(app->runtime(), pelnira::lib::tray_disconnect(app.get()));
  EXPECT_EQ(seen().back(), "\"disconnected\"");
  json body = beat();
  // The tray's disconnect leaves the tunnel reported down, and this beat carries no events.
  EXPECT_EQ(body["tunnel"], (json{{"connected", false}, {"serverId", nullptr}, {"since", nullptr}}));
  EXPECT_EQ(body["events"], json::array());

  ASSERT_EQ(*call("disconnect_tunnel", json::object()), "null");  // already down: nothing recorded
  EXPECT_TRUE(types().empty());
  ASSERT_TRUE(connect_cmd("srv-ist-1").ok());
  ASSERT_EQ(*call("disconnect_tunnel", {{"cause", "switch_server"}}), "null");
  auto events = beat_events();
  // The fresh connect's attempt, connected and disconnected events. The last one carries the cause
  // passed in the arguments.
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[2]["payload"], (json{{"cause", "switch_server"}, {"durationS", 0}, {"serverId", "srv-ist-1"}}));
  EXPECT_EQ(beat()["tunnel"]["connected"], false);
}

namespace {

// An engine whose tunnel goes down again as soon as it is up, before the connect command has
// recorded the connection (as when the tray's disconnect gets in between).
class DownAtOnce final : public TunnelEngine {
 public:
  // Wraps another engine. connect awaits the wrapped connect and, only when it succeeded,
  // disconnects before returning that success, so the command sees success for a tunnel that is
  // already down. Every other call is forwarded as it is.
  explicit DownAtOnce(std::shared_ptr<TunnelEngine> inner) : inner_(std::move(inner)) {}
  fw::Task<pelnira::util::Status> connect(fw::App& app, const WgConfig& config,
                                          std::vector<std::string> allowed_exes) override {
    auto r = co_await inner_->connect(app, config, std::move(allowed_exes));
    if (r) (void)co_await inner_->disconnect(app);
    co_return r;
  }
  fw::Task<pelnira::util::Status> disconnect(fw::App& app) override { return inner_->disconnect(app); }
  fw::Task<TunnelStatus> status() override { return inner_->status(); }
  std::optional<uint64_t> connected_since() const override { return inner_->connected_since(); }
  std::optional<pelnira::services::tunnel::quality::QualitySnapshot> quality() const override { return inner_->quality(); }
  void request_stop() override { inner_->request_stop(); }

 private:
  std::shared_ptr<TunnelEngine> inner_;
};

class TunnelCommandsDownAtOnce : public TunnelCommandsTest {
 public:
  // SetUp calls this override, so the manager holds the wrapper around the same engine the fixture
  // keeps.
  std::shared_ptr<TunnelEngine> manager_engine() override { return std::make_shared<DownAtOnce>(engine); }
};

}  // namespace

TEST_F(TunnelCommandsDownAtOnce, ATunnelDownBeforeItsConnectIsRecordedIsNotReportedUp) {
  ASSERT_TRUE(connect_cmd().ok());
  // The manager's status changes include the disconnect made inside connect.
  EXPECT_EQ(seen(), (std::vector<std::string>{"\"connecting\"", "\"connected\"", "\"disconnected\""}));
  json body = beat();
  EXPECT_EQ(body["tunnel"], (json{{"connected", false}, {"serverId", nullptr}, {"since", nullptr}}));
  // Only the attempt and tunnel_connected are recorded; the disconnect inside the engine adds no
  // event.
  ASSERT_EQ(body["events"].size(), 2u) << body["events"].dump();
  EXPECT_EQ(body["events"][1]["type"], "tunnel_connected");
}

namespace {

// A connect that fails before or in the engine: how the test makes it fail, the server it asks
// for, and what it answers and records.
struct FailedConnect {
  // name becomes the test's name and is all that PrintTo prints. arrange runs before the connect.
  // error and kind are the expected error text and errorKind. engine_ran says whether seen()
  // should show kUpDown or nothing.
  std::string name;
  std::function<void(TunnelCommandsTest&)> arrange;
  std::string server;
  std::string error;
  std::string kind;
  bool engine_ran;
  friend void PrintTo(const FailedConnect& c, std::ostream* os) { *os << c.name; }
};

class TunnelCommandsFailedConnect : public TunnelCommandsTest, public ::testing::WithParamInterface<FailedConnect> {};

}  // namespace

TEST_P(TunnelCommandsFailedConnect, RecordsItsKindAndLeavesNoServerId) {
  const auto& c = GetParam();
  c.arrange(*this);
  auto r = connect_cmd(c.server);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.error);
  // Only a failure raised from the engine shows a status change, the kUpDown sequence; earlier
  // failures show none.
  EXPECT_EQ(seen(), c.engine_ran ? kUpDown : std::vector<std::string>{});
  // A failed connect must not leave a server id behind.
  EXPECT_FALSE(mgr->server_id().has_value());
  auto events = beat_events();
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["type"], "tunnel_connect_attempt");
  EXPECT_EQ(events[1]["type"], "tunnel_connect_failed");
  // The failure payload repeats the error text as errorDetail, next to its kind and the server
  // that was asked for.
  EXPECT_EQ(events[1]["payload"], (json{{"engine", "wfp_callout"},
                                        {"errorDetail", c.error},
                                        {"errorKind", c.kind},
                                        {"serverId", c.server}}));
}

INSTANTIATE_TEST_SUITE_P(
    Connects, TunnelCommandsFailedConnect,
    ::testing::Values(
        FailedConnect{"UnknownId", [](TunnelCommandsTest&) {}, "SRV-IST-1", "ServerNotFound", "server_not_found", false},
        FailedConnect{"NoPeer",
                      [](TunnelCommandsTest& t) { t.svc->script("GET", "/tunnel/servers", Reply::json(200, json::array())); },
                      "srv-ist-1", "EnrollFailed: no peer for selected server", "enroll_failed", false},
        FailedConnect{"NoApps",
                      [](TunnelCommandsTest& t) {
                        ASSERT_TRUE(t.registry->set_user_app_enabled(*t.app, "cs2", false).ok());
                      },
                      "srv-ist-1", "No apps enabled. Enable at least one app before connecting.", "no_apps_enabled",
                      false},
        FailedConnect{"NoGame", [](TunnelCommandsTest& t) { t.processes->list.clear(); }, "srv-ist-1",
                      "GAME_NOT_FOUND:cs2.exe", "other", true}),
    [](const ::testing::TestParamInfo<FailedConnect>& info) { return info.param.name; });

// Both connects pass the status guard; the second reaches the engine while the first connects
// and is refused there. Its failure must not take the first one's server id with it.
TEST_F(TunnelCommandsTest, TwoConnectsAtOnceKeepTheWinnersServerId) {
  // The real server list is fetched once. It is then replayed as two one-shot replies, delayed 200
  // ms and 600 ms. clear_requests resets the count, so the wait below counts only the connects'
  // requests.
  auto servers = pelnira::services::api_client::get_authed_blocking("/servers", svc->issue_access_token());
  ASSERT_TRUE(servers.ok()) << servers.error();
  svc->script_once("GET", "/servers", Reply::json(200, *servers).with_delay(std::chrono::milliseconds(200)));
  svc->script_once("GET", "/servers", Reply::json(200, *servers).with_delay(std::chrono::milliseconds(600)));
  svc->clear_requests();

  auto& loop = static_cast<fw::QueueMainLoop&>(app->main_loop());
  // Work queued during SetUp is run first, so the loop starts empty.
  loop.run_pending();
  std::optional<fw::ipc::Outcome> first, second;
  auto args = json{{"token", ""}, {"serverId", "srv-ist-1"}};
  // The outcome arrives through the callback, which runs only while the loop is pumped below.
  ASSERT_TRUE(dispatcher->dispatch({"connect_tunnel", args}, [&](const fw::ipc::Outcome& o) { first = o; }));
  // The second starts once the first is past the guard and waiting for the server list.
  ASSERT_TRUE(pelnira::test::eventually([&] {
    loop.run_pending();
    return svc->count("GET", "/servers") == 1;
  }));
  ASSERT_TRUE(dispatcher->dispatch({"connect_tunnel", args}, [&](const fw::ipc::Outcome& o) { second = o; }));
  // Both outcomes are awaited for up to 10 seconds, with the loop pumped on each check.
  ASSERT_TRUE(pelnira::test::eventually([&] {
    loop.run_pending();
    return first && second;
  }, std::chrono::seconds(10)));
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), "Already connected");

  auto st = json::parse(*call("get_tunnel_status", json::object()));
  EXPECT_EQ(st["status"], "connected");
  EXPECT_EQ(st["serverId"], "srv-ist-1");
  auto recorded = types();
  // The two connects' events are sorted because their order can vary.
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"tunnel_connect_attempt", "tunnel_connect_attempt",
                                                "tunnel_connect_failed", "tunnel_connected"}));
  // The winner's tunnel is taken down before teardown.
  ASSERT_EQ(*call("disconnect_tunnel", json::object()), "null");
}

TEST(TunnelConnectFailure, KindsAndDetail) {
  using pelnira::commands::tunnel::connect_error_kind;
  const std::pair<std::string, std::string> cases[] = {
      {"Unauthorized: {\"error\":\"token expired\"}", "auth"},
      {"NetworkError: connection refused", "network"},
      {"ServerError (502): bad gateway", "server_error"},
      {"ServerNotFound", "server_not_found"},
      {"EnrollFailed: no peer for selected server", "enroll_failed"},
      {"DeviceNotInitialized", "device_not_initialized"},
      {"No apps enabled. Enable at least one app before connecting.", "no_apps_enabled"},
      {"ApiError (400): bad", "other"},
      {"DecodeError: missing field", "other"},
      // The prefixes decide first; after them, any mention of a handshake in any letter case.
      {"NetworkError: handshake with the proxy failed", "network"},
      {"ApiError (409): peer handshake pending", "handshake_timeout"},
      {"DecodeError: HANDSHAKE field", "handshake_timeout"},
      {"WireGuard handshake timed out after 5s", "handshake_timeout"},
      {"Handshake initiation failed: WrongKey", "handshake_timeout"},
      {"Socket recv error during handshake: Connection refused (os error 111)", "handshake_timeout"},
      {"GAME_NOT_FOUND:cs2.exe", "other"},
      {"Already connected", "other"},
      // Prefixes are exact.
      {"networkError", "other"},
      {" NetworkError: x", "other"},
      // A server's host name is not a handshake that failed.
      {"Invalid endpoint 'handshake.example:51820': no addresses resolved", "other"},
      {"Invalid endpoint 'handshake.example': invalid socket address", "other"},
  };
  // Each text must map to its kind.
  for (const auto& [text, kind] : cases) EXPECT_EQ(connect_error_kind(text), kind) << text;

  TelemetryState t("Windows 11 Pro");
  (void)t.take_batch(1000);
  // The first character takes two bytes in UTF-8. With 599 more, the text is 600 characters and
  // 601 bytes.
  std::string long_text = "\u00e7";
  for (int i = 0; i < 599; ++i) long_text += "x";
  pelnira::commands::tunnel::record_connect_failure(t, "wfp_callout", "srv", long_text);
  auto q = t.queued();
  ASSERT_EQ(q.size(), 1u);
  const std::string detail = q[0].payload["errorDetail"];
  // Cutting at 500 characters, rather than 500 bytes, keeps the two-byte first character whole, so
  // the detail is the first 501 bytes.
  EXPECT_EQ(detail, long_text.substr(0, 501));  // 500 characters, the first of them two bytes
}
