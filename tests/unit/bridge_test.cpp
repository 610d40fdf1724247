// The bridge over real sockets: page files, the upgrade's checks, commands and events.
#include <gtest/gtest.h>

#include <thread>

#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "framework/bridge_client.hpp"
#include "framework/ipc.hpp"
#include "framework/log.hpp"
#include "lib/dispatch.hpp"
#include "services/diagnostics.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/table_commands.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using framework::BridgeClient;
using framework::Task;
using framework::ipc::Answer;
using framework::ipc::Args;
using framework::ipc::Outcome;
using util::json;

namespace {

// A running program in miniature: page files, the command table, the main loop on its own
// thread, and the bridge.
struct Bridge {
  test::TempDir tmp;
  framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
  framework::ipc::Dispatcher d{app};
  std::thread loop;
  std::unique_ptr<framework::BridgeServer> server;

  Bridge() {
    auto page = tmp.path() / "dist";
    test::write_text(page / "index.html", "<!doctype html><div id=\"root\"></div>");
    test::write_text(page / "assets" / "index-abc.js", "console.log(1)");
    test::write_text(page / "assets" / "inter.woff2", "wOF2");
    test::write_text(page / "icon.svg", "<svg/>");
    app.state().manage(std::make_shared<test::FakeTunnelMgr>());
    app.state().manage(std::make_shared<test::FakeTelemetry>());
    app.state().manage(std::make_shared<services::diagnostics::DiagnosticsState>());
    lib::register_commands(d);
    test::register_table_commands(d);
    d.add_inline("set_autostart", [](Args& a) -> Outcome {
      a.boolean("enabled");
      return Answer();
    });
    loop = std::thread([this] { app.main_loop().run(); });
    auto s = framework::BridgeServer::start(app, d, {.page_dir = page, .install_sinks = true});
    EXPECT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
  }
  ~Bridge() {
    server->stop();
    app.main_loop().quit(0);
    loop.join();
  }
  uint16_t port() const { return server->port(); }
  framework::BridgeAddress address() const { return {server->port(), server->token()}; }
  std::unique_ptr<BridgeClient> client() {
    auto c = BridgeClient::connect(address());
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : nullptr;
  }
  framework::HttpReply get(const std::string& target, std::string host = {}, const std::string& method = "GET") {
    auto r = framework::http_request(port(), method, target, {}, std::move(host));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : framework::HttpReply{};
  }
};

}  // namespace

TEST(Bridge, ServesThePageWithFallbackTypesAndPolicy) {
  Bridge b;
  auto index = b.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.headers["content-security-policy"],
            fmt::format("default-src 'self'; connect-src 'self' ws://127.0.0.1:{}; img-src 'self' data: blob:; "
                        "font-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
                        "base-uri 'none'; frame-ancestors 'none'",
                        b.port()));
  EXPECT_EQ(index.headers["x-content-type-options"], "nosniff");

  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/assets/index-abc.js?v=123", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/inter.woff2", 200, "font/woff2", "wOF2"},
      {"/icon.svg?x#frag", 200, "image/svg+xml", "<svg/>"},
      {"/index.html", 200, "text/html; charset=utf-8", index.body},
      // Routes of the page get the page; a missing asset does not.
      {"/settings/account?tab=1", 200, "text/html; charset=utf-8", index.body},
      {"/diagnostics", 200, "text/html; charset=utf-8", index.body},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found\n"},
      {"/../secret.txt", 400, "text/plain; charset=utf-8", "bad path\n"},
      {"/assets/%2e%2e/%2e%2e/secret.txt", 400, "text/plain; charset=utf-8", "bad path\n"},
      {"/assets/%zz.js", 400, "text/plain; charset=utf-8", "bad path\n"},
  };
  test::write_text(b.tmp.path() / "secret.txt", "secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = b.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.body, c.body);
  }
  auto head = b.get("/assets/index-abc.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "14");
  EXPECT_EQ(b.get("/", {}, "POST").status, 405);
  // A rebound name pointing at loopback is still refused.
  EXPECT_EQ(b.get("/", fmt::format("evil.example:{}", b.port())).status, 403);
  EXPECT_EQ(b.get("/", fmt::format("localhost:{}", b.port())).status, 200);
}

