// The API client against the stand-in service over real HTTP.
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dev-service/dev_service.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "services/api_client.hpp"
#include "test_support/run_task.hpp"

namespace pelnira {
namespace {

namespace api = services::api_client;
namespace log = framework::log;
using dev_service::DevService;
using dev_service::Reply;
using util::json;

// Each test gets a freshly started DevService and has PELNIRA_API_URL pointed at its base, so
// every request in a TEST_F reaches that server unless the test sets the variable again itself.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT in SetUp ends the test when the server cannot start, before any request could go
    // out to the built-in default base.
    ASSERT_TRUE(svc.start().ok());
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
  }
  void TearDown() override {
    // Both settings are process-wide, so they are undone here: the variable, and any shorter
    // timeout a test set, so neither carries into a later test in the same binary.
    unsetenv("PELNIRA_API_URL");
    api::set_timeout_for_tests(std::chrono::milliseconds(0));
  }
  // The full URL as the client reports it in error texts and log lines: base and path are joined
  // by plain concatenation.
  std::string url(std::string_view path) const { return svc.base_url() + std::string(path); }

  DevService svc;
};

// Runs without the fixture's server. A readable value is used verbatim, while a value that is not
// valid text falls back to the built-in default, exactly as if the variable were unset.
TEST(ApiClientBase, DefaultAndOverride) {
  unsetenv("PELNIRA_API_URL");
  EXPECT_EQ(api::base_url(), "https://api.pelnira.app/api");
  setenv("PELNIRA_API_URL", "http://x/api/", 1);
  EXPECT_EQ(api::base_url(), "http://x/api/");  // taken as it stands: no trimming, no completing
  setenv("PELNIRA_API_URL", "\xff\xfe", 1);
  EXPECT_EQ(api::base_url(), "https://api.pelnira.app/api");
  unsetenv("PELNIRA_API_URL");
}

// status_error chooses its prefix by status: 401 alone reads "Unauthorized", 5xx reads
// "ServerError", and any other code reads "ApiError", with the status text in parentheses. Codes
// that have no reason phrase show "<unknown status code>".
TEST(ApiClientBase, StatusTexts) {
  EXPECT_EQ(api::status_text(404), "404 Not Found");
  EXPECT_EQ(api::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(api::status_text(499), "499 <unknown status code>");
  EXPECT_EQ(api::status_error(401, "b"), "Unauthorized: b");
  EXPECT_EQ(api::status_error(302, "b"), "ApiError (302 Found): b");
  EXPECT_EQ(api::status_error(500, ""), "ServerError (500 Internal Server Error): ");
}

// Every failure form, through a real request.
TEST_F(ApiClientTest, ErrorTextTable) {
  // A short whole-request limit keeps the hang cases near the end of the table from stalling the
  // test.
  api::set_timeout_for_tests(std::chrono::milliseconds(400));
  const std::string x = url("/x");
  using K = pelnira::util::ErrorKind;
  struct Case {
    Reply reply;
    std::string expected;  // exact text, or a prefix when `prefix_only`
    K kind;
    bool prefix_only = false;
  };
  // Failed statuses carry their body, and a body cut short or never finished is reported as empty.
  // 408 and 429 map to RetryLater and 300 or 4xx to Refused. A 200 whose body is empty, has
  // trailing text or never completes is a DecodeError that names only the URL, and no reply at all
  // is a NetworkError.
  const std::vector<Case> cases = {
      {Reply::text(401, R"({"error":"invalid_grant"})"), R"(Unauthorized: {"error":"invalid_grant"})", K::Unauthorized},
      {Reply::text(404, "no such thing"), "ApiError (404 Not Found): no such thing", K::Refused},
      {Reply::text(418, "teapot"), "ApiError (418 <unknown status code>): teapot", K::Refused},
      {Reply::text(499, "x"), "ApiError (499 <unknown status code>): x", K::Refused},
      {Reply::text(408, "later"), "ApiError (408 Request Timeout): later", K::RetryLater},
      {Reply::text(429, "later"), "ApiError (429 Too Many Requests): later", K::RetryLater},
      {Reply::text(500, "boom"), "ServerError (500 Internal Server Error): boom", K::Server},
      {Reply::empty(503), "ServerError (503 Service Unavailable): ", K::Server},
      {Reply::text(599, "late"), "ServerError (599 <unknown status code>): late", K::Server},
      {Reply::text(300, "pick one"), "ApiError (300 Multiple Choices): pick one", K::Refused},
      {Reply::empty(200), "DecodeError: error decoding response body for url (" + x + ")", K::Decode},
      {Reply::text(200, "{\"a\":1} trailing"), "DecodeError: error decoding response body for url (" + x + ")",
       K::Decode},
      {Reply::cut_body(200, R"({"a":"0123456789"})"), "DecodeError: ", K::Decode, true},
      {Reply::cut_body(404, "0123456789"), "ApiError (404 Not Found): ", K::Refused},
      {Reply::hang_body(200, R"({"a":1})"), "DecodeError: ", K::Decode, true},
      {Reply::hang_body(500, "never"), "ServerError (500 Internal Server Error): ", K::Server},
      {Reply::hang(), "NetworkError: error sending request for url (" + x + "): ", K::Network, true},
      {Reply::drop(), "NetworkError: error sending request for url (" + x + "): ", K::Network, true},
  };
  for (const auto& c : cases) {
    // script_once queues a single reply, so each case's request meets only its own reply.
    svc.script_once("GET", "/x", c.reply);
    auto r = api::get_unauth_blocking("/x");
    ASSERT_FALSE(r.ok()) << c.expected;
    // rfind(prefix, 0) == 0 is a starts-with check, used where the tail carries a transport
    // message that varies.
    if (c.prefix_only) EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
    else EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error_kind(), c.kind) << c.expected;
  }
}

