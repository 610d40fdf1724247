// The beat against the stand-in service over real HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "commands/telemetry.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/page/ipc.hpp"
#include "services/auth_session.hpp"
#include "services/telemetry.hpp"
#include "services/tunnel/manager.hpp"
#include "services/wg_config.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_credentials.hpp"
#include "test_support/temp_dir.hpp"
#include "util/time_text.hpp"

using namespace std::chrono;
using namespace pelnira;
using dev_service::DevService;
using dev_service::Reply;
using services::telemetry::TelemetryEvent;
using services::telemetry::TelemetryState;
using util::json;
namespace flog = framework::log;
namespace quality = services::tunnel::quality;

namespace {

// The manual clock starts at this fixed instant, and every occurredAt and since in the sent bodies
// is derived from it plus the test's advances.
const system_clock::time_point kT0 = sys_days{2025y / March / 1} + 18h + 4min + 5s;

// An engine that only has a quality slot.
class QualityOnlyEngine final : public services::tunnel::TunnelEngine {
 public:
  // Always fails to connect; this engine only serves quality samples and a Connected status.
  framework::Task<util::Status> connect(framework::App&, const services::WgConfig&,
                                        std::vector<std::string>) override {
    co_return util::err("not in this test");
  }
  framework::Task<util::Status> disconnect(framework::App&) override { co_return util::Status{}; }
  framework::Task<services::tunnel::TunnelStatus> status() override {
    co_return services::tunnel::TunnelStatus::Connected;
  }
  std::optional<uint64_t> connected_since() const override { return std::nullopt; }
  // The read is counted before locking, so tests can tell whether a beat asked the engine at all.
  std::optional<quality::QualitySnapshot> quality() const override {
    ++quality_reads;
    std::lock_guard l(m);
    return sample;
  }
  void request_stop() override {}

  mutable std::mutex m;
  std::optional<quality::QualitySnapshot> sample;
  mutable std::atomic<int> quality_reads{0};
};

class TelemetryBeatTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: tmp exists before app uses its path, and clock
  // exists before telemetry and session, which share it.
  TelemetryBeatTest()
      : app({.paths = framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 2, .main_loop = nullptr}),
        clock(std::make_shared<util::ManualClock>(kT0)),
        telemetry(std::make_shared<TelemetryState>("Windows 11 Pro", clock)),
        engine(std::make_shared<QualityOnlyEngine>()),
        session(std::make_shared<services::auth_session::AuthSession>(std::make_shared<test::MemoryCredentials>(), clock)),
        dispatcher(app) {
    // State is managed before the telemetry commands are registered, and the commands find it
    // through the app.
    app.state().manage(telemetry);
    app.state().manage(std::make_shared<services::tunnel::TunnelManager>("wfp_callout", engine));
    app.state().manage(session);
    commands::telemetry::register_telemetry_commands(dispatcher);
  }
  // SetUp signs in with fresh access and refresh tokens, stamped at the manual clock's time, so
  // each beat carries that access token.
  void SetUp() override {
    ASSERT_TRUE(svc.start().ok());
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
    services::auth_session::DeviceSession s;
    s.access_token = access_token = svc.issue_access_token();
    s.refresh_token = svc.issue_refresh_token();
    s.expires_in = 3600;
    s.user = services::auth_session::SessionUser{"user_demo", "demo@pelnira.test"};
    session->apply_session(s, services::auth_session::now_ms(*clock));
  }
  void TearDown() override { unsetenv("PELNIRA_API_URL"); }