TEST(Bridge, UpgradeNeedsTokenHostAndOrigin) {
  Bridge b;
  framework::log::Capture cap;
  const std::string port = std::to_string(b.port());
  const std::string good_origin = "http://127.0.0.1:" + port;
  std::string wrong_token = b.server->token();
  wrong_token[0] = wrong_token[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    framework::ConnectOptions opts;
    std::string expect;  // "" = accepted
  };
  auto target = [](std::string t) { return framework::ConnectOptions{std::move(t), std::nullopt, std::nullopt}; };
  auto host = [](std::string h) { return framework::ConnectOptions{"", std::move(h), std::nullopt}; };
  auto origin = [](std::string o) { return framework::ConnectOptions{"", std::nullopt, std::move(o)}; };
  const std::vector<Case> cases = {
      {"no token", target("/ipc"), "HTTP 403"},
      {"empty token", target("/ipc?token="), "HTTP 403"},
      {"wrong token", target("/ipc?token=" + wrong_token), "HTTP 403"},
      {"token prefix", target("/ipc?token=" + b.server->token().substr(0, 20)), "HTTP 403"},
      {"other path", target("/socket?token=" + b.server->token()), "HTTP 404"},
      {"foreign host", host("evil.example:" + port), "HTTP 403"},
      {"other port", host("127.0.0.1:1"), "HTTP 403"},
      {"foreign origin", origin("http://evil.example"), "HTTP 403"},
      {"origin on another port", origin("http://127.0.0.1:1"), "HTTP 403"},
      {"https origin", origin("https://127.0.0.1:" + port), "HTTP 403"},
      {"null origin", origin("null"), "HTTP 403"},
      {"no origin", origin(""), "HTTP 403"},
      {"accepted", {}, ""},
      {"accepted as localhost", {"", "localhost:" + port, "http://localhost:" + port}, ""},
      {"token among other fields", target("/ipc?v=1&token=" + b.server->token() + "&x"), ""},
      {"percent-encoded token",
       target(fmt::format("/ipc?token=%{:02X}{}", b.server->token()[0], b.server->token().substr(1))), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = BridgeClient::connect(b.address(), c.opts);
    if (c.expect.empty()) {
      ASSERT_TRUE(client.ok()) << client.error();
      EXPECT_EQ((*client)->call("detect_isp").error(), "Not implemented");
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error(), c.expect);
    }
  }
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.line.find(b.server->token()), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find(wrong_token), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("token="), std::string::npos) << r.line;
  }
  EXPECT_TRUE(cap.contains("[bridge] refused an upgrade without the right token"));
  EXPECT_TRUE(cap.contains("[bridge] refused an upgrade from a foreign or missing Origin"));
  EXPECT_EQ(b.server->page_url(), fmt::format("http://127.0.0.1:{}/#token={}", b.port(), b.server->token()));
  EXPECT_EQ(b.server->token().size(), 43u);
}

TEST(Bridge, CommandsAnswerInTheirShapes) {
  Bridge b;
  auto c = b.client();
  ASSERT_TRUE(c);
  // The next answer in arrival order; events (the log's among them) are skipped.
  auto next_answer = [&]() -> util::Result<json> {
    for (;;) {
      auto m = c->next();
      if (!m || m->contains("id")) return m;
    }
  };
  auto expect_answer = [&](const std::string& message, const std::string& answer) {
    ASSERT_TRUE(c->send_text(message).ok());
    auto m = next_answer();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->dump(), answer) << message;
  };
  expect_answer(R"({"id":1,"cmd":"connect_tunnel","args":{"serverId":"s1","token":""}})", R"({"id":1,"ok":"s1"})");
  expect_answer(R"({"id":2,"cmd":"connect_tunnel","args":{"serverId":"s1"}})",
                R"({"err":"invalid args `token` for command `connect_tunnel`: command connect_tunnel missing required key token","id":2})");
  expect_answer(R"({"id":3,"cmd":"set_autostart","args":{"enabled":"yes"}})",
                R"({"err":"invalid args `enabled` for command `set_autostart`: invalid type: a string, expected a boolean","id":3})");
  expect_answer(R"({"id":4,"cmd":"set_autostart","args":{"enabled":false,"token":"extra"}})", R"({"id":4,"ok":null})");
  expect_answer(R"({"id":5,"cmd":"get_setting","args":{}})", R"({"err":"Command get_setting not found","id":5})");
  expect_answer(R"({"id":6,"cmd":"detect_isp"})", R"({"err":"Not implemented","id":6})");
  expect_answer(R"({"id":7,"cmd":"plugin:window|set_size","args":{}})",
                R"({"err":"plugin:window|set_size not allowed: the page's capability does not grant it","id":7})");
  expect_answer(R"({"id":8,"cmd":"detect_isp","args":[1]})",
                R"({"err":"invalid IPC message: `args` must be an object","id":8})");
  // Not a command message at all: ignored, and the connection goes on.
  ASSERT_TRUE(c->send_text("not json").ok());
  ASSERT_TRUE(c->send_text(R"({"cmd":"detect_isp"})").ok());
  expect_answer(R"({"id":9,"cmd":"cancel_diagnostics","args":{}})",
                R"({"id":9,"ok":null})");

  // Two requests in flight: each answered with its own value, the quick one first.
  auto slow = c->send_command("echo_later", {{"n", 1}, {"delayMs", 300}});
  auto quick = c->send_command("echo_later", {{"n", 2}, {"delayMs", 0}});
  ASSERT_TRUE(slow.ok() && quick.ok());
  auto first = next_answer();
  auto second = next_answer();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ((*first)["id"], *quick);
  EXPECT_EQ((*first)["ok"], 2);
  EXPECT_EQ((*second)["id"], *slow);
  EXPECT_EQ((*second)["ok"], 1);
}

