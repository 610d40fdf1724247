// Diagnostics runs: the hop conversion and its telemetry summary, and the commands over a
// simulated path with short rounds.
#include <gtest/gtest.h>

#include <future>

#include "commands/diagnostics.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/diagnostics.hpp"
#include "services/telemetry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_trace_path.hpp"
#include "test_support/invoke.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono;
using pelnira::util::json;
namespace diag = pelnira::services::diagnostics;
namespace tr = pelnira::platform::traceroute;
using pelnira::test::FakeHop;
using pelnira::test::FakeTracePath;

namespace {

tr::HopStats hop(uint8_t ttl, uint64_t sent, std::vector<double> rtts_ms, std::vector<std::string> addrs = {"10.0.0.1"}) {
  tr::HopTable t(256);
  size_t i = 0;
  // i is declared outside the loop so the loss loop carries on counting from the number of
  // answers; when sent is not above that count, no loss is added, as in the "nothing sent" case.
  for (; i < rtts_ms.size(); ++i)
    t.add_probe(ttl, *tr::IpAddr::parse(addrs[i % addrs.size()]),
                duration_cast<tr::Duration>(duration<double, std::milli>(rtts_ms[i])));
  for (; i < sent; ++i) t.add_probe(ttl, std::nullopt, std::nullopt);
  t.cover(ttl, ttl);
  // The last hop of the snapshot is taken as this ttl's hop, and each case's expected ttl field
  // matches it.
  return t.snapshot().hops.back();
}

// Each case pairs a raw hop with two expected texts: the full hop JSON and the telemetry summary.
// Loss is kept unrounded in the hop but rounded to one decimal in the summary. The summary's keys
// come out sorted, and it drops avg, best and worst when nothing answered. A hop with nothing sent
// reports 0% loss, not 100%.
TEST(DiagnosticsHops, ConversionAndSummaryTable) {
  struct Case {
    const char* name;
    tr::HopStats stats;
    std::string hop_json;
    std::string summary_json;
  };
  const std::vector<Case> cases = {
      {"never answered", hop(3, 3, {}),
       R"({"ttl":3,"ip":null,"sent":3,"recv":0,"lossPct":100.0,"lastMs":null,"avgMs":0.0,"bestMs":null,"worstMs":null,"jitterMs":null})",
       R"({"ip":null,"loss":100.0,"sent":3,"ttl":3})"},
      {"nothing sent", hop(4, 0, {}),
       R"({"ttl":4,"ip":null,"sent":0,"recv":0,"lossPct":0.0,"lastMs":null,"avgMs":0.0,"bestMs":null,"worstMs":null,"jitterMs":null})",
       R"({"ip":null,"loss":0.0,"sent":0,"ttl":4})"},
      {"one reply", hop(1, 1, {2.5}),
       R"({"ttl":1,"ip":"10.0.0.1","sent":1,"recv":1,"lossPct":0.0,"lastMs":2.5,"avgMs":2.5,"bestMs":2.5,"worstMs":2.5,"jitterMs":null})",
       R"({"avg":2.5,"best":2.5,"ip":"10.0.0.1","loss":0.0,"sent":1,"ttl":1,"worst":2.5})"},
      {"a third lost, average with a half", hop(2, 3, {12.0, 12.5}, {"10.0.0.2", "10.0.0.9"}),
       R"({"ttl":2,"ip":"10.0.0.2","sent":3,"recv":2,"lossPct":33.33333333333333,"lastMs":12.5,"avgMs":12.25,"bestMs":12.0,"worstMs":12.5,"jitterMs":0.5})",
       R"({"avg":12.3,"best":12.0,"ip":"10.0.0.2","loss":33.3,"sent":3,"ttl":2,"worst":12.5})"},
      {"two thirds lost", hop(5, 3, {0.04}),
       R"({"ttl":5,"ip":"10.0.0.1","sent":3,"recv":1,"lossPct":66.66666666666666,"lastMs":0.04,"avgMs":0.04,"bestMs":0.04,"worstMs":0.04,"jitterMs":null})",
       R"({"avg":0.0,"best":0.0,"ip":"10.0.0.1","loss":66.7,"sent":3,"ttl":5,"worst":0.0})"},
  };
  for (const auto& c : cases) {
    const auto h = diag::hops_from_trace(c.stats);
    EXPECT_EQ(pelnira::util::to_text(h.to_json()), c.hop_json) << c.name;
    // The summary is built from the converted hop, not from the raw stats, so both steps are
    // checked together.
    EXPECT_EQ(pelnira::util::to_text(diag::hop_summary(h)), c.summary_json) << c.name;
  }
}

// Halves round away from zero in both signs (12.25 to 12.3, -12.25 to -12.3), and 0.05 goes up to
// 0.1. duration_ms keeps nanosecond precision: 2 s plus 345678 ns gives 2000.345678 ms.
TEST(DiagnosticsHops, RoundingAndDurations) {
  const std::vector<std::pair<double, double>> table = {
      {1.0 / 3 * 100, 33.3}, {2.0 / 3 * 100, 66.7}, {12.25, 12.3}, {-12.25, -12.3}, {0.05, 0.1}, {99.94, 99.9}, {0, 0}};
  for (auto [x, want] : table) EXPECT_DOUBLE_EQ(diag::round1(x), want) << x;
  EXPECT_DOUBLE_EQ(diag::duration_ms(seconds(2) + nanoseconds(345678)), 2000.345678);
  EXPECT_DOUBLE_EQ(diag::duration_ms(nanoseconds(1)), 0.000001);
}

TEST(DiagnosticsHops, CompletedPayloadCarriesTheFirstThirtyHops) {
  std::vector<diag::DiagnosticHop> hops;
  // Thirty-five hops with ttl 1 to 35, each with three answers of 1 ms.
  for (uint8_t t = 1; t <= 35; ++t) hops.push_back(diag::hops_from_trace(hop(t, 3, {1.0, 1.0, 1.0})));
  json p = diag::completed_event_payload("fra-1", "10.9.9.9", "mtr", 60, 61234, hops);
  ASSERT_EQ(p["hops"].size(), 30u);
  // Truncation keeps the first thirty hops in order, so the last one kept has ttl 30.
  EXPECT_EQ(p["hops"][29]["ttl"], 30);
  // With hops removed, the remaining fields can be compared as one text; their keys come out in
  // sorted order.
  p.erase("hops");
  EXPECT_EQ(pelnira::util::to_text(p),
            R"({"durationMs":61234,"mode":"mtr","rounds":60,"serverSlug":"fra-1","targetIp":"10.9.9.9"})");
  EXPECT_EQ(diag::hops_json(hops).size(), 35u);  // the reply keeps them all
}

// The commands against a simulated three-router path with rounds of 15 ms.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  pelnira::test::TempDir tmp;
  // Two workers and two blocking threads allow a task run to go on while another command is
  // dispatched.
  pelnira::framework::App app{{.paths = pelnira::framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 2,
                               .main_loop = nullptr}};
  pelnira::framework::ipc::Dispatcher d{app};
  // The commands find this state and the telemetry state through the App once SetUp manages them,
  // so tests can swap make_tracer or read running and cancel directly.
  std::shared_ptr<diag::DiagnosticsState> state = std::make_shared<diag::DiagnosticsState>();
  std::shared_ptr<pelnira::services::telemetry::TelemetryState> telemetry =
      std::make_shared<pelnira::services::telemetry::TelemetryState>("Windows 11 Pro");
  // The progress listener appends to events while the test reads them, so event_count takes this
  // lock.
  std::mutex m;
  std::vector<json> events;
  // Counts tracer creations; tests use it to show that a refused start never built a tracer.
  std::atomic<int> factory_calls{0};

