// The command dispatcher: argument reading rules and their texts, inline and task bodies, and
// the application's command table.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "framework/app.hpp"
#include "framework/page/ipc.hpp"
#include "lib/dispatch.hpp"
#include "test_support/invoke.hpp"
#include "test_support/table_commands.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using framework::Task;
using framework::ipc::Answer;
using framework::ipc::Args;
using framework::ipc::Dispatcher;
using framework::ipc::Outcome;
using util::json;

namespace {

// Registers the shared table commands plus a few inline and task commands whose bodies only read
// arguments and echo them back. inline_thread records which thread ran the inline body.
struct Fixture {
  test::TempDir tmp;
  // With no main loop passed in, the tests cast main_loop() to QueueMainLoop and drain it with
  // run_pending, so inline bodies run only when a test drains the queue.
  framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
  Dispatcher d{app};
  std::thread::id inline_thread;

  Fixture() {
    test::register_table_commands(d);
    d.add_inline("set_autostart", [this](Args& a) -> Outcome {
      // Reading the boolean is enough to make a missing or mistyped value fail the call; the body
      // ignores the value.
      a.boolean("enabled");
      inline_thread = std::this_thread::get_id();
      return Answer();
    });
    d.add_inline("set_sentry_user", [](Args& a) -> Outcome {
      auto user = a.text("userId");
      // The email may be absent or null; any other type, such as a number, is refused.
      auto email = a.opt_text("email");
      return Answer(json{{"userId", user}, {"email", email ? json(*email) : json(nullptr)}});
    });
    // Any JSON value, null included, is accepted, but the key itself must be present.
    d.add_inline("telemetry_record_test", [](Args& a) -> Outcome { return Answer(a.value("payload")); });
    d.add_task("sign_out", [](Args&) -> Task<Outcome> { co_return Answer(); });
    d.add_task("ping_server_nodes", [](Args& a) -> Task<Outcome> {
      // Each node is checked field by field, so one wg_port above 16 bits fails the whole list.
      auto nodes = a.server_nodes("nodes");
      co_return Answer(json(nodes.size()));
    });
    d.add_task("set_selected_node", [](Args& a) -> Task<Outcome> {
      auto node = a.server_node("node");
      co_return Answer(json(node.wg_port));
    });
  }
};

// wg_port is a parameter so a case can push it past the 16-bit range, as with 70000.
json node(uint64_t wg_port = 51820) {
  return {{"id", "ist-1"}, {"name", "Istanbul"}, {"ip", "10.0.0.1"}, {"location", "TR"},
          {"wg_port", wg_port}, {"api_port", 8443}};
}

}  // namespace

// Argument failures all read "invalid args `<key>` for command `<cmd>`: " followed by the reason.
// Extra keys are ignored. Command names match exactly, so "Set_autostart" is not found.
TEST(Dispatch, ArgumentRulesAndTheirTexts) {
  Fixture f;
  f.app.state().manage(std::make_shared<test::FakeTunnelMgr>());
  f.app.state().manage(std::make_shared<test::FakeTelemetry>());
  struct Case {
    std::string cmd;
    json args;
    std::string expect_ok;   // answer JSON, when it succeeds
    std::string expect_err;  // failure text, when it fails
  };
  const std::vector<Case> cases = {
      {"connect_tunnel", {{"serverId", "s1"}}, "",
       "invalid args `token` for command `connect_tunnel`: command connect_tunnel missing required key token"},
      {"connect_tunnel", {{"serverId", "s1"}, {"token", ""}, {"extra", 1}}, "\"s1\"", ""},
      {"connect_tunnel", {{"serverId", nullptr}, {"token", ""}}, "",
       "invalid args `serverId` for command `connect_tunnel`: invalid type: null, expected a string"},
      {"set_autostart", {{"enabled", "true"}}, "",
       "invalid args `enabled` for command `set_autostart`: invalid type: a string, expected a boolean"},
      {"set_autostart", json::object(), "",
       "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"set_autostart", {{"enabled", true}}, "null", ""},
      {"disconnect_tunnel", json::object(), "null", ""},
      {"set_sentry_user", {{"userId", "u1"}, {"email", nullptr}}, R"({"email":null,"userId":"u1"})", ""},
      {"set_sentry_user", {{"userId", "u1"}, {"email", 5}}, "",
       "invalid args `email` for command `set_sentry_user`: invalid type: integer `5`, expected a string"},
      // The first failing argument in reading order is the one named.
      {"set_sentry_user", {{"userId", false}, {"email", 5}}, "",
       "invalid args `userId` for command `set_sentry_user`: invalid type: boolean `false`, expected a string"},
      {"telemetry_record_test", {{"payload", nullptr}}, "null", ""},
      {"telemetry_record_test", json::object(), "",
       "invalid args `payload` for command `telemetry_record_test`: command telemetry_record_test missing "
       "required key payload"},
      {"sign_out", {{"token", "ignored"}}, "null", ""},
      {"ping_server_nodes", {{"nodes", json::array({node(), node()})}}, "2", ""},
      {"ping_server_nodes", {{"nodes", json::array({node(70000)})}}, "",
       "invalid args `nodes` for command `ping_server_nodes`: invalid value: integer `70000`, expected u16 for "
       "field `wg_port`"},
      {"set_selected_node", {{"node", "ist-1"}}, "",
       "invalid args `node` for command `set_selected_node`: invalid type: a string, expected struct ServerNode"},
      {"get_setting", json::object(), "", "Command get_setting not found"},
      {"Set_autostart", {{"enabled", true}}, "", "Command Set_autostart not found"},
  };
  // SCOPED_TRACE tags each failure with the command and its arguments, since several cases share a
  // command name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    auto r = test::invoke(f.d, c.cmd, c.args);
    if (c.expect_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.expect_ok);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), c.expect_err);
    }
  }
  auto& mgr = f.app.get_state<test::FakeTunnelMgr>();
  // Of the three connect_tunnel cases, only the one with both arguments valid reached the body.
  EXPECT_EQ(mgr.connects, 1) << "a failing argument must stop the body";
  // disconnect_tunnel called with no arguments passes no cause.
  EXPECT_EQ(mgr.last_cause, std::nullopt);
}