// The limit is inclusive: padded(n) is exactly n bytes because n counts both brackets (padded(4)
// is "[  ]"), so kMaxAnswerBytes passes and one byte more is refused. For a failed status, an
// oversized body is left out of the error text entirely.
TEST_F(ApiClientTest, AnswerBodyPastTheSizeLimitIsRefused) {
  // Valid JSON of a given size: a list padded with spaces.
  auto padded = [](size_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
  svc.script_once("GET", "/fits", Reply::text(200, padded(api::kMaxAnswerBytes), "application/json"));
  EXPECT_TRUE(api::get_unauth_blocking("/fits").ok());

  framework::log::Capture cap;
  svc.script_once("GET", "/big", Reply::text(200, padded(api::kMaxAnswerBytes + 1), "application/json"));
  auto r = api::get_unauth_blocking("/big");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DecodeError: error decoding response body for url (" + url("/big") + ")");
  // The reason for refusal appears only in the log; the error text keeps the generic decode form.
  EXPECT_TRUE(cap.contains("answer body larger than 4194304 bytes, refused"));

  svc.script_once("GET", "/big-error", Reply::text(500, std::string(api::kMaxAnswerBytes + 1, 'x')));
  auto e = api::get_unauth_blocking("/big-error");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "ServerError (500 Internal Server Error): ");
}

TEST_F(ApiClientTest, HangHitsTheWholeRequestLimit) {
  api::set_timeout_for_tests(std::chrono::milliseconds(300));
  // script, not script_once: every request to this path hangs. The five-second bound only shows
  // that the 300 ms limit is applied, not how precisely.
  svc.script("GET", "/slow", Reply::hang());
  auto t0 = std::chrono::steady_clock::now();
  auto r = api::get_unauth_blocking("/slow");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("NetworkError: "), std::string::npos);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A refused port, an empty base, a base with no scheme and a non-HTTP scheme all fail as
// NetworkError. The log line shows the base exactly as set, with the path joined on.
TEST_F(ApiClientTest, UnreachableAndUnusableBases) {
  log::Capture cap;
  for (std::string base : {std::string("http://127.0.0.1:1"), std::string(""), std::string("api"),
                           std::string("ftp://127.0.0.1:21")}) {
    setenv("PELNIRA_API_URL", base.c_str(), 1);
    auto r = api::get_unauth_blocking("/servers");
    ASSERT_FALSE(r.ok()) << base;
    EXPECT_EQ(r.error().rfind("NetworkError: ", 0), 0u) << r.error();
    EXPECT_TRUE(cap.contains("[api] GET " + base + "/servers network error: ")) << base;
  }
  // No bad base was replaced by the fixture's URL: the server saw nothing.
  EXPECT_EQ(svc.requests().size(), 0u);
}