  void SetUp() override {
    // Each run gets a fresh simulated path of three routers, the second of which never answers,
    // with the requested target as its last hop. Rounds are 15 ms, which keeps the three
    // traceroute rounds short.
    state->make_tracer = [this](const tr::Config& c) -> pelnira::util::Result<std::unique_ptr<tr::Tracer>> {
      ++factory_calls;
      auto path = std::make_unique<FakeTracePath>(
          std::vector<FakeHop>{{"10.1.0.1"}, {std::nullopt}, {"10.3.0.1"}}, c.target.to_string());
      return tr::Tracer::create(pelnira::test::quick_config(c, milliseconds(15)), std::move(path));
    };
    app.state().manage(state);
    app.state().manage(telemetry);
    pelnira::commands::diagnostics::register_diagnostics_commands(d);
    // Every diagnostics-progress payload arrives as JSON text and is parsed before being stored.
    app.events().listen("diagnostics-progress", [this](const std::string& payload) {
      std::lock_guard l(m);
      events.push_back(json::parse(payload));
    });
  }
  size_t event_count() {
    std::lock_guard l(m);
    return events.size();
  }
  // Only events of type diagnostics_completed are kept from the telemetry queue, each turned back
  // into text.
  std::vector<std::string> completed_events() const {
    std::vector<std::string> out;
    for (const auto& e : telemetry->queued())
      if (e.type == "diagnostics_completed") out.push_back(pelnira::util::to_text(e.payload));
    return out;
  }
  // Starts a run without waiting for it.
  std::future<pelnira::framework::ipc::Outcome> start(json args) {
    // The promise lives in a shared_ptr because the reply callback is copied and may run after
    // start returns; the future becomes ready when the dispatcher answers.
    auto done = std::make_shared<std::promise<pelnira::framework::ipc::Outcome>>();
    auto f = done->get_future();
    d.dispatch({"run_diagnostics", std::move(args)}, [done](const auto& o) { done->set_value(o); });
    return f;
  }
};