TEST(Dispatch, BytesPayloadAndUnmanagedState) {
  Fixture f;
  auto call = [&](const std::string& cmd, std::optional<json> args) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto fut = done->get_future();
    // An args value of nullopt stands for a call with a bytes payload instead of JSON.
    EXPECT_TRUE(f.d.dispatch({cmd, std::move(args)}, [done](const Outcome& o) { done->set_value(o); }));
    // Inline bodies wait on the main loop, so the queue is drained before fut.get, which would
    // otherwise block forever.
    static_cast<framework::QueueMainLoop&>(f.app.main_loop()).run_pending();
    auto o = fut.get();
    return o ? std::string("ok") : o.error();
  };
  static_cast<framework::QueueMainLoop&>(f.app.main_loop()).run_pending();
  EXPECT_EQ(call("set_sentry_user", std::nullopt),
            "invalid args `userId` for command `set_sentry_user`: command set_sentry_user expected a value for key "
            "userId but the IPC call used a bytes payload");
  // The tunnel manager is managed but telemetry is not, so connect_tunnel gets past its arguments
  // and fails naming the missing telemetry state.
  f.app.state().manage(std::make_shared<test::FakeTunnelMgr>());
  // Optional kinds refuse a byte body too.
  EXPECT_EQ(call("disconnect_tunnel", std::nullopt),
            "invalid args `cause` for command `disconnect_tunnel`: command disconnect_tunnel expected a value for "
            "key cause but the IPC call used a bytes payload");
  EXPECT_EQ(call("connect_tunnel", json{{"token", ""}, {"serverId", "s"}}),
            "state not managed for field `telemetry` on command `connect_tunnel`. You must call `.manage()` "
            "before using this command");
}

TEST(Dispatch, InlineRunsOnTheMainLoopTasksAnswerIndependently) {
  Fixture f;
  auto& loop = static_cast<framework::QueueMainLoop&>(f.app.main_loop());
  // From a socket thread: the inline body waits for the main loop.
  std::promise<Outcome> p;
  std::thread other([&] {
    // Dispatching from another thread only queues the inline body; the thread can be joined before
    // the body has run.
    f.d.dispatch({"set_autostart", json{{"enabled", true}}}, [&](const Outcome& o) { p.set_value(o); });
  });
  other.join();
  auto fut = p.get_future();
  // Nothing has answered yet, because the body is still waiting in the main loop's queue.
  EXPECT_NE(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  loop.run_pending();
  ASSERT_TRUE(fut.get().ok());
  // The inline body ran on the thread that drained the loop, which is the test thread.
  EXPECT_EQ(f.inline_thread, std::this_thread::get_id());

  // Two task requests in flight: the slower first one does not hold up the second.
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> both;
  // Replies arrive on task threads, so order is guarded by m, and the promise is set exactly once,
  // on the second answer.
  auto reply = [&](const Outcome& o) {
    std::lock_guard l(m);
    order.push_back(o ? o->text() : o.error());
    if (order.size() == 2) both.set_value();
  };
  f.d.dispatch({"echo_later", json{{"n", 1}, {"delayMs", 200}}}, reply);
  f.d.dispatch({"echo_later", json{{"n", 2}, {"delayMs", 0}}}, reply);
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The second request, with no delay, answers before the first one's 200 ms delay ends, so tasks
  // do not wait on each other.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "1"}));
}

TEST(Dispatch, ApplicationTable) {
  test::TempDir tmp;
  framework::App app({.paths = framework::paths_under(tmp.path()), .main_loop = nullptr});
  Dispatcher d(app);
  // Every name of the table has its group's body: none is left to the not-built answer.
  EXPECT_EQ(lib::register_commands(d), std::vector<std::string_view>{});
  const auto& names = lib::command_names();
  // Forty names, with no duplicates, and the dispatcher holds exactly those.
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 40u);
  for (auto n : names) EXPECT_TRUE(d.contains(n)) << n;
  EXPECT_EQ(d.names().size(), 40u);

  auto isp = test::invoke(d, "detect_isp", {{"anything", 1}});
  ASSERT_FALSE(isp.ok());
  // detect_isp is registered but answers "Not implemented" whatever its arguments; get_setting is
  // not in the table at all.
  EXPECT_EQ(isp.error(), "Not implemented");
  EXPECT_EQ(test::invoke(d, "get_setting").error(), "Command get_setting not found");
}