  // The token argument is required but its value is not what is sent;
  // DeliversTheQueueInOneExactBody passes "anything" and still sees the session's token in the
  // header.
  util::Result<std::string> beat(json args = {{"token", ""}, {"isFinal", false}}) {
    return test::invoke(dispatcher, "telemetry_beat", std::move(args));
  }
  std::vector<std::string> queued_types() const {
    std::vector<std::string> out;
    for (const auto& e : telemetry->queued()) out.push_back(e.type);
    return out;
  }
  // Empties the queue and records `n` events e0, e1, ...
  void queue_fresh(int n) {
    (void)telemetry->take_batch(services::telemetry::kMaxQueuedEvents);
    // Each event's type is "e" plus its index, and its payload holds that index.
    for (int i = 0; i < n; ++i) telemetry->record("e" + std::to_string(i), {{"i", i}});
  }
  std::vector<dev_service::Request> beats() const { return svc.requests("POST", "/telemetry/beat"); }
  // Keeps Warn-level messages that carry the telemetry prefix.
  static std::vector<std::string> telemetry_warnings(const flog::Capture& cap) {
    std::vector<std::string> out;
    for (auto& m : cap.messages(flog::Level::Warn))
      if (m.starts_with("[telemetry]")) out.push_back(m);
    return out;
  }
  // Only sampled_at_ms decides freshness; the counters are fixed values for the payload.
  quality::QualitySnapshot sample_at(uint64_t ms) const {
    quality::QualitySnapshot s;
    s.sampled_at_ms = ms;
    s.hs_age_s = 12;
    s.tx_bytes = 1000;
    s.rx_bytes = 2000;
    return s;
  }
  uint64_t now_ms() const { return util::unix_millis(clock->now_system()); }

  test::TempDir tmp;
  framework::App app;
  DevService svc;
  std::shared_ptr<util::ManualClock> clock;
  std::shared_ptr<TelemetryState> telemetry;
  std::shared_ptr<QualityOnlyEngine> engine;
  std::shared_ptr<services::auth_session::AuthSession> session;
  framework::ipc::Dispatcher dispatcher;
  std::string access_token;
};

// The 7 ms advance gives the new event a .007 fraction, while app_start, queued at start, has
// none. Its payload is emitted with keys in sorted order, not in the order it was recorded.
// isFinal true becomes final true in the body.
TEST_F(TelemetryBeatTest, DeliversTheQueueInOneExactBody) {
  clock->advance(7ms);
  telemetry->record("tunnel_connect_attempt", {{"trigger", "user"}, {"serverId", "s1"}, {"engine", "wfp_callout"}});

  auto r = beat({{"token", "anything"}, {"isFinal", true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(telemetry->queued().empty());
  ASSERT_EQ(beats().size(), 1u);
  const dev_service::Request sent = beats()[0];
  EXPECT_EQ(sent.header("authorization"), "Bearer " + access_token);
  EXPECT_EQ(sent.body, R"({"session":{"id":")" + telemetry->session_id() +
                           R"(","appVersion":"0.23.0","os":"Windows 11 Pro","isp":null,"final":true},)"
                           R"("tunnel":{"connected":false,"serverId":null,"since":null},)"
                           R"("events":[{"type":"app_start","occurredAt":"2025-03-01T18:04:05+00:00","payload":{}},)"
                           R"({"type":"tunnel_connect_attempt","occurredAt":"2025-03-01T18:04:05.007+00:00",)"
                           R"("payload":{"engine":"wfp_callout","serverId":"s1","trigger":"user"}}]})");

  // An empty queue still beats.
  ASSERT_TRUE(beat().ok());
  // With nothing queued, a beat still posts, with an empty events array and final false.
  ASSERT_EQ(beats().size(), 2u);
  EXPECT_EQ(beats()[1].body, R"({"session":{"id":")" + telemetry->session_id() +
                                 R"(","appVersion":"0.23.0","os":"Windows 11 Pro","isp":null,"final":false},)"
                                 R"("tunnel":{"connected":false,"serverId":null,"since":null},"events":[]})");
}

