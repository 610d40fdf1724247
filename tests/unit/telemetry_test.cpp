/*
 * Tests for the telemetry service, driven by a ManualClock so every timestamp is known in advance.
 * A TelemetryState starts with an app_start event. It queues recorded events with a payload size
 * limit and a fixed capacity. It hands out batches for a beat and takes failed batches back, and
 * it tracks the current tunnel connection for beat snapshots and disconnect events. Other tests
 * cover the UTC time text, the OS text read from the registry, the telemetry_record_test command
 * reached through the dispatcher, the beat request body and the reading of the service's answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "commands/telemetry.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "lib/dispatch.hpp"
#include "platform/sim/registry.hpp"
#include "services/telemetry.hpp"
#include "test_support/invoke.hpp"
#include "test_support/temp_dir.hpp"
#include "util/time_text.hpp"

using namespace std::chrono;
using namespace pelnira::services::telemetry;
using pelnira::util::json;
using pelnira::util::ManualClock;
namespace flog = pelnira::framework::log;

namespace {

// A whole-second instant, so each occurredAt text has no fraction until a test advances the clock.
const system_clock::time_point kClockStart = sys_days{2025y / March / 1} + 18h + 4min + 5s;

struct TelemetryFixture {
  // The fixture and its state share this clock, so advancing it here changes the time stamped on
  // later records and connection starts.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kClockStart);
  // Constructing the state queues app_start at once, so every fixture begins with one queued
  // event.
  TelemetryState state{"Windows 11 Pro", clock};

  // Lists the queued events' types in queue order, front first, so tests compare whole queue
  // contents in one expectation.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : state.queued()) out.push_back(e.type);
    return out;
  }
  // Records one empty-payload event per number in the half-open range, so ("e", 1, 4) records e1,
  // e2 and e3 in that order.
  void record_numbered(const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) state.record(prefix + std::to_string(i), json::object());
  }
};

// Builds the expected type names for the same half-open range that record_numbered uses, so the
// two line up one to one.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Takes the first list by value, so the caller's list is untouched and the joined copy is
// returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The fraction uses the fewest of 3, 6 or 9 digits that hold the value exactly, and none for a
// whole second. For example, 120ms prints three digits, 123us needs six, and 1ns or 123456780ns
// need nine, keeping the trailing zero.
TEST(TimeText, FractionDigitsFollowThePrecision) {
  struct Case {
    system_clock::duration after;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-01T18:04:05+00:00"},
      {120ms, "2025-03-01T18:04:05.120+00:00"},
      {123us, "2025-03-01T18:04:05.000123+00:00"},
      {123'456'780ns, "2025-03-01T18:04:05.123456780+00:00"},
      {1ns, "2025-03-01T18:04:05.000000001+00:00"},
      {999ms, "2025-03-01T18:04:05.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelnira::util::utc_time_text(kClockStart + c.after), c.text);
  // The epoch and a leap day check the calendar conversion at its edges as well as at the
  // fixture's instant.
  EXPECT_EQ(pelnira::util::utc_time_text(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(pelnira::util::utc_time_text(sys_days{2024y / February / 29} + 23h + 59min + 59s),
            "2024-02-29T23:59:59+00:00");
}

// A new state holds exactly one event, app_start, stamped with the clock's instant and carrying an
// empty payload. Its session id is a lowercase version-4 UUID: the third group starts with 4 and
// the fourth with 8, 9, a or b.
TEST(TelemetryState, StartsWithAppStartAndItsIdentity) {
  TelemetryFixture f;
  auto q = f.state.queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], (TelemetryEvent{"app_start", "2025-03-01T18:04:05+00:00", json::object()}));
  EXPECT_EQ(f.state.app_version(), "0.23.0");
  EXPECT_EQ(f.state.os(), "Windows 11 Pro");
  EXPECT_TRUE(std::regex_match(f.state.session_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // A second state on the same clock gets a different id, so the id does not come from the clock
  // alone.
  TelemetryState other{"x", f.clock};
  EXPECT_NE(other.session_id(), f.state.session_id());
}

// The event JSON keeps its members in the order type, occurredAt, payload. The payload's members
// come out sorted by name (engine, serverId, trigger) whatever order they were set in.
TEST(TelemetryState, EventJsonKeepsRecordOrderAndSortsPayloadMembers) {
  TelemetryFixture f;
  f.clock->advance(120ms);
  json payload = json::object();
  payload["trigger"] = "user";
  payload["engine"] = "wfp_callout";
  payload["serverId"] = "srv-1";
  f.state.record("tunnel_connect_attempt", payload);
  EXPECT_EQ(pelnira::util::to_text(f.state.queued().back().to_json()),
            R"({"type":"tunnel_connect_attempt","occurredAt":"2025-03-01T18:04:05.120+00:00",)"
            R"("payload":{"engine":"wfp_callout","serverId":"srv-1","trigger":"user"}})");
}

// The serialized payload may be at most 8192 bytes. With 8 bytes of wrapping, 8184 letters give
// exactly 8192 and are kept, while 8185 letters give 8193 and are replaced by {"truncated":true}.
// A payload with an invalid UTF-8 byte is replaced too, and the event type is kept in every case.
TEST(TelemetryState, PayloadOverTheLimitIsReplacedByTheMarker) {
  // {"k":"…"} is 8 bytes around the text.
  struct Case {
    json payload;
    bool kept;
  } cases[] = {
      {json{{"k", std::string(8184, 'a')}}, true},
      {json{{"k", std::string(8185, 'a')}}, false},
      {json{{"k", std::string("bad \xff byte")}}, false},
      {json::object(), true},
  };
  for (const auto& c : cases) {
    TelemetryFixture f;
    f.state.record("e", c.payload);
    const TelemetryEvent stored = f.state.queued().back();
    EXPECT_EQ(stored.type, "e");
    const json expected = c.kept ? c.payload : json{{"truncated", true}};
    EXPECT_EQ(stored.payload, expected);
  }
  // Confirms the 8-byte arithmetic behind the boundary cases above.
  EXPECT_EQ(json({{"k", std::string(8184, 'a')}}).dump().size(), 8192u);
}

// The queue holds 200 events: app_start plus e1 to e199 fill it. Recording e200 then evicts
// app_start, the oldest.
TEST(TelemetryState, FullQueueEvictsTheOldest) {
  TelemetryFixture f;
  f.record_numbered("e", 1, 200);
  EXPECT_EQ(f.types(), concat({"app_start"}, numbered("e", 1, 200)));
  f.state.record("e200", json::object());
  EXPECT_EQ(f.types(), numbered("e", 1, 201));
}

// Requeue puts a taken batch back in front of the events recorded since, in the batch's order, as
// far as free room allows.
TEST(TelemetryState, RequeuePutsTheBatchBackInFrontInItsOrder) {
  {
    // A batch taken while new events arrived goes back before them.
    TelemetryFixture f;
    f.record_numbered("old", 1, 5);
    // Takes app_start, old1 and old2 from the front, leaving old3 and old4 queued.
    auto batch = f.state.take_batch(3);
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_EQ(f.types(), numbered("old", 3, 5));
    f.record_numbered("new", 1, 3);
    f.state.requeue(std::move(batch));
    EXPECT_EQ(f.types(), concat(concat({"app_start"}, numbered("old", 1, 5)), numbered("new", 1, 3)));
  }
  {
    // 150 queued, a batch of 100: its first 50 fit, in order, ahead of the rest.
    TelemetryFixture f;
    f.record_numbered("b", 1, 100);
    auto batch = f.state.take_batch(100);
    f.record_numbered("q", 0, 150);
    f.state.requeue(std::move(batch));
    EXPECT_EQ(f.types(), concat(concat({"app_start"}, numbered("b", 1, 50)), numbered("q", 0, 150)));
  }
  {
    // A full queue drops the whole batch.
    TelemetryFixture f;
    // Takes only app_start. Then q0 to q199 fill all 200 places, so requeue finds no room and
    // drops the batch.
    auto batch = f.state.take_batch(100);
    f.record_numbered("q", 0, 200);
    f.state.requeue(std::move(batch));
    EXPECT_EQ(f.types(), numbered("q", 0, 200));
  }
}

// take_batch takes the lesser of the limit and the queued count from the front. The first call
// takes only app_start, and the second finds the queue empty and returns nothing.
TEST(TelemetryState, TakeBatchTakesAtMostWhatIsQueued) {
  TelemetryFixture f;
  EXPECT_EQ(f.state.take_batch(100).size(), 1u);
  EXPECT_TRUE(f.state.take_batch(100).empty());
  f.record_numbered("e", 0, 150);
  auto batch = f.state.take_batch(100);
  ASSERT_EQ(batch.size(), 100u);
  EXPECT_EQ(batch.front().type, "e0");
  EXPECT_EQ(batch.back().type, "e99");
  EXPECT_EQ(f.types(), numbered("e", 100, 150));
}

// end_connect on no connection returns two empty values, and the snapshot reports not connected,
// with no server and no start time.
TEST(TelemetryState, ConnectionTiming) {
  TelemetryFixture f;
  auto none = f.state.end_connect();
  EXPECT_EQ(none.first, std::nullopt);
  EXPECT_EQ(none.second, std::nullopt);

  BeatSnapshot before = f.state.beat_snapshot();
  EXPECT_FALSE(before.connected);
  EXPECT_EQ(before.server_id, std::nullopt);
  EXPECT_EQ(before.since, std::nullopt);

  f.clock->advance(250ms);
  // The second begin_connect replaces the first one's server and start time. Both were made at
  // 250ms, so since shows .250.
  f.state.begin_connect("srv-old");
  f.state.begin_connect("srv-1");  // replaces the first
  BeatSnapshot during = f.state.beat_snapshot();
  EXPECT_TRUE(during.connected);
  EXPECT_EQ(during.server_id, "srv-1");
  EXPECT_EQ(during.since, "2025-03-01T18:04:05.250+00:00");
  EXPECT_EQ(during.session_id, f.state.session_id());
  EXPECT_EQ(during.os, "Windows 11 Pro");

  // Ending 59.9s after the start reports 59 whole seconds, truncated. A second end_connect finds
  // nothing left to end.
  f.clock->advance(59'900ms);
  auto ended = f.state.end_connect();
  EXPECT_EQ(ended.first, "srv-1");
  EXPECT_EQ(ended.second, 59);
  auto again = f.state.end_connect();
  EXPECT_EQ(again.first, std::nullopt);
  EXPECT_EQ(again.second, std::nullopt);
  EXPECT_FALSE(f.state.beat_snapshot().connected);

  // A clock set back meanwhile: truncated toward zero as well.
  f.state.begin_connect("srv-2");
  // Moves the clock 1.5s behind the start, so the duration is -1.5s. It is truncated toward zero,
  // giving -1 and not -2.
  f.clock->set_system(f.clock->now_system() - 1500ms);
  EXPECT_EQ(f.state.end_connect().second, -1);
}

// A disconnect takes the connection before the tunnel goes down and records it afterwards, with
// the time until then; a disconnect that failed puts it back unless another connect began.
TEST(TelemetryState, ConnectionTakenBeforeItsDisconnect) {
  // take_connect removes the connection from the state, so the snapshot is not connected and
  // end_connect finds nothing, as happens when the tunnel then goes down.
  TelemetryFixture f;
  f.state.begin_connect("srv-1");
  f.clock->advance(3'500ms);
  auto taken = f.state.take_connect();
  EXPECT_FALSE(f.state.beat_snapshot().connected);
  EXPECT_EQ(f.state.end_connect().first, std::nullopt);  // what the tunnel's going down does now
  f.clock->advance(1'000ms);
  // Empties the queue, so the disconnect event is the only thing left to inspect.
  f.state.take_batch(1000);
  // The duration runs from the connect to this call: 3.5s plus 1.0s is 4.5s, truncated to 4.
  f.state.record_disconnected("user", taken);
  auto q = f.state.queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].payload, (json{{"cause", "user"}, {"durationS", 4}, {"serverId", "srv-1"}}));

  // With no connection in the state, restore_connect puts the taken one back. After begin_connect
  // for srv-2, the restore leaves srv-2 in place.
  f.state.restore_connect(taken);
  EXPECT_EQ(f.state.beat_snapshot().server_id, "srv-1");
  auto again = f.state.take_connect();
  f.state.begin_connect("srv-2");
  f.state.restore_connect(again);
  EXPECT_EQ(f.state.beat_snapshot().server_id, "srv-2");
}

// A build number of at least 22000, written as plain decimal digits, turns "Windows 10" into
// "Windows 11" in the product text. This happens at each occurrence, as the Enterprise case shows.
// Digits followed by letters, a sign, an out-of-range number or a missing build leave the text as
// it is, and so does a product that is just "Windows 10". A missing product gives "unknown".
TEST(TelemetryOsText, BuildNumberDecidesWindows11) {
  struct Case {
    std::optional<std::string> product, build;
    const char* text;
  } cases[] = {
      {"Windows 10 Pro", "22631", "Windows 11 Pro"},
      {"Windows 10 Pro", "22000", "Windows 11 Pro"},
      {"Windows 10 Pro", "19045", "Windows 10 Pro"},
      {"Windows 10 Pro", "21999", "Windows 10 Pro"},
      {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
      {"Windows 10 Pro", "22631a", "Windows 10 Pro"},
      {"Windows 10 Pro", "-22631", "Windows 10 Pro"},
      {"Windows 10 Pro", "99999999999", "Windows 10 Pro"},
      {"Windows 10 Enterprise Windows 10 N", "26100", "Windows 11 Enterprise Windows 11 N"},
      {"Windows 10", "22631", "Windows 10"},
      {std::nullopt, "22631", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_text(c.product, c.build), c.text) << c.product.value_or("-");
}

// The OS text comes from ProductName and CurrentBuildNumber under the machine hive's Windows NT
// CurrentVersion key, and TelemetryState::create reads it there.
TEST(TelemetryOsText, ReadFromTheRegistry) {
  namespace sim = pelnira::platform::sim;
  using pelnira::platform::RegistryHive;
  pelnira::test::TempDir dir;
  sim::SimRegistry reg(std::make_shared<sim::MachineState>(dir.path()));
  auto key = reg.create_key(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_TRUE((*key)->write_string("ProductName", "Windows 10 Pro").ok());
  ASSERT_TRUE((*key)->write_string("CurrentBuildNumber", "22631").ok());
  auto state = TelemetryState::create(reg, std::make_shared<ManualClock>(kClockStart));
  EXPECT_EQ(state->os(), "Windows 11 Pro");
  EXPECT_EQ(state->queued().front().type, "app_start");

  // A number stored under the build's name is not the text the rule reads.
  pelnira::platform::RegistryValue dword;
  dword.type = pelnira::platform::RegistryValueType::Dword;
  dword.number = 22631;
  // Replaces the build text with a DWORD of the same name. Only a string value counts as the
  // build, so the product text stays at Windows 10.
  ASSERT_TRUE((*key)->write_value("CurrentBuildNumber", dword).ok());
  EXPECT_EQ(read_os_text(reg), "Windows 10 Pro");

  // With the whole key tree gone, neither value can be read and the text is "unknown".
  ASSERT_TRUE(reg.delete_key_tree(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT").ok());
  EXPECT_EQ(read_os_text(reg), "unknown");
}

TEST(TelemetryRecordTest, RecordsObjectsOnly) {
  pelnira::test::TempDir tmp;
  // An App without a main loop, whose state registry lets the dispatched command find the managed
  // TelemetryState.
  pelnira::framework::App app({.paths = pelnira::framework::paths_under(tmp.path()), .main_loop = nullptr});
  auto clock = std::make_shared<ManualClock>(kClockStart);
  auto state = std::make_shared<TelemetryState>("Windows 11 Pro", clock);
  app.state().manage(state);
  pelnira::framework::ipc::Dispatcher d(app);
  pelnira::lib::register_commands(d);
  auto types = [&] {
    std::vector<std::string> out;
    for (const auto& e : state->queued()) out.push_back(e.type);
    return out;
  };

  // Any payload that is not a JSON object succeeds with a null answer but records nothing. A call
  // without the payload key fails argument decoding with the text below.
  for (const json& ignored : {json::array({1, 2}), json(42), json(nullptr), json("text"), json(true)}) {
    auto r = pelnira::test::invoke(d, "telemetry_record_test", {{"payload", ignored}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "null");
  }
  EXPECT_EQ(types(), std::vector<std::string>{"app_start"});
  EXPECT_EQ(pelnira::test::invoke(d, "telemetry_record_test", json::object()).error(),
            "invalid args `payload` for command `telemetry_record_test`: command telemetry_record_test missing "
            "required key payload");

  json summary = {{"targetIp", "1.2.3.4"}, {"direct", 40}, {"servers", json::array()}};
  // An object payload is recorded unchanged as a test_completed event.
  ASSERT_TRUE(pelnira::test::invoke(d, "telemetry_record_test", {{"payload", summary}}).ok());
  EXPECT_EQ(state->queued().back().payload, summary);

  flog::Capture cap;
  // A 10,000-character payload is over the limit. It still succeeds and records a test_completed
  // event, but with only the truncation marker, and logs one warning.
  auto r = pelnira::test::invoke(d, "telemetry_record_test", {{"payload", {{"servers", std::string(10'000, 'x')}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(types(), (std::vector<std::string>{"app_start", "test_completed", "test_completed"}));
  EXPECT_EQ(state->queued().back().payload, (json{{"truncated", true}}));
  EXPECT_EQ(cap.messages(flog::Level::Warn),
            std::vector<std::string>{"[telemetry] test payload too large, recording marker only"});
}

TEST(TelemetryBeatRecords, RequestBodyAndAnswerReading) {
  TelemetryFixture f;
  f.clock->advance(5ms);
  // Recorded at 5ms and followed by a connect at the same instant, so the event and the tunnel's
  // since carry the same .005 text.
  f.state.record("tunnel_connect_attempt", {{"trigger", "user"}, {"serverId", "s1"}, {"engine", "wfp_callout"}});
  f.state.begin_connect("s1");
  auto events = f.state.take_batch(kMaxBeatEvents);
  // The body holds session (id, version, OS, a null isp, and the final flag passed in), tunnel
  // (from the snapshot), and the taken events in queue order.
  EXPECT_EQ(pelnira::util::to_text(beat_request(f.state.beat_snapshot(), true, events)),
            R"({"session":{"id":")" + f.state.session_id() +
                R"(","appVersion":"0.23.0","os":"Windows 11 Pro","isp":null,"final":true},)"
                R"("tunnel":{"connected":true,"serverId":"s1","since":"2025-03-01T18:04:05.005+00:00"},)"
                R"("events":[{"type":"app_start","occurredAt":"2025-03-01T18:04:05+00:00","payload":{}},)"
                R"({"type":"tunnel_connect_attempt","occurredAt":"2025-03-01T18:04:05.005+00:00",)"
                R"("payload":{"engine":"wfp_callout","serverId":"s1","trigger":"user"}}]})");

  // The answer may be an object with a boolean ok, where extra members are ignored, or an array
  // read by position with exactly one element. Other shapes fail with the texts listed.
  struct Case {
    json answer;
    const char* error;  // empty: read
  } cases[] = {
      {json{{"ok", true}}, ""},
      {json{{"ok", false}, {"extra", 1}}, ""},
      {json::array({true}), ""},
      {json::object(), "missing field `ok`"},
      {json{{"ok", "yes"}}, "invalid type: a string, expected a boolean for field `ok`"},
      {json::array(), "invalid length 0, expected struct BeatResponse with 1 element"},
      {json::array({true, false}), "invalid length 2, expected struct BeatResponse with 1 elements"},
      {json("ok"), "invalid type: a string, expected struct BeatResponse"},
  };
  for (const auto& c : cases) {
    auto r = decode_beat_response(c.answer);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.answer.dump();
  }
}