// The variable is read at every request rather than at first use, so after the switch the very
// next call goes to the second server.
TEST_F(ApiClientTest, BaseUrlIsReadAtEveryRequest) {
  DevService other;
  ASSERT_TRUE(other.start().ok());
  ASSERT_TRUE(api::get_unauth_blocking("/apps").ok());
  setenv("PELNIRA_API_URL", (other.base_url() + "/api").c_str(), 1);
  ASSERT_TRUE(api::get_unauth_blocking("/apps").ok());
  EXPECT_EQ(svc.count("GET", "/apps"), 1u);
  ASSERT_EQ(other.count("GET", "/apps"), 1u);
  EXPECT_EQ(other.requests()[0].path, "/api/apps");  // base and path joined as they stand
  setenv("PELNIRA_API_URL", (other.base_url() + "/api/").c_str(), 1);
  (void)api::get_unauth_blocking("/apps");
  // A trailing slash on the base gives a doubled slash, because the join adds nothing and removes
  // nothing.
  EXPECT_EQ(other.requests().back().path, "/api//apps");
}

// The handler answers n > 0 with a 302 to n - 1. n=10 needs ten redirects and arrives, while n=11
// needs eleven and fails as a NetworkError, so ten is the most the client follows.
TEST_F(ApiClientTest, RedirectsAreFollowedUpToTen) {
  svc.script("GET", "/hop", dev_service::Handler([this](const dev_service::Request& req) {
               int n = std::stoi(req.query_param("n").value_or("0"));
               if (n == 0) return Reply::json(200, {{"arrived", true}});
               return Reply::redirect(302, svc.base_url() + "/hop?n=" + std::to_string(n - 1));
             }));
  auto ok = api::get_unauth_blocking("/hop?n=10");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["arrived"], true);
  auto over = api::get_unauth_blocking("/hop?n=11");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().rfind("NetworkError: ", 0), 0u) << over.error();
}