// Each case queues two events, scripts one reply and beats once. A 200 with an ok member, of
// either value, or the array form counts as delivered. A 401 fails the command and requeues. 404
// and 422 drop the batch with a warning. 408, 429, 5xx, network and undecodable replies requeue it
// with a warning.
TEST_F(TelemetryBeatTest, EveryOutcomeSettlesTheBatch) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;    // empty: the command succeeds with null
    bool requeued;
    std::string warning;  // a prefix; empty: none
  };
  const std::string rejected = "[telemetry] beat rejected, dropping 2 event(s): ";
  const std::string failed = "[telemetry] beat failed, requeueing 2 event(s): ";
  Case cases[] = {
      {"delivered", Reply::json(200, {{"ok", true}}), "", false, ""},
      {"ok false is delivered too", Reply::json(200, {{"ok", false}}), "", false, ""},
      {"array form", Reply::text(200, "[true]", "application/json"), "", false, ""},
      {"401", Reply::text(401, "token expired"), "Unauthorized: token expired", true, ""},
      {"404", Reply::json(404, {{"error", "not_found"}}), "", false,
       rejected + R"(ApiError (404 Not Found): {"error":"not_found"})"},
      {"422", Reply::text(422, "bad events"), "", false, rejected + "ApiError (422 Unprocessable Content): bad events"},
      {"408 comes back later", Reply::text(408, "slow"), "", true, failed + "ApiError (408 Request Timeout): slow"},
      {"429 comes back later", Reply::text(429, "busy"), "", true, failed + "ApiError (429 Too Many Requests): busy"},
      {"503", Reply::empty(503), "", true, failed + "ServerError (503 Service Unavailable): "},
      {"500", Reply::text(500, "boom"), "", true, failed + "ServerError (500 Internal Server Error): boom"},
      {"network", Reply::drop(), "", true, failed + "NetworkError: "},
      {"empty object", Reply::json(200, json::object()), "", true, failed + "DecodeError: "},
      {"plain text", Reply::text(200, "ok"), "", true, failed + "DecodeError: "},
      {"ok twice", Reply::text(200, R"({"ok":true,"ok":true})", "application/json"), "", true, failed + "DecodeError: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_fresh(2);
    const std::vector<TelemetryEvent> before = telemetry->queued();
    // Sticky: a dropped connection that was reused is retried once by the HTTP client.
    svc.script("POST", "/telemetry/beat", c.reply);
    flog::Capture cap;
    auto r = beat();
    // Clearing here keeps one case's reply from answering the next case.
    svc.clear_scripts();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, "null");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    // A requeued batch comes back unchanged and in its original order.
    EXPECT_EQ(telemetry->queued(), c.requeued ? before : std::vector<TelemetryEvent>{});
    auto warnings = telemetry_warnings(cap);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
  }
}

// A service started and then stopped leaves a URL whose port refuses connections. The command
// still succeeds, while all three events are put back in order with a NetworkError warning.
TEST_F(TelemetryBeatTest, RefusedConnectionRequeues) {
  DevService gone;
  ASSERT_TRUE(gone.start().ok());
  const std::string url = gone.base_url();
  gone.stop();
  setenv("PELNIRA_API_URL", url.c_str(), 1);
  queue_fresh(3);
  flog::Capture cap;
  ASSERT_TRUE(beat().ok());
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"e0", "e1", "e2"}));
  auto warnings = telemetry_warnings(cap);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[telemetry] beat failed, requeueing 3 event(s): NetworkError: ")) << warnings[0];
}

// A beat sends at most the 100 oldest events. The 502 puts them back ahead of e100 to e149, and
// "during" lands last, at index 150.
TEST_F(TelemetryBeatTest, SendsTheHundredOldestAndPutsThemBackAheadOfNewerEvents) {
  queue_fresh(150);
  // An event recorded while the POST is on its way lands behind the requeued batch.
  svc.script("POST", "/telemetry/beat", dev_service::Handler([this](const dev_service::Request&) {
                    telemetry->record("during", json::object());
                    return Reply::text(502, "bad gateway");
                  }));
  ASSERT_TRUE(beat().ok());
  svc.clear_scripts();
  ASSERT_EQ(beats().size(), 1u);
  const json sent = beats()[0].json()["events"];
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(sent.front()["type"], "e0");
  EXPECT_EQ(sent.back()["type"], "e99");
  auto types = queued_types();
  ASSERT_EQ(types.size(), 151u);
  EXPECT_EQ(types[0], "e0");
  EXPECT_EQ(types[99], "e99");
  EXPECT_EQ(types[100], "e100");
  EXPECT_EQ(types[149], "e149");
  EXPECT_EQ(types[150], "during");

  // The next beat takes the same hundred again, then the rest.
  ASSERT_TRUE(beat().ok());
  EXPECT_EQ(beats()[1].json()["events"].front()["type"], "e0");
  // The second beat is delivered, so 151 - 100 = 51 events remain.
  EXPECT_EQ(queued_types().size(), 51u);
}