TEST_F(DiagnosticsCommands, TracerouteReportsEachRoundAndRecordsTheSummary) {
  pelnira::framework::log::Capture cap;
  auto r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "traceroute"}, {"serverSlug", "ist-1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const json hops = json::parse(*r);
  // Four hops: three routers plus the target itself, which the simulated path adds as the last
  // hop.
  ASSERT_EQ(hops.size(), 4u);
  EXPECT_EQ(hops[0]["ip"], "10.1.0.1");
  EXPECT_TRUE(hops[1]["ip"].is_null());
  EXPECT_EQ(hops[1]["lossPct"], 100.0);
  EXPECT_EQ(hops[3]["ip"], "10.9.9.9");
  EXPECT_EQ(hops[3]["sent"], 3);

  ASSERT_EQ(event_count(), 3u);
  // Each round emits the whole table, and the first hop's sent count rises with the round number,
  // 1, 2, 3.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["round"], i + 1);
    EXPECT_EQ(events[i]["totalRounds"], 3);
    EXPECT_EQ(events[i]["hops"].size(), 4u);  // the whole table every time
    EXPECT_EQ(events[i]["hops"][0]["sent"], i + 1);
  }
  // The last progress event carries the same table the command returns.
  EXPECT_EQ(events[2]["hops"], hops);

  auto done = completed_events();
  ASSERT_EQ(done.size(), 1u);
  const json p = json::parse(done[0]);
  EXPECT_EQ(p["mode"], "traceroute");
  EXPECT_EQ(p["rounds"], 3);
  EXPECT_EQ(p["serverSlug"], "ist-1");
  EXPECT_EQ(p["targetIp"], "10.9.9.9");
  EXPECT_EQ(p["hops"].size(), 4u);
  // Three rounds of 15 ms each give at least 45 ms.
  EXPECT_GE(p["durationMs"].get<uint64_t>(), 45u);
  EXPECT_FALSE(state->running.load());

  EXPECT_TRUE(cap.contains("[diagnostics] start mode=traceroute host=10.9.9.9 target=10.9.9.9 rounds=3"));
  EXPECT_TRUE(cap.contains("[diagnostics] round=1 complete=3 awaited=1 failed=0 idle=26 largest_ttl=4 source=Some(10.9.0.1)"));
  EXPECT_TRUE(cap.contains("[diagnostics] round=3 complete=3 awaited=1 failed=0 idle=0 largest_ttl=4"));
  EXPECT_TRUE(cap.contains("[diagnostics] done hops=4 duration_ms="));
}

// The mode is compared exactly, so "MTR" and "Traceroute" are refused. The host is never looked up
// for a bad mode, since even the unresolvable "no such host." gets the mode error. Only with a
// valid mode does a resolve failure appear.
TEST_F(DiagnosticsCommands, ModeIsCheckedExactlyBeforeTheHost) {
  for (const char* mode : {"MTR", "Traceroute", ""}) {
    auto r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "no such host."}, {"mode", mode}, {"serverSlug", "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("Unknown diagnostics mode '{}'", mode));
  }
  auto r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "name.invalid"}, {"mode", "mtr"}, {"serverSlug", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Failed to resolve 'name.invalid': ")) << r.error();
  // A host with a NUL is no host, whatever comes before the NUL.
  for (const std::string& host : {std::string("127.0.0.1\0zzz", 13), std::string("localhost\0.evil", 15)}) {
    auto nul = pelnira::test::invoke(d, "run_diagnostics", {{"host", host}, {"mode", "traceroute"}, {"serverSlug", "x"}});
    // Both outcomes are compared, so an unexpected success still fails the check and shows its
    // value.
    EXPECT_EQ(nul ? *nul : nul.error(), "Failed to resolve '" + host + "': Name or service not known");
  }
  // Neither a bad mode nor a bad host reaches the tracer factory, and no run is left marked
  // running.
  EXPECT_EQ(factory_calls.load(), 0);
  EXPECT_FALSE(state->running.load());
}