// Authed calls send a Bearer header, and unauth calls send none. Bodies go out as compact JSON in
// insertion order, with ordered_json keeping refreshToken before b. GETs carry no Content-Type,
// and no User-Agent is sent. Successes log two Info lines, with "(unauth)" marking the unauth
// form; a failed status logs its result at Warn instead.
TEST_F(ApiClientTest, RequestShapeAndLogLines) {
  log::Capture cap;
  util::ordered_json body;
  body["refreshToken"] = "rt-secret-value";
  body["b"] = 1;
  svc.script("POST", "/p", Reply::json(200, {{"ok", true}}));
  svc.script("GET", "/g", Reply::text(500, "line one\nline two\r\n"));

  ASSERT_TRUE(api::post_authed_blocking("/p", "at-secret-token", body).ok());
  ASSERT_TRUE(api::post_unauth_blocking("/p", body).ok());
  (void)api::get_authed_blocking("/g", "at-secret-token");

  auto posts = svc.requests("POST", "/p");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, R"({"refreshToken":"rt-secret-value","b":1})");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer at-secret-token");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("Accept"), "*/*");
  EXPECT_FALSE(posts[0].header("User-Agent").has_value());
  EXPECT_FALSE(posts[1].header("Authorization").has_value());
  auto gets = svc.requests("GET", "/g");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_FALSE(gets[0].header("Content-Type").has_value());

  const std::string p = url("/p"), g = url("/g");
  auto info = cap.messages(log::Level::Info);
  EXPECT_EQ(info, (std::vector<std::string>{"[api] POST " + p, "[api] POST " + p + " -> 200 OK",
                                            "[api] POST " + p + " (unauth)", "[api] POST " + p + " -> 200 OK",
                                            "[api] GET " + g}));
  auto warn = cap.messages(log::Level::Warn);
  ASSERT_EQ(warn.size(), 1u);
  // Line breaks in the logged body are escaped, so one failed reply stays one log line.
  EXPECT_EQ(warn[0], "[api] GET " + g + " -> 500 Internal Server Error body=line one\\nline two\\r\\n");
  for (const auto& rec : cap.records()) {
    EXPECT_EQ(rec.target, "pelnira_app_lib::services::api_client");
    // Both the access token and the refresh token value contain "secret", so this one search
    // covers both.
    EXPECT_EQ(rec.line.find("secret"), std::string::npos) << rec.line;
  }
}

TEST_F(ApiClientTest, LongFailedBodiesAreCutInTheLogNotInTheText) {
  log::Capture cap;
  std::string big(10000, 'z');
  svc.script_once("GET", "/big", Reply::text(400, big));
  auto r = api::get_unauth_blocking("/big");
  EXPECT_EQ(r.error(), "ApiError (400 Bad Request): " + big);
  auto warn = cap.messages(log::Level::Warn);
  ASSERT_EQ(warn.size(), 1u);
  // The 10000-byte body appears whole in the error text but is cut to keep the log line under 2200
  // bytes.
  EXPECT_LT(warn[0].size(), 2200u);
}

// The body of a failed reply is converted from its declared charset to UTF-8. With no charset
// given, a byte that is invalid in UTF-8 is replaced rather than passed through.
TEST_F(ApiClientTest, FailedBodyIsReadInItsCharset) {
  svc.script_once("GET", "/l", Reply::text(400, "caf\xe9", "text/plain; charset=ISO-8859-1"));
  EXPECT_EQ(api::get_unauth_blocking("/l").error(), "ApiError (400 Bad Request): caf\xc3\xa9");
  svc.script_once("GET", "/l", Reply::text(400, "a\xff", "text/plain"));
  EXPECT_EQ(api::get_unauth_blocking("/l").error(), "ApiError (400 Bad Request): a\xef\xbf\xbd");
}

// The decoder's own message never reaches the caller; its error names only the URL. need_id
// ignores members other than id.
TEST_F(ApiClientTest, DecoderFailureNamesTheUrlOnly) {
  api::Decoder<std::string> need_id = [](const json& v) -> util::Result<std::string> {
    if (!v.is_object() || !v.contains("id")) return util::err("missing field `id`");
    // Answers come with a member given twice marked; a decoder that reads it refuses it.
    if (util::is_repeated_member_mark(v["id"])) return util::err("duplicate field `id`");
    return v["id"].get<std::string>();
  };
  svc.script_once("GET", "/me", Reply::json(200, {{"id", "u1"}, {"extra", {1, 2}}}));
  auto ok = api::get_authed_blocking<std::string>("/me", "t", need_id);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "u1");
  svc.script_once("GET", "/me", Reply::json(200, {{"name", "x"}}));
  auto bad = api::get_authed_blocking<std::string>("/me", "t", need_id);
  EXPECT_EQ(bad.error(), "DecodeError: error decoding response body for url (" + url("/me") + ")");
  // Raw text with a repeated key: the answer carries the member marked, and need_id refuses it
  // when it reads the member.
  svc.script_once("GET", "/me", Reply::text(200, R"({"id":"a","id":"b"})"));
  EXPECT_EQ(api::get_authed_blocking<std::string>("/me", "t", need_id).error().rfind("DecodeError: ", 0), 0u);
}

// Awaits the two requests in order on rt and records each Result; run_task drives the task to
// completion.
framework::Task<int> two_requests(framework::Runtime* rt, std::vector<util::Result<json>>* out) {
  out->push_back(co_await api::get_unauth(*rt, "/apps"));
  out->push_back(co_await api::post_authed(*rt, "/x", "tok", util::ordered_json::object()));
  co_return 0;
}

// "/apps" is not scripted here, so out[0] is the server's built-in answer for that path. The empty
// ordered_json object goes out as "{}".
TEST_F(ApiClientTest, CoroutineFormsRunOnTheBlockingPool) {
  framework::Runtime rt(2, 2);
  svc.script("POST", "/x", Reply::json(200, json::array()));
  std::vector<util::Result<json>> out;
  test::run_task(rt, two_requests(&rt, &out));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].ok());
  EXPECT_EQ((*out[0])[0]["id"], "cs2");
  EXPECT_TRUE(out[1]->is_array());
  EXPECT_EQ(svc.requests("POST", "/x")[0].body, "{}");
}

// Eight threads make their first call to client() at once, and all must see the same address: one
// shared instance, created once.
TEST(ApiClientShared, OneClientForConcurrentFirstUse) {
  std::vector<api::Client*> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &api::client(); });
  for (auto& t : ts) t.join();
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
}  // namespace pelnira
