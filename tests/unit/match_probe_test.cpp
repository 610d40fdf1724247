// The match test's back end: the connect-line parser, and the relays' probe against the
// stand-in service over real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "commands/match_probe.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/page/ipc.hpp"
#include "services/auth_session.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_credentials.hpp"
#include "test_support/memory_echo.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using commands::match_probe::ConnectTarget;
using commands::match_probe::parse_connect_string;
using dev_service::Reply;
using util::json;
namespace flog = framework::log;

namespace {

// The texts as bytes, so a dash or quote that drifts to a look-alike is caught.
const std::string kPaste = "Paste the `connect IP:PORT` line from your Faceit match.";
const std::string kMissing = "Missing server address after `connect`.";
const std::string kIpv6 = "Pelnira currently supports IPv4 servers only.";
const std::string kPortMissing = "Port is missing after `:`.";
const std::string kPortZero = "Port 0 is not valid.";
const std::string kIpMissing = "IP address is missing.";
const std::string kUnspecified = "0.0.0.0 is not a game server address.";
const std::string kLoopback = "127.x.x.x addresses are local \xE2\x80\x94 that's not your match server.";
// The literal is split after the escape because a C++ hex escape takes every hex digit that
// follows, and without the split "31" would be read into the escape.
const std::string kPrivate = "Private network addresses (10.x, 172.16\xE2\x80\x93" "31.x, 192.168.x) can't be Faceit servers.";
const std::string kLinkLocal = "169.254.x.x addresses are link-local \xE2\x80\x94 not your match server.";
const std::string kMulticast = "Multicast addresses aren't valid game servers.";
const std::string kBroadcast = "255.255.255.255 is the broadcast address, not a server.";
// The backticks hold everything after the colon exactly as typed, trailing words included, as the
// "; password" row shows.
std::string port_text(const std::string& p) { return "Port `" + p + "` is not a number between 1 and 65535."; }
std::string ipv4_text(const std::string& ip) {
  return "`" + ip + "` is not a valid IPv4 address. Paste the IP from your Faceit match (e.g. 51.124.1.2:27015).";
}

// One table row. An empty error means the input must parse, and then ip and port are compared.
// Otherwise only the error text is compared.
struct ParseCase {
  std::string input;
  std::string error;  // empty: accepted
  std::string ip = {};
  std::optional<uint16_t> port = {};
};

ParseCase ok(std::string input, std::string ip, std::optional<uint16_t> port = std::nullopt) {
  return {std::move(input), "", std::move(ip), port};
}
// The ip and port stay empty because the loop never reads them for a rejected input.
ParseCase fails(std::string input, std::string error) { return {std::move(input), std::move(error)}; }

TEST(ConnectStringTest, EveryRuleInItsOrder) {
  const ParseCase cases[] = {
      // Nothing to read.
      fails("", kPaste),
      fails("  \t \t", kPaste),
      fails("\xE3\x80\x80\xC2\xA0\xC2\x85\xE2\x80\xA8", kPaste),  // U+3000, U+00A0, U+0085, U+2028
      // The keyword alone.
      fails("connect", kMissing),
      fails("CONNECT", kMissing),
      fails("  Connect \t", kMissing),
      fails("cOnNeCt\xE2\x80\x83", kMissing),  // U+2003 after it is trimmed off with the rest
      // The usual lines.
      ok("connect 51.124.1.2:27015", "51.124.1.2", 27015),
      ok("connect\t51.124.1.2:27015", "51.124.1.2", 27015),
      ok("51.124.1.2 : 27015", "51.124.1.2", 27015),
      ok("51.124.1.2", "51.124.1.2"),
      ok("  CONNECT   51.124.1.2:27015  ", "51.124.1.2", 27015),
      // Unicode White_Space splits and trims like a blank; a zero-width space is no White_Space.
      ok("connect\xC2\xA0" "51.124.1.2:27015", "51.124.1.2", 27015),
      ok("\xE3\x80\x80" "connect\xE2\x80\xAF" "51.124.1.2\xE2\x81\x9F:\xE1\x9A\x80" "27015\xC2\x85", "51.124.1.2", 27015),
      fails("51.124.1.2\xE2\x80\x8B", ipv4_text("51.124.1.2\xE2\x80\x8B")),
      fails("connect\xE2\x80\x8B" "51.124.1.2", ipv4_text("connect\xE2\x80\x8B" "51.124.1.2")),
      // Words after the address stay in it.
      fails("connect 51.124.1.2:27015; password hunter2", port_text("27015; password hunter2")),
      fails("connect 51.124.1.2 extra", ipv4_text("51.124.1.2 extra")),
      // Only the exact keyword is one.
      fails("connectx 51.124.1.2", ipv4_text("connectx 51.124.1.2")),
      fails("connects 51.124.1.2", ipv4_text("connects 51.124.1.2")),
      fails("connect: 51.124.1.2", port_text("51.124.1.2")),
      // IPv6 in any shape.
      fails("[2001:db8::1]:27015", kIpv6),
      fails("::1", kIpv6),
      fails("1.2.3.4:27015:1", kIpv6),
      fails("connect [::1]", kIpv6),
      // The port.
      ok("1.2.3.4:+27015", "1.2.3.4", 27015),
      ok("1.2.3.4:0027015", "1.2.3.4", 27015),
      ok("1.2.3.4:1", "1.2.3.4", 1),
      ok("1.2.3.4:65535", "1.2.3.4", 65535),
      ok("1.2.3.4:00000000000000000000065535", "1.2.3.4", 65535),
      fails("1.2.3.4:-1", port_text("-1")),
      fails("1.2.3.4:+", port_text("+")),
      fails("1.2.3.4:++1", port_text("++1")),
      fails("1.2.3.4:65536", port_text("65536")),
      fails("1.2.3.4:99999999999999999999999", port_text("99999999999999999999999")),
      fails("1.2.3.4:27 015", port_text("27 015")),
      fails("1.2.3.4:\xEF\xBC\x91", port_text("\xEF\xBC\x91")),  // a full-width digit
      fails("0.0.0.0:0", kPortZero),
      fails("abc:00", kPortZero),
      fails("1.2.3.4:+0", kPortZero),
      fails(":27015", kIpMissing),
      fails("  : 27015", kIpMissing),
      fails("1.2.3.4:", kPortMissing),
      fails("1.2.3.4:  \t", kPortMissing),
      fails(":", kPortMissing),
      // The address form.
      fails("01.2.3.4", ipv4_text("01.2.3.4")),
      fails("1.2.3.04", ipv4_text("1.2.3.04")),
      fails("1.2.3", ipv4_text("1.2.3")),
      fails("1.2.3.4.5", ipv4_text("1.2.3.4.5")),
      fails("1.2.3.4.", ipv4_text("1.2.3.4.")),
      fails("1..3.4", ipv4_text("1..3.4")),
      fails("256.1.1.1", ipv4_text("256.1.1.1")),
      fails("1.2.3.1000", ipv4_text("1.2.3.1000")),
      fails("1.2.3.+4", ipv4_text("1.2.3.+4")),
      fails("1.2.3.4 x:80", ipv4_text("1.2.3.4 x")),
      fails("\xEF\xBC\x91.2.3.4", ipv4_text("\xEF\xBC\x91.2.3.4")),
      fails("example.com:27015", ipv4_text("example.com")),
      // The address classes and their edges.
      fails("0.0.0.0", kUnspecified),
      fails("127.0.0.1:27015", kLoopback),
      fails("127.255.255.255", kLoopback),
      fails("10.0.0.1", kPrivate),
      fails("172.16.0.1", kPrivate),
      fails("172.31.255.255", kPrivate),
      fails("192.168.1.1", kPrivate),
      fails("169.254.10.20", kLinkLocal),
      fails("224.0.0.1", kMulticast),
      fails("239.255.255.255", kMulticast),
      fails("255.255.255.255", kBroadcast),
      ok("172.15.255.255", "172.15.255.255"),
      ok("172.32.0.0", "172.32.0.0"),
      ok("223.255.255.255", "223.255.255.255"),
      ok("0.0.0.1", "0.0.0.1"),
      ok("0.1.2.3", "0.1.2.3"),
      ok("100.64.0.1", "100.64.0.1"),
      ok("192.0.2.1", "192.0.2.1"),
      ok("198.51.100.7:27015", "198.51.100.7", 27015),
      ok("240.0.0.1", "240.0.0.1"),
      ok("255.255.255.254", "255.255.255.254"),
      ok("169.253.0.1", "169.253.0.1"),
      ok("192.169.0.1", "192.169.0.1"),
  };
  // Every row runs through the same two branches, so a new case needs only a table entry.
  for (const auto& c : cases) {
    // The trace labels any failure with its input, because the loop alone would not show which of
    // the rows broke.
    SCOPED_TRACE("input: " + c.input);
    auto r = parse_connect_string(c.input);
    if (c.error.empty()) {
      // An ASSERT leaves the whole test function, so the first unexpected rejection stops the
      // remaining rows; the streamed text is the parser's reason.
      ASSERT_TRUE(r.ok()) << r.error();
      // The target is compared whole, so a parsed port where none was expected (or the reverse)
      // fails even when the ip matches.
      EXPECT_EQ(*r, (ConnectTarget{c.ip, c.port}));
    } else {
      // On an unexpected success the streamed text shows the ip the parser produced, which usually
      // tells which rule let it through.
      ASSERT_FALSE(r.ok()) << r->ip;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// An averaged ping becomes kind "ok" with avg_ms, samples_ms and lost in that order, and an error
// becomes kind "unreachable" with its text as the reason. Whole numbers such as 13 are written as
// 13.0.
TEST(DirectPingTest, AnswersEitherKindWithItsMembersInOrder) {
  using commands::match_probe::direct_ping_result;
  using commands::ping::AveragedPing;
  EXPECT_EQ(util::to_text(direct_ping_result(AveragedPing{12.5, {13.0, 12.0, 12.5}, 2})),
            R"({"kind":"ok","avg_ms":12.5,"samples_ms":[13.0,12.0,12.5],"lost":2})");
  // JSON has no NaN or infinity, so the average and those samples come out as null while the
  // finite sample keeps its value.
  EXPECT_EQ(util::to_text(direct_ping_result(AveragedPing{std::nan(""), {INFINITY, 1.25, -INFINITY}, 2})),
            R"({"kind":"ok","avg_ms":null,"samples_ms":[null,1.25,null],"lost":2})");
  EXPECT_EQ(util::to_text(direct_ping_result(util::err("Could not reach h: only 2 of 5 pings returned."))),
            R"({"kind":"unreachable","reason":"Could not reach h: only 2 of 5 pings returned."})");
}

// The fixture's members are built in declaration order, so tmp must stay above app, whose paths
// come from tmp.path(). The service starts in SetUp, not here, so a failed start is reported as a
// test failure.
class MatchProbeTest : public ::testing::Test {
 protected:
  MatchProbeTest()
      : app({.paths = framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 2, .main_loop = nullptr}),
        svc(scenario_without_measuring()),
        credentials(std::make_shared<test::MemoryCredentials>()),
        session(std::make_shared<services::auth_session::AuthSession>(credentials,
                                                                       std::make_shared<util::SystemClock>())),
        dispatcher(app) {
    // The probe test shows that requests carry this session's access token, so the commands reach
    // the session through the app state registered here.
    app.state().manage(session);
    commands::match_probe::register_match_probe_commands(dispatcher);
  }
  // The service must be running before its base URL is read. The URL goes into PELNIRA_API_URL,
  // which the probe command uses to reach it.
  void SetUp() override {
    ASSERT_TRUE(svc.start().ok());
    // The final argument 1 overwrites any value already set; TearDown removes it again so no later
    // test points at this fixture's stopped service.
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
    services::auth_session::DeviceSession s;
    s.access_token = access_token = svc.issue_access_token();
    s.refresh_token = svc.issue_refresh_token();
    s.expires_in = 3600;
    s.user = services::auth_session::SessionUser{"user_demo", "demo@pelnira.test"};
    // Applying the session marks the user as signed in; WithoutASignInNothingIsSent clears it to
    // test the opposite path.
    session->apply_session(s, services::auth_session::now_ms(session->clock()));
  }
  void TearDown() override { unsetenv("PELNIRA_API_URL"); }

  // The stand-in would otherwise ping the target for real, and these targets must see no packet.
  static dev_service::Scenario scenario_without_measuring() {
    // The demo scenario is copied and changed only in its "pings" data, so every other route keeps
    // its demo behaviour.
    auto s = dev_service::Scenario::demo();
    s.data["pings"] = {{"*", json::array()}};
    return s;
  }
  // The default token is empty on purpose: the command sends the session's token, not this one.
  util::Result<std::string> probe(json args = {{"target", "198.51.100.7"}, {"token", ""}}) {
    return test::invoke(dispatcher, "probe_servers_for_target", std::move(args));
  }
  // The command's answer to one scripted "/pings" body.
  util::Result<std::string> probe_answering(std::string body) {
    // Scripts are cleared right after the call, before any assertion, so the next case starts from
    // the scenario's own reply.
    svc.script("POST", "/pings", Reply::text(200, std::move(body), "application/json"));
    auto r = probe();
    svc.clear_scripts();
    return r;
  }

  test::TempDir tmp;
  framework::App app;
  dev_service::DevService svc;
  std::shared_ptr<test::MemoryCredentials> credentials;
  std::shared_ptr<services::auth_session::AuthSession> session;
  framework::ipc::Dispatcher dispatcher;
  // Filled in SetUp from the token the service issued, for comparison with the sent header.
  std::string access_token;
};

// A parsed target is returned as a record whose absent port is written as null, and a rejection
// carries the same text the parser gives.
TEST_F(MatchProbeTest, ParseCommandAnswersTheTargetRecord) {
  EXPECT_EQ(*test::invoke(dispatcher, "parse_connect_string_cmd", {{"input", "connect 51.124.1.2:27015"}}),
            R"({"ip":"51.124.1.2","port":27015})");
  EXPECT_EQ(*test::invoke(dispatcher, "parse_connect_string_cmd", {{"input", "51.124.1.2"}}),
            R"({"ip":"51.124.1.2","port":null})");
  EXPECT_EQ(test::invoke(dispatcher, "parse_connect_string_cmd", {{"input", "127.0.0.1"}}).error(), kLoopback);
  auto missing = test::invoke(dispatcher, "parse_connect_string_cmd", json::object());
  // A missing key is caught while the arguments are decoded, before the parser runs, and the
  // message names both the key and the command.
  EXPECT_EQ(missing.error(),
            "invalid args `input` for command `parse_connect_string_cmd`: command parse_connect_string_cmd missing "
            "required key input");
}

// The service's entry as sent. It differs from kEntryOut only in lossPct, 25 in and 25.0 out,
// because numbers are written back as doubles.
const char* kEntry = R"({"serverId":"srv-ist-1","slug":"ist-1","region":"eu-southeast","city":"Istanbul",)"
                     R"("country":"TR","endpoint":"203.0.113.10:51820","ok":true,)"
                     R"("data":{"ip":"198.51.100.7","sent":4,"received":3,"lossPct":25,"minMs":8.25,)"
                     R"("avgMs":9.5,"maxMs":11.0,"stddevMs":1.125,"durationMs":1003.5}})";
const char* kEntryOut = R"({"serverId":"srv-ist-1","slug":"ist-1","region":"eu-southeast","city":"Istanbul",)"
                        R"("country":"TR","endpoint":"203.0.113.10:51820","ok":true,)"
                        R"("data":{"ip":"198.51.100.7","sent":4,"received":3,"lossPct":25.0,"minMs":8.25,)"
                        R"("avgMs":9.5,"maxMs":11.0,"stddevMs":1.125,"durationMs":1003.5}})";

TEST_F(MatchProbeTest, SendsOneExactRequestWithTheSessionsToken) {
  flog::Capture cap;
  // The page's token is ignored, and the target goes out unchanged.
  auto r = probe({{"target", " 198.51.100.7 "}, {"token", "not-this-one"}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto sent = svc.requests("POST", "/pings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + access_token);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // The count and timeout are fixed by the command; only the target comes from the caller.
  EXPECT_EQ(sent[0].body, R"({"target":" 198.51.100.7 ","count":4,"timeoutMs":1000})");
  const auto lines = cap.messages(flog::Level::Info);
  ASSERT_FALSE(lines.empty());
  // The target is written straight after "target=", which is why the log line keeps its spaces.
  EXPECT_EQ(lines[0], "[match_probe] probe_servers_for_target target= 198.51.100.7 ");
}

TEST_F(MatchProbeTest, PassesTheServiceRecordsOnCleaned) {
  struct Case {
    const char* name;
    std::string body;
    std::string reply;
  };
  const std::string e = kEntry, out = kEntryOut;
  const std::string head = R"({"serverId":"s","slug":"x","region":"r","city":"c","country":"k","endpoint":"e:1",)";
  // The reply always lists target then results, whatever the input order. Null error or data
  // members are dropped, and unknown members are dropped even when repeated. An array of values in
  // member order is read like a record, and a trailing blank after the value is accepted. Received
  // may reach 4294967295, and exponent floats such as 1e2 come out as 100.0.
  const Case cases[] = {
      {"empty results", R"({"target":"198.51.100.7","results":[]})", R"({"target":"198.51.100.7","results":[]})"},
      {"the service's target wins", R"({"target":"other","results":[]})", R"({"target":"other","results":[]})"},
      {"one full entry", R"({"results":[)" + e + R"(],"target":"198.51.100.7"})",
       R"({"target":"198.51.100.7","results":[)" + out + "]}"},
      {"data null, error kept", R"({"target":"t","results":[)" + head + R"("ok":false,"data":null,"error":"timeout"}]})",
       R"({"target":"t","results":[)" + head + R"("ok":false,"error":"timeout"}]})"},
      {"error null dropped", R"({"target":"t","results":[)" + e.substr(0, e.size() - 1) + R"(,"error":null}]})",
       R"({"target":"t","results":[)" + out + "]}"},
      {"ok without data", R"({"target":"t","results":[)" + head + R"("ok":true}]})",
       R"({"target":"t","results":[)" + head + R"("ok":true}]})"},
      {"unknown members dropped, whatever their value, given twice too",
       R"({"extra":{"deep":[1,2]},"target":"t","Results":5,"results":[)" + head +
           R"("ok":true,"latency":null,"latency":1,"OK":"yes"}]} )" "\r\n\t",
       R"({"target":"t","results":[)" + head + R"("ok":true}]})"},
      {"array forms", R"(["t",[["s","x","r","c","k","e:1",true,["1.2.3.4",4,4,0,1,2,3,0.5,10],null]]])",
       R"({"target":"t","results":[)" + head +
           R"("ok":true,"data":{"ip":"1.2.3.4","sent":4,"received":4,"lossPct":0.0,"minMs":1.0,"avgMs":2.0,)"
           R"("maxMs":3.0,"stddevMs":0.5,"durationMs":10.0}}]})"},
      {"whole numbers at the edges", R"({"target":"t","results":[)" + head +
           R"("ok":true,"data":{"ip":"","sent":0,"received":4294967295,"lossPct":-1,"minMs":1e2,"avgMs":0.0,)"
           R"("maxMs":-0.5,"stddevMs":1E-3,"durationMs":0}}]})",
       R"({"target":"t","results":[)" + head +
           R"("ok":true,"data":{"ip":"","sent":0,"received":4294967295,"lossPct":-1.0,"minMs":100.0,"avgMs":0.0,)"
           R"("maxMs":-0.5,"stddevMs":0.001,"durationMs":0.0}}]})"},
  };
  // probe_answering clears the script after each case, so the rows do not see each other's bodies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probe_answering(c.body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.reply);
  }
}

// Every fault yields one and the same DecodeError naming the URL, so a bad entry discards the good
// entries beside it. Sent must be a whole number written without fraction or exponent, from 0 up
// to 4294967295. A known member given twice fails, unlike an unknown one. An entry in array form
// needs all nine positions, with nulls where a member is absent.
TEST_F(MatchProbeTest, AnyFaultInTheAnswerFailsTheWholeDecoding) {
  const std::string head = R"({"target":"t","results":[{"serverId":"s","slug":"x","region":"r","city":"c",)"
                           R"("country":"k","endpoint":"e:1","ok":true)";
  // Only the sent value varies, so each of these rows isolates one number rule.
  auto with_data = [&](const std::string& sent) {
    return head + R"(,"data":{"ip":"i","sent":)" + sent +
           R"(,"received":4,"lossPct":0,"minMs":1,"avgMs":2,"maxMs":3,"stddevMs":0,"durationMs":9}}]})";
  };
  // The "ok null" row cuts the last four characters, "true", off head and puts null in their
  // place.
  const std::pair<const char*, std::string> cases[] = {
      {"no serverId", R"({"target":"t","results":[{"slug":"x","region":"r","city":"c","country":"k",)"
                      R"("endpoint":"e:1","ok":true}]})"},
      {"no target", R"({"results":[]})"},
      {"no results", R"({"target":"t"})"},
      {"sent 4.0", with_data("4.0")},
      {"sent -1", with_data("-1")},
      {"sent 4e0", with_data("4e0")},
      {"sent past u32", with_data("4294967296")},
      {"sent as text", with_data("\"4\"")},
      {"ok as a string", R"({"target":"t","results":[{"serverId":"s","slug":"x","region":"r","city":"c",)"
                         R"("country":"k","endpoint":"e:1","ok":"true"}]})"},
      {"ok null", head.substr(0, head.size() - 4) + R"(null}]})"},
      {"a text member null", R"({"target":null,"results":[]})"},
      {"error not a text", head + R"(,"error":5}]})"},
      {"data not a record", head + R"(,"data":"fast"}]})"},
      {"data missing a member", head + R"(,"data":{"ip":"i","sent":4}}]})"},
      {"float past a double", head + R"(,"data":{"ip":"i","sent":4,"received":4,"lossPct":0,"minMs":1e400,)"
                              R"("avgMs":2,"maxMs":3,"stddevMs":0,"durationMs":9}}]})"},
      {"a known member twice", R"({"target":"t","target":"u","results":[]})"},
      {"a nested member twice", head + R"(,"ok":false}]})"},
      {"results not a list", R"({"target":"t","results":{}})"},
      {"short array form", R"(["t"])"},
      {"long array form", R"(["t",[],1])"},
      {"entry array without its optional members", R"(["t",[["s","x","r","c","k","e:1",true]]])"},
      {"something after the value", R"({"target":"t","results":[]} {})"},
      {"a list, not a record", R"([])"},
      {"empty body", ""},
      {"not JSON", "<html>ok</html>"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto r = probe_answering(body);
    ASSERT_FALSE(r.ok()) << *r;
    // The text holds the base URL, which depends on where the service was started, so it is built
    // at run time.
    EXPECT_EQ(r.error(), "DecodeError: error decoding response body for url (" + svc.base_url() + "/pings)");
  }
}

// 401 gives Unauthorized with the body. Other 4xx answers give ApiError and 5xx answers give
// ServerError, each with the status and its reason phrase. An empty body leaves nothing after ":
// ".
TEST_F(MatchProbeTest, FailingAnswersGiveTheApiClientsTexts) {
  const std::pair<Reply, std::string> cases[] = {
      {Reply::text(401, "token expired"), "Unauthorized: token expired"},
      {Reply::json(404, {{"error", "not_found"}}), R"(ApiError (404 Not Found): {"error":"not_found"})"},
      {Reply::text(429, "slow down"), "ApiError (429 Too Many Requests): slow down"},
      {Reply::empty(503), "ServerError (503 Service Unavailable): "},
      {Reply::text(500, "boom"), "ServerError (500 Internal Server Error): boom"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    svc.script("POST", "/pings", reply);
    auto r = probe();
    svc.clear_scripts();
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), text);
  }
  // With the connection dropped there is no status to report. Only the prefix is checked, since
  // the text after it is not fixed here.
  svc.script("POST", "/pings", Reply::drop());
  auto r = probe();
  ASSERT_FALSE(r.ok()) << *r;
  EXPECT_TRUE(r.error().starts_with("NetworkError: ")) << r.error();
}

// The request count of zero shows that the missing sign-in is detected before anything goes out.
TEST_F(MatchProbeTest, WithoutASignInNothingIsSent) {
  session->clear();
  auto r = probe();
  ASSERT_FALSE(r.ok()) << *r;
  EXPECT_EQ(r.error(), "NoCredential");
  EXPECT_EQ(svc.count("POST", "/pings"), 0u);
}

// The command sends five pings and needs at least three replies. It returns the middle reply time
// by size, so 30, 10 and 20 ms give 20.0, while losses are only counted. Every failure after the
// target is read comes back as an "unreachable" answer, never as an error.
TEST_F(MatchProbeTest, DirectPingNeverFailsOnceItsTargetIsRead) {
  using namespace std::chrono_literals;
  auto echo = std::make_shared<test::MemoryEcho>();
  // The environment is held in a named variable, so it lasts to the end of the test and covers
  // every call below.
  commands::ping::ScopedEnvironment env(echo->environment());
  // Three replies and two losses, in send order: the middle time by size is the average.
  echo->reply("198.51.100.7", 30ms);
  echo->fail("198.51.100.7", "Network error.");
  echo->reply("198.51.100.7", 10ms);
  echo->fail("198.51.100.7", "Network error.");
  echo->reply("198.51.100.7", 20ms);
  // Two replies are too few.
  echo->reply("198.51.100.8", 10ms);
  echo->reply("198.51.100.8", 11ms);
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7", R"({"kind":"ok","avg_ms":20.0,"samples_ms":[30.0,10.0,20.0],"lost":2})"},
      {"198.51.100.8", R"({"kind":"unreachable","reason":"Could not reach 198.51.100.8: only 2 of 5 pings returned."})"},
      {"no-such-host", R"({"kind":"unreachable","reason":"Could not reach no-such-host: only 0 of 5 pings returned."})"},
  };
  for (const auto& [target, answer] : cases) {
    SCOPED_TRACE(target);
    // A new capture for each target, so lines[0] is the log line of this call and not of an
    // earlier one.
    flog::Capture cap;
    auto r = test::invoke(dispatcher, "ping_target_direct", {{"target", target}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, answer);
    const auto lines = cap.messages(flog::Level::Info);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[match_probe] ping_target_direct target=" + target);
  }

  // Only argument decoding can make this command fail, whether the target is missing or null.
  EXPECT_EQ(test::invoke(dispatcher, "ping_target_direct", json::object()).error(),
            "invalid args `target` for command `ping_target_direct`: command ping_target_direct missing required key "
            "target");
  EXPECT_TRUE(test::invoke(dispatcher, "ping_target_direct", {{"target", nullptr}}).error().starts_with(
      "invalid args `target` for command `ping_target_direct`: "));
}

// Missing or mistyped arguments are rejected while decoding. The zero request count shows no call
// reaches the service.
TEST_F(MatchProbeTest, BothArgumentsAreRequired) {
  auto no_token = probe({{"target", "198.51.100.7"}});
  EXPECT_EQ(no_token.error(),
            "invalid args `token` for command `probe_servers_for_target`: command probe_servers_for_target missing "
            "required key token");
  auto number = probe({{"target", 7}, {"token", ""}});
  EXPECT_TRUE(number.error().starts_with("invalid args `target` for command `probe_servers_for_target`: "))
      << number.error();
  EXPECT_EQ(svc.count("POST", "/pings"), 0u);
}

}  // namespace