TEST_F(DiagnosticsCommands, BusyAndCancelDuringAnMtrRun) {
  state->cancel.store(true);  // a leftover cancel is cleared by the start
  auto first = start({{"host", "10.9.9.9"}, {"mode", "mtr"}, {"serverSlug", "ist-1"}});
  // Waiting for three progress events makes sure the first run is under way before the second
  // start.
  ASSERT_TRUE(pelnira::test::eventually([&] { return event_count() >= 3; }));

  auto busy = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "traceroute"}, {"serverSlug", "x"}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "DiagnosticsBusy: a run is already in progress");
  // The refused start built no tracer; the only one is the first run's.
  EXPECT_EQ(factory_calls.load(), 1);
  ASSERT_TRUE(pelnira::test::eventually([&] { return event_count() >= 6; }));  // the first run goes on

  // Cancel answers null at once and does not wait for the run to stop.
  auto c = pelnira::test::invoke(d, "cancel_diagnostics");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, "null");
  const size_t at_cancel = event_count();
  // Still running until its last round, so a new start is still refused.
  busy = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "mtr"}, {"serverSlug", "x"}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "DiagnosticsBusy: a run is already in progress");

  // The cancelled run answers "Cancelled" rather than a hop table, and no completed telemetry
  // event is queued.
  ASSERT_EQ(first.wait_for(seconds(10)), std::future_status::ready);
  auto outcome = first.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Cancelled");
  EXPECT_LE(event_count(), at_cancel + 1);  // at most the round that was ending as the cancel came
  // An mtr run has 60 rounds, so fewer than 60 events shows the run was cut short.
  EXPECT_LT(event_count(), 60u);
  for (const auto& e : events) {
    EXPECT_LE(e["round"], e["totalRounds"]);
    EXPECT_EQ(e["totalRounds"], 60);
  }
  EXPECT_TRUE(completed_events().empty());
  EXPECT_FALSE(state->running.load());
}

TEST_F(DiagnosticsCommands, EngineFailuresAndAnIdleCancel) {
  auto working = state->make_tracer;
  // A factory error is passed on behind the "Failed to start tracer: " prefix.
  state->make_tracer = [](const tr::Config&) -> pelnira::util::Result<std::unique_ptr<tr::Tracer>> {
    return pelnira::util::err("cannot open a raw ICMP socket: Operation not permitted (os error 1)");
  };
  auto r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "mtr"}, {"serverSlug", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to start tracer: cannot open a raw ICMP socket: Operation not permitted (os error 1)");
  EXPECT_FALSE(state->running.load());

  state->make_tracer = [](const tr::Config&) -> pelnira::util::Result<std::unique_ptr<tr::Tracer>> {
    // A thrown exception becomes the command's error, with its message behind "Diagnostics task
    // panicked: ", and running is still cleared.
    throw std::runtime_error("engine blew up");
  };
  r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "mtr"}, {"serverSlug", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Diagnostics task panicked: engine blew up");
  EXPECT_FALSE(state->running.load());
  EXPECT_TRUE(completed_events().empty());

  // A cancel that came during a run whose engine then failed: the failure is the answer.
  state->make_tracer = [this](const tr::Config& c) -> pelnira::util::Result<std::unique_ptr<tr::Tracer>> {
    // Cancel is set while the run is starting; the engine failure that follows is what the command
    // reports, not "Cancelled".
    state->cancel.store(true);
    auto path = std::make_unique<FakeTracePath>(std::vector<FakeHop>{}, c.target.to_string());
    // Every probe send on this path fails, giving the "cannot send a probe" text behind "Trace
    // failed: ".
    path->fail_all();
    return tr::Tracer::create(pelnira::test::quick_config(c), std::move(path));
  };
  r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "mtr"}, {"serverSlug", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Trace failed: cannot send a probe: Network is unreachable (os error 101)");
  EXPECT_FALSE(state->running.load());

  state->make_tracer = working;
  // A cancel with no run in progress still succeeds. The next run clears the leftover flag and
  // completes all three rounds.
  ASSERT_TRUE(pelnira::test::invoke(d, "cancel_diagnostics").ok());
  r = pelnira::test::invoke(d, "run_diagnostics", {{"host", "10.9.9.9"}, {"mode", "traceroute"}, {"serverSlug", "x"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // Three events in total: the failed runs emitted no progress events, only the final traceroute
  // did.
  EXPECT_EQ(event_count(), 3u);
  EXPECT_EQ(completed_events().size(), 1u);
}

}  // namespace