// While not connected, the engine is never read. Once connected, every beat reads quality exactly
// once. A sample up to 60000 ms old is sent; one 60001 ms old, or no sample at all, is not. A zero
// or negative age, a sample stamped in the future, is still sent.
TEST_F(TelemetryBeatTest, FreshQualitySampleTravelsWhileConnected) {
  // Not connected: the engine is not asked at all.
  engine->sample = sample_at(now_ms());
  queue_fresh(0);
  ASSERT_TRUE(beat().ok());
  EXPECT_EQ(engine->quality_reads.load(), 0);
  EXPECT_EQ(beats().back().json()["events"], json::array());

  // begin_connect happens 250 ms after the start, which sets the tunnel's since to that instant.
  clock->advance(250ms);
  telemetry->begin_connect("srv-1");
  clock->advance(90s);
  struct Case {
    std::optional<int64_t> age_ms;  // none: no sample yet
    bool sent;
  } cases[] = {{60'000, true}, {60'001, false}, {0, true}, {-5'000, true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms.value_or(-1));
    {
      std::lock_guard l(engine->m);
      engine->sample = c.age_ms ? std::optional(sample_at(now_ms() - *c.age_ms)) : std::nullopt;
    }
    const int reads = engine->quality_reads.load();
    ASSERT_TRUE(beat().ok());
    EXPECT_EQ(engine->quality_reads.load(), reads + 1);
    const json body = beats().back().json();
    EXPECT_EQ(body["tunnel"], (json{{"connected", true}, {"serverId", "srv-1"}, {"since", "2025-03-01T18:04:05.250+00:00"}}));
    const json& events = body["events"];
    if (!c.sent) {
      EXPECT_EQ(events, json::array());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "tunnel_quality");
    // The quality event is stamped with the beat's time, not the sample's.
    EXPECT_EQ(events[0]["occurredAt"], util::utc_time_text(clock->now_system()));
    EXPECT_EQ(events[0]["payload"], quality::snapshot_json(*engine->sample, std::string("srv-1")));
    EXPECT_EQ(events[0]["payload"]["serverId"], "srv-1");
  }
}

// With the session cleared, the beat fails with NoCredential before anything is taken. The queue
// stays as it was, the engine is not read and nothing is posted. Argument errors name the missing
// token, a non-boolean isFinal and a missing isFinal.
TEST_F(TelemetryBeatTest, NoTokenLeavesEverythingAsItWas) {
  telemetry->begin_connect("srv-1");
  engine->sample = sample_at(now_ms());
  queue_fresh(3);
  const auto before = telemetry->queued();
  session->clear();
  auto r = beat();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "NoCredential");
  EXPECT_EQ(telemetry->queued(), before);
  EXPECT_EQ(engine->quality_reads.load(), 0);
  EXPECT_TRUE(beats().empty());

  EXPECT_EQ(beat({{"isFinal", false}}).error(),
            "invalid args `token` for command `telemetry_beat`: command telemetry_beat missing required key token");
  EXPECT_EQ(beat({{"token", ""}, {"isFinal", "yes"}}).error(),
            "invalid args `isFinal` for command `telemetry_beat`: invalid type: a string, expected a boolean");
  EXPECT_EQ(beat({{"token", ""}}).error(),
            "invalid args `isFinal` for command `telemetry_beat`: command telemetry_beat missing required key isFinal");
}

}  // namespace