TEST(Bridge, EventsReachEveryPageAndNativeListeners) {
  Bridge b;
  auto one = b.client();
  auto two = b.client();
  ASSERT_TRUE(one && two);
  // The server registers a socket once its handshake is done; a round trip makes sure of that.
  ASSERT_FALSE(one->call("detect_isp").ok());
  ASSERT_FALSE(two->call("detect_isp").ok());
  EXPECT_EQ(b.server->connection_count(), 2u);

  std::string native;
  int id = b.app.events().listen("tunnel-status", [&](const std::string& p) { native = p; });
  ASSERT_TRUE(b.app.emit("tunnel-status", json("connected")).ok());
  ASSERT_TRUE(b.app.emit("apps-catalog-updated", json(nullptr)).ok());
  ASSERT_TRUE(b.app.emit("auth://state", util::ordered_json{{"status", "signed_out"}, {"offline", false}}).ok());
  b.app.events().unlisten(id);
  EXPECT_EQ(native, "\"connected\"");
  for (auto* c : {one.get(), two.get()}) {
    EXPECT_EQ(c->wait_event("tunnel-status")->dump(), R"({"event":"tunnel-status","payload":"connected"})");
    EXPECT_EQ(c->wait_event("apps-catalog-updated")->dump(), R"({"event":"apps-catalog-updated","payload":null})");
    auto auth = c->wait_event("auth://state");
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ((*auth)["payload"], json({{"status", "signed_out"}, {"offline", false}}));
  }
  // The log reaches the page as the log facility's own event.
  framework::log::warn("pelnira_app_lib", "[lib] seen by the page");
  auto line = one->wait_event("log://log");
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ((*line)["payload"], json({{"level", 2}, {"message", "[lib] seen by the page"}}));

  // A closed page no longer counts; the others keep receiving.
  two.reset();
  test::eventually([&] { return b.server->connection_count() == 1; });
  EXPECT_EQ(b.server->connection_count(), 1u);
  ASSERT_TRUE(b.app.emit("running-apps", json::array({"cs2"})).ok());
  EXPECT_EQ((*one->wait_event("running-apps"))["payload"], json::array({"cs2"}));
}

#ifdef PELNIRA_BINARY_DIR
TEST(Bridge, CommandLineClientCallsARunningProgram) {
  Bridge b;
  auto url_file = b.tmp.path() / "page-url";
  test::write_text(url_file, b.server->page_url());
  const std::string tool = std::string(PELNIRA_BINARY_DIR) + "/pelnira-invoke";
  auto ok = test::run({tool, "--url-file", url_file.string(), "connect_tunnel", R"({"serverId":"ist-1","token":""})"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "\"ist-1\"\n");
  auto failed = test::run({tool, "--url-file", url_file.string(), "detect_isp"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output, "Not implemented\n");
  test::write_text(url_file, fmt::format("http://127.0.0.1:{}/#token=wrong", b.port()));
  auto refused = test::run({tool, "--url-file", url_file.string(), "detect_isp"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.output, "pelnira-invoke: cannot connect: HTTP 403\n");
}
#endif
