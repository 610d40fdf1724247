// Browser sign-in: the loopback listener and its callback handler over real loopback sockets,
// the code exchange against the stand-in service over HTTP, and the device fingerprint. The
// listener's deadlines run on an injected clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/auth.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/log.hpp"
#include "platform/sim/hardware_info.hpp"
#include "platform/sim/machine_state.hpp"
#include "platform/sim/registry.hpp"
#include "services/auth_session.hpp"
#include "services/browser_auth.hpp"
#include "services/fingerprint.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_credentials.hpp"
#include "test_support/temp_dir.hpp"
#include "util/unicode.hpp"

namespace pelnira {
namespace {

namespace log = framework::log;
namespace browser_auth = services::browser_auth;
namespace fingerprint = services::fingerprint;
using browser_auth::BrowserAuthState;
using dev_service::DevService;
using dev_service::Reply;
using services::auth_session::AuthSession;
using test::eventually;
using util::json;
using namespace std::chrono_literals;

// A raw loopback client: -1 when the port refuses.
int dial(uint16_t port) {
  // Opened with SOCK_CLOEXEC so child processes never inherit the test's client sockets.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the descriptor and returns -1; tests poll dial(port) < 0 to see that a
  // listener has stopped accepting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // With Nagle's algorithm off, each small write from exchange_raw leaves as soon as it is sent
  // instead of being merged with the next one.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The five-second receive timeout makes recv return -1 when the peer goes quiet, which is how
  // read_all stops if the listener neither answers nor closes.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE, and any error simply ends the loop.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the peer sends until it closes (or five quiet seconds pass).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    // 0 means the peer closed and -1 means the timeout or an error; both end the read, so an empty
    // result means nothing came back before the close or the silence.
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the request in pieces, each its own segment, and returns the whole answer.
std::string exchange_raw(uint16_t port, const std::vector<std::string>& pieces) {
  int fd = dial(port);
  // Returned as text so that comparing it with an expected answer fails with a readable value.
  if (fd < 0) return "<refused>";
  for (size_t i = 0; i < pieces.size(); ++i) {
    send_all(fd, pieces[i]);
    // The 3 ms pause goes only between pieces, never after the last, so the listener has to put
    // the head together over several reads.
    if (i + 1 < pieces.size()) std::this_thread::sleep_for(3ms);
  }
  auto out = read_all(fd);
  ::close(fd);
  return out;
}

// Builds the exact bytes the listener is expected to send. Content-Length is body.size(), a byte
// count, which matters for the non-ASCII success page.
std::string answer_with(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

class BrowserSignInTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so tmp already exists when app takes its paths. The
  // session, the BrowserAuthState and the tests share one manual clock, so listener deadlines move
  // only on clock->advance.
  BrowserSignInTest()
      : clock(std::make_shared<util::ManualClock>()),
        store(std::make_shared<test::MemoryCredentials>()),
        session(std::make_shared<AuthSession>(store, clock)),
        app({.paths = framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 4, .main_loop = nullptr}) {
    app.state().manage(std::make_shared<BrowserAuthState>(clock));
    app.state().manage(session);
    app.events().listen("auth://state", [this](const std::string& payload) {
      std::lock_guard l(m);
      events.push_back(json::parse(payload));
    });
  }
  // Points the API base URL at the local DevService so the code exchange is sent to it.
  // COMPUTERNAME fixes the device label checked later; TearDown removes both so no test carries
  // them into the next.
  void SetUp() override {
    ASSERT_TRUE(svc.start().ok());
    setenv("PELNIRA_API_URL", (svc.base_url() + "/api").c_str(), 1);
    setenv("COMPUTERNAME", "DESKTOP-TEST", 1);
  }
  void TearDown() override {
    unsetenv("PELNIRA_API_URL");
    unsetenv("COMPUTERNAME");
  }

  // The listener's error text is attached to the failed expectation.
  browser_auth::BrowserSignInStart start() {
    auto s = browser_auth::start_listener(app);
    EXPECT_TRUE(s.ok()) << s.error();
    return *s;
  }
  // A minimal valid head: CRLF line endings and the blank line that ends it.
  static std::string callback(const std::string& query) { return "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
  std::vector<json> event_list() {
    std::lock_guard l(m);
    return events;
  }
  // Polls because listener log lines appear on the listener's own schedule; a single contains()
  // check could run before the line is written.
  bool logged(std::string_view text) {
    return eventually([&] { return cap.contains(text); });
  }
  // The listener's deadline alone is parked, `from_now` ahead of the clock.
  std::function<bool(const std::vector<std::chrono::steady_clock::time_point>&)> deadline_in(
      std::chrono::seconds from_now) {
    // The target is fixed when deadline_in is called. For example, with the clock at second 299
    // and 10s, the predicate is true only when exactly one waiter is parked, at second 309.
    const auto at = clock->now_steady() + from_now;
    return [at](const auto& parked) { return parked == std::vector{at}; };
  }
  // Counts exact matches, so tests can prove a line was logged once and not merely that it
  // appears.
  size_t count(std::string_view message) {
    size_t n = 0;
    for (auto& msg : cap.messages()) n += msg == message;
    return n;
  }

  log::Capture cap;
  test::TempDir tmp;
  DevService svc;
  std::shared_ptr<util::ManualClock> clock;
  std::shared_ptr<test::MemoryCredentials> store;
  std::shared_ptr<AuthSession> session;
  std::mutex m;
  std::vector<json> events;
  framework::App app;  // last: its tasks end before what they call into goes
};

TEST_F(BrowserSignInTest, CommandAnswersPortAndStateInOrder) {
  framework::ipc::Dispatcher d(app);
  commands::auth::register_auth_commands(d);
  auto r = test::invoke(d, "start_browser_sign_in");
  ASSERT_TRUE(r.ok()) << r.error();
  auto answer = util::ordered_json::parse(*r);
  // ordered_json keeps the order in which the keys were written, so the answer must hold exactly
  // two keys with "port" first.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "port");
  auto port = answer["port"].get<uint16_t>();
  auto state = answer["state"].get<std::string>();
  EXPECT_EQ(state.size(), 43u);
  // The state may use only letters, digits, '-' and '_', so it fits in the callback query without
  // percent-encoding.
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(cap.contains(fmt::format("[browser-auth] listening on 127.0.0.1:{}", port)));
  EXPECT_TRUE(cap.contains(fmt::format("[auth] browser sign-in handoff ready on port {}", port)));
  // Each attempt makes its own state value.
  auto again = util::ordered_json::parse(*test::invoke(d, "start_browser_sign_in"));
  EXPECT_NE(again["state"], state);
  // A second start must produce both a new state and a new port.
  EXPECT_NE(again["port"], port);
}

TEST_F(BrowserSignInTest, SplitCallbackSignsInAndSendsTheDeviceRequestInOrder) {
  auto s = start();
  auto code = svc.issue_code();
  auto request = callback("state=" + s.state + "&code=" + code);
  std::vector<std::string> pieces;
  // Seven-byte slices split even the request line, e.g. "GET /ca" then "llback?", so the listener
  // has to buffer across reads before parsing.
  for (size_t i = 0; i < request.size(); i += 7) pieces.push_back(request.substr(i, 7));
  EXPECT_EQ(exchange_raw(s.port, pieces), answer_with("200 OK", browser_auth::kSuccessPage));
  EXPECT_NE(browser_auth::kSuccessPage.size(), util::count_chars(browser_auth::kSuccessPage));  // bytes, not characters

  // The page is answered before the exchange finishes, so the sign-in event is waited for
  // separately.
  ASSERT_TRUE(eventually([&] { return !event_list().empty(); }));
  EXPECT_EQ(event_list()[0], (json{{"status", "signed_in"}, {"user", {{"id", "user_demo"}, {"email", "demo@pelnira.test"}}}}))
      << event_list()[0].dump();
  // Exactly one exchange request, and it carries no Authorization header.
  auto reqs = svc.requests("POST", "/auth/device/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  auto body = util::ordered_json::parse(reqs[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The field order is checked, not only the fields present; "label" comes from COMPUTERNAME and
  // is left out when that variable is unset, as the failure test shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "fingerprint", "label", "appVersion", "os"}));
  EXPECT_EQ(body["code"], code);
  EXPECT_TRUE(body["fingerprint"].is_object());
  EXPECT_EQ(body["label"], "DESKTOP-TEST");
  EXPECT_EQ(body["appVersion"], "0.23.0");
  EXPECT_EQ(body["os"], "windows");
  EXPECT_TRUE(logged("[browser-auth] device credential established"));
  ASSERT_TRUE(session->user().has_value());
  EXPECT_EQ(session->user()->id, "user_demo");
  EXPECT_TRUE(store->load().has_value());
  EXPECT_TRUE(cap.contains("[browser-auth] code received, exchanging"));
  // No log record may contain the state value, including the line that reports the received code.
  for (auto& r : cap.records()) EXPECT_EQ(r.line.find(s.state), std::string::npos) << r.line;
}

TEST_F(BrowserSignInTest, RejectedRequestsGetTheErrorPageAndNoExchange) {
  auto s = start();
  const std::string good = "code=abc&state=" + s.state;
  std::string other_state = s.state;
  other_state.back() = other_state.back() == 'A' ? 'B' : 'A';  // differs in the last byte only
  // warn marks the cases that must add exactly one warning; the 405 and 404 cases must add none.
  struct Case {
    std::string request;
    std::string status;
    bool warn;
  };
  // The method check is case-sensitive (lowercase "get" gets 405). The path must be exactly
  // /callback, so a trailing slash, another path or an empty target gives 404. A missing or empty
  // code, a missing state, or a state that differs in one byte or has one extra byte all give 400.
  const std::vector<Case> cases = {
      {"POST /callback?" + good + " HTTP/1.1\r\n\r\n", "405 Method Not Allowed", false},
      {"get /callback?" + good + " HTTP/1.1\r\n\r\n", "405 Method Not Allowed", false},
      {"GET /callback/?" + good + " HTTP/1.1\r\n\r\n", "404 Not Found", false},
      {"GET / HTTP/1.1\r\n\r\n", "404 Not Found", false},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", false},
      {"GET  /callback?" + good + " HTTP/1.1\r\n\r\n", "404 Not Found", false},  // two spaces: empty target
      {callback("state=" + s.state), "400 Bad Request", true},
      {callback("code=&state=" + s.state), "400 Bad Request", true},
      {callback("code=abc"), "400 Bad Request", true},
      {callback("code=abc&state=" + other_state), "400 Bad Request", true},
      {callback("code=abc&state=" + s.state + "x"), "400 Bad Request", true},
  };
  for (const auto& c : cases) {
    // The warning count is taken before each case, so only that case's warning is measured.
    size_t warns = cap.messages(log::Level::Warn).size();
    EXPECT_EQ(exchange_raw(s.port, {c.request}), answer_with(c.status, browser_auth::kErrorPage)) << c.request;
    size_t expected = warns + (c.warn ? 1 : 0);
    EXPECT_EQ(cap.messages(log::Level::Warn).size(), expected) << c.request;
    if (c.warn) {
      EXPECT_EQ(cap.messages(log::Level::Warn).back(), "[browser-auth] rejected callback: missing code or state mismatch");
    }
  }
  // A head that ends with the stream instead of a blank line is still answered.
  int fd = dial(s.port);
  send_all(fd, "GET /nowhere HTTP/1.1\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), answer_with("404 Not Found", browser_auth::kErrorPage));
  ::close(fd);
  // Bare line feeds make no request line: nothing is answered.
  fd = dial(s.port);
  send_all(fd, "GET /callback?" + good + " HTTP/1.1\n\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  // None of the rejected or malformed requests may reach the exchange.
  EXPECT_EQ(svc.count("POST", "/auth/device/token"), 0u);
  EXPECT_FALSE(cap.contains("[browser-auth] code received, exchanging"));
}

TEST_F(BrowserSignInTest, OverTheCapNoAnswerAndTheListenerGoesOn) {
  auto s = start();
  // The header runs past the size cap without ever reaching a blank line; the listener logs the
  // cap error and closes without writing anything.
  std::string head = "GET /callback?code=x&state=" + s.state + " HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a');
  int fd = dial(s.port);
  send_all(fd, head);
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  EXPECT_TRUE(logged("[browser-auth] connection error: request exceeded the size cap"));
  // Exactly at the cap the head may still end.
  std::string at_cap = "GET /x HTTP/1.1\r\nX-Pad: ";
  // "GET /x HTTP/1.1\r\n" is 17 bytes and "X-Pad: " is 7, so the padding is 8192 - 24 - 4 = 8164
  // bytes, and with the final "\r\n\r\n" the head is exactly 8192 bytes.
  at_cap += std::string(8192 - at_cap.size() - 4, 'b') + "\r\n\r\n";
  EXPECT_EQ(exchange_raw(s.port, {at_cap}), answer_with("404 Not Found", browser_auth::kErrorPage));
}

TEST_F(BrowserSignInTest, ReplayedCallbackAnsweredButExchangedOnce) {
  auto s = start();
  // The same request is sent twice: both get the success page, but only the first triggers the
  // exchange.
  auto req = callback("code=" + svc.issue_code() + "&state=" + s.state);
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  EXPECT_TRUE(logged("[browser-auth] callback replayed, not re-exchanging"));
  ASSERT_TRUE(eventually([&] { return !event_list().empty(); }));
  EXPECT_EQ(count("[browser-auth] code received, exchanging"), 1u);
  EXPECT_EQ(svc.count("POST", "/auth/device/token"), 1u);
}

TEST_F(BrowserSignInTest, ClosesAtThreeHundredSecondsWithoutACallback) {
  auto s = start();
  // Only the listener's deadline is parked, since no connection is open yet.
  ASSERT_TRUE(clock->wait_until_parked(1));  // the listener's deadline
  clock->advance(299s);
  EXPECT_EQ(clock->waiters(), 1u);
  EXPECT_FALSE(cap.contains("[browser-auth] listener timed out without a callback"));
  // A request at second 299 is answered and neither ends the listener nor moves its deadline.
  EXPECT_EQ(exchange_raw(s.port, {"GET / HTTP/1.1\r\n\r\n"}), answer_with("404 Not Found", browser_auth::kErrorPage));
  // Second 300: the deadline fires, the listener logs the timeout and closes, and no auth event is
  // emitted.
  clock->advance(1s);
  EXPECT_TRUE(logged("[browser-auth] listener timed out without a callback"));
  EXPECT_TRUE(eventually([&] { return dial(s.port) < 0; }));
  EXPECT_TRUE(event_list().empty());
}

// The user gives up on a sign-in: its port stops answering at once and its state is worth
// nothing; a cancel with no sign-in running changes nothing.
TEST_F(BrowserSignInTest, CancelClosesTheListenerAtOnce) {
  framework::ipc::Dispatcher d(app);
  commands::auth::register_auth_commands(d);
  auto s = start();
  auto cancelled = test::invoke(d, "cancel_browser_sign_in");
  // The command answers JSON null; on failure its error text is compared instead, so a mismatch
  // shows the message.
  EXPECT_EQ(cancelled.ok() ? *cancelled : cancelled.error(), "null");
  EXPECT_TRUE(cap.contains("[auth] browser sign-in cancelled, listener closed"));
  EXPECT_TRUE(eventually([&] { return dial(s.port) < 0; }));
  EXPECT_EQ(svc.count("POST", "/auth/device/token"), 0u);

  // With no sign-in running, a cancel still answers null but logs nothing new.
  auto again = test::invoke(d, "cancel_browser_sign_in");
  EXPECT_EQ(again.ok() ? *again : again.error(), "null");
  EXPECT_EQ(count("[auth] browser sign-in cancelled, listener closed"), 1u);
}

TEST_F(BrowserSignInTest, CallbackAtSecond299KeepsTheListenerTenSecondsMore) {
  auto s = start();
  // Second 299, one second before the original deadline.
  clock->advance(299s);
  auto req = callback("code=" + svc.issue_code() + "&state=" + s.state);
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  ASSERT_TRUE(logged("[browser-auth] code received, exchanging"));
  // The listener moves its deadline right after that line.
  ASSERT_TRUE(clock->wait_until_parked(deadline_in(10s)));
  clock->advance(9s);  // second 308: past the first deadline, inside the grace period
  EXPECT_EQ(clock->waiters(), 1u);
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  clock->advance(1s);
  EXPECT_TRUE(logged("[browser-auth] grace period over, listener closed"));
  EXPECT_TRUE(eventually([&] { return dial(s.port) < 0; }));
  EXPECT_FALSE(cap.contains("[browser-auth] listener timed out without a callback"));
}

TEST_F(BrowserSignInTest, SilentConnectionTimesOutAfterTenSeconds) {
  // The per-connection limit this and the following tests build on.
  EXPECT_EQ(browser_auth::kConnectionLimit, 10s);
  auto s = start();
  int fd = dial(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(clock->wait_until_parked(2));  // the listener's deadline and the connection's
  clock->advance(9s);
  EXPECT_EQ(clock->waiters(), 2u);
  EXPECT_FALSE(cap.contains("[browser-auth] connection timed out"));
  clock->advance(1s);
  EXPECT_TRUE(logged("[browser-auth] connection timed out"));
  // The timed-out connection is closed without any bytes written.
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
  // The listener goes on.
  auto req = callback("code=" + svc.issue_code() + "&state=" + s.state);
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
}

// Connections are served side by side: idle local clients (a browser's spare preconnections, or
// anything else on the machine) do not hold up the callback behind them.
TEST_F(BrowserSignInTest, IdleConnectionsDoNotHoldUpTheCallback) {
  auto s = start();
  // Each open but silent connection parks its own deadline on the clock.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(dial(s.port));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_TRUE(clock->wait_until_parked(4));  // the listener's deadline and one per connection
  // The clock does not move: the callback is answered while the idle ones still wait.
  auto req = callback("code=" + svc.issue_code() + "&state=" + s.state);
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  ASSERT_TRUE(logged("[browser-auth] code received, exchanging"));
  EXPECT_FALSE(cap.contains("[browser-auth] connection timed out"));
  // The idle connections reach their ten seconds; the callback connection was already finished and
  // adds no timeout line, hence exactly 3.
  clock->advance(10s);
  ASSERT_TRUE(eventually([&] { return count("[browser-auth] connection timed out") == 3; }));
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(eventually([&] { return !event_list().empty(); }));
  EXPECT_EQ(event_list()[0]["status"], "signed_in");
}

// More stalled clients than the listener serves at once, each with half a request line: those
// without their line after a second give way to the ones waiting, so the callback queued behind
// them is answered in two rounds, long before their ten seconds are up.
TEST_F(BrowserSignInTest, StalledConnectionsGiveWayToTheCallback) {
  auto s = start();
  std::vector<int> stalled;
  // Twice as many clients as the listener serves at once, each with an incomplete request line.
  for (size_t i = 0; i < 2 * browser_auth::kMaxConnections; ++i) {
    stalled.push_back(dial(s.port));
    ASSERT_GE(stalled.back(), 0);
    send_all(stalled.back(), "GET /callb");
  }
  auto req = callback("code=" + svc.issue_code() + "&state=" + s.state);
  // Run on another thread because the callback is answered only after this thread has advanced the
  // clock twice.
  auto answered = std::async(std::launch::async, [&] { return exchange_raw(s.port, {req}); });
  for (int round = 0; round < 2; ++round) {
    // Full: a deadline for each connection served, and one for the first to give way.
    ASSERT_TRUE(clock->wait_until_parked(browser_auth::kMaxConnections + 1)) << "round " << round;
    clock->advance(1s);
  }
  EXPECT_EQ(answered.get(), answer_with("200 OK", browser_auth::kSuccessPage));
  ASSERT_TRUE(logged("[browser-auth] code received, exchanging"));
  // Every stalled client, including those that gave way after a second, is logged with the same
  // timeout line, although only 2 s of clock time have passed.
  EXPECT_TRUE(eventually([&] { return count("[browser-auth] connection timed out") == stalled.size(); }));
  for (int fd : stalled) {
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return !event_list().empty(); }));
  EXPECT_EQ(event_list()[0]["status"], "signed_in");
}

// The deadline passes while a connection is served: the listener closes only after it, and a first
// code that connection brings moves the deadline on, so the listener stays for the grace period.
TEST_F(BrowserSignInTest, DeadlineDuringAConnectionWaitsForIt) {
  auto s = start();
  // The client connects at second 299, so the listener's deadline at 300 falls while the request
  // is still incomplete.
  clock->advance(299s);
  int fd = dial(s.port);
  ASSERT_GE(fd, 0);
  auto req = callback("code=" + svc.issue_code() + "&state=" + s.state);
  send_all(fd, req.substr(0, 10));
  // The listener's deadline at 300 and the connection's at 309.
  ASSERT_TRUE(clock->wait_until_parked(2));
  clock->advance(2s);  // second 301, the request still incomplete
  // At second 301 the listener's deadline has passed but waits for the open connection; 301 + 8 =
  // 309 is the connection's deadline.
  ASSERT_TRUE(clock->wait_until_parked(deadline_in(8s)));  // only the connection's deadline is left
  EXPECT_FALSE(cap.contains("[browser-auth] listener timed out without a callback"));
  send_all(fd, req.substr(10));
  EXPECT_EQ(read_all(fd), answer_with("200 OK", browser_auth::kSuccessPage));
  ::close(fd);
  ASSERT_TRUE(logged("[browser-auth] code received, exchanging"));
  // The first code moves the listener's deadline to 301 + 10 = 311.
  ASSERT_TRUE(clock->wait_until_parked(deadline_in(10s)));  // the listener accepts again
  EXPECT_EQ(exchange_raw(s.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  EXPECT_TRUE(logged("[browser-auth] callback replayed, not re-exchanging"));
  clock->advance(10s);
  EXPECT_TRUE(logged("[browser-auth] grace period over, listener closed"));
  EXPECT_TRUE(eventually([&] { return dial(s.port) < 0; }));
}

TEST_F(BrowserSignInTest, SecondAttemptAbortsTheFirstWhileItsExchangeCompletes) {
  // The scripted reply ignores the request and arrives 300 ms late, which keeps the first exchange
  // in flight while the second attempt starts.
  svc.script("POST", "/auth/device/token", dev_service::Handler([this](const dev_service::Request&) {
               return Reply::json(200, json{{"accessToken", "at-1"}, {"refreshToken", svc.issue_refresh_token()},
                                            {"expiresIn", 3600}, {"user", {{"id", "user_demo"}, {"email", nullptr}}}})
                   .with_delay(300ms);
             }));
  auto first = start();
  auto req = callback("code=c1&state=" + first.state);
  EXPECT_EQ(exchange_raw(first.port, {req}), answer_with("200 OK", browser_auth::kSuccessPage));
  // Ensures the first exchange has reached the service before the second start, so the abort
  // overlaps it.
  ASSERT_TRUE(svc.wait_for("POST", "/auth/device/token", 1, 5000ms));
  auto second = start();  // while the first exchange waits for its answer
  EXPECT_TRUE(eventually([&] { return dial(first.port) < 0; }));
  // The first attempt's state means nothing to the second listener.
  EXPECT_EQ(exchange_raw(second.port, {req}), answer_with("400 Bad Request", browser_auth::kErrorPage));
  ASSERT_TRUE(eventually([&] { return !event_list().empty(); }));
  EXPECT_EQ(event_list()[0], (json{{"status", "signed_in"}, {"user", {{"id", "user_demo"}, {"email", nullptr}}}}));
  EXPECT_EQ(store->load().has_value(), true);
}

TEST_F(BrowserSignInTest, FailedExchangeReportsTheAuthErrorAndLeavesTheSession) {
  unsetenv("COMPUTERNAME");
  svc.script("POST", "/auth/device/token", Reply::json(401, json{{"error", "invalid_grant"}}));
  auto s = start();
  EXPECT_EQ(exchange_raw(s.port, {callback("code=bad&state=" + s.state)}),
            answer_with("200 OK", browser_auth::kSuccessPage));
  ASSERT_TRUE(eventually([&] { return !event_list().empty(); }));
  // A 401 invalid_grant ends as a signed_out event with the error name, while the browser has
  // already been shown the success page.
  EXPECT_EQ(event_list()[0], (json{{"error", "InvalidGrant"}, {"status", "signed_out"}}));
  EXPECT_TRUE(cap.contains("[browser-auth] code exchange failed: InvalidGrant"));
  auto body = util::ordered_json::parse(svc.requests("POST", "/auth/device/token")[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // With COMPUTERNAME unset, the body has no "label" key.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "fingerprint", "appVersion", "os"}));
  EXPECT_FALSE(session->user().has_value());

  // The service cannot be reached: the network form of the error.
  setenv("PELNIRA_API_URL", "http://127.0.0.1:1", 1);
  // Port 1 on loopback is expected to refuse, so the exchange fails with a network error and the
  // event's text starts with "NetworkError: " twice.
  auto again = start();
  exchange_raw(again.port, {callback("code=x&state=" + again.state)});
  ASSERT_TRUE(eventually([&] { return event_list().size() == 2; }));
  EXPECT_EQ(event_list()[1]["error"].get<std::string>().rfind("NetworkError: NetworkError: ", 0), 0u)
      << event_list()[1].dump();
}

TEST(BrowserAuthDecode, CallbackValuesAreReadAsUtf8) {
  using browser_auth::query_param;
  // Hex escapes are decoded in either letter case, and the bytes are read as UTF-8.
  EXPECT_EQ(query_param("code=%C3%B6%c3%bc", "code"), "öü");
  // A byte that is not valid UTF-8 becomes U+FFFD, written in UTF-8 as EF BF BD.
  EXPECT_EQ(query_param("code=%FF", "code"), "\xEF\xBF\xBD");
  // The key is percent-decoded too, so "c%6Fde" matches "code"; broken escapes in the value
  // ("%zz", the cut-off "%4") are kept as written.
  EXPECT_EQ(query_param("c%6Fde=%zz%4", "code"), "%zz%4");
  EXPECT_EQ(query_param("state=s", "code"), std::nullopt);
}

// ---- the fingerprint ----

class FakeWmi final : public platform::Wmi {
 public:
  // Rows are found only by exact query text; any other query fails with "Invalid query".
  std::map<std::string, std::vector<platform::WmiRow>> answers;  // query text -> rows
  bool down = false;
  // The namespace must match this exact text, case included; down makes every connect fail.
  util::Result<std::unique_ptr<platform::WmiConnection>> connect(std::string_view ns) override {
    if (down || ns != "ROOT\\CIMV2") return util::err("WMI unavailable");
    // The connection keeps a raw pointer to its FakeWmi, so it must not outlive it.
    struct Conn final : platform::WmiConnection {
      FakeWmi* w;
      util::Result<std::vector<platform::WmiRow>> query(std::string_view wql) override {
        auto it = w->answers.find(std::string(wql));
        if (it == w->answers.end()) return util::err("Invalid query");
        return it->second;
      }
    };
    auto c = std::make_unique<Conn>();
    c->w = this;
    return std::unique_ptr<platform::WmiConnection>(std::move(c));
  }
};

TEST(Fingerprint, NormalizeDropsPlaceholdersWholeAndTrims) {
  // Placeholders are matched after trimming and without regard to case, with or without a trailing
  // dot; blank values, including a lone U+00A0, count as missing.
  for (std::string v : {"00000000-0000-0000-0000-000000000000", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                        "  TO BE FILLED BY O.E.M.  ", "To Be Filled By O.E.M", "Default String",
                        "SYSTEM SERIAL NUMBER", "Not Applicable", "NONE", "0", "Invalid", "System UUID",
                        "not specified", "03000200-0400-0500-0006-000700080009",
                        "00020003-0004-0005-0006-000700080009", "", " \t\n", "\u00a0"})
    EXPECT_EQ(fingerprint::normalize(v), std::nullopt) << v;
  EXPECT_EQ(fingerprint::normalize(std::nullopt), std::nullopt);
  // Only whole-value matches are dropped: "0" goes, but "01" and "none1" stay.
  EXPECT_EQ(fingerprint::normalize("01"), "01");
  EXPECT_EQ(fingerprint::normalize("none1"), "none1");
  EXPECT_EQ(fingerprint::normalize("  AbC-123 "), "AbC-123");
  EXPECT_EQ(fingerprint::normalize("4C4C4544-0042"), "4C4C4544-0042");
}

TEST(Fingerprint, CollectsFirstUsableDiskAndLeavesOutWhatIsMissing) {
  test::TempDir tmp;
  auto machine = std::make_shared<platform::sim::MachineState>(tmp.path());
  platform::sim::SimRegistry registry(machine);
  // The surrounding spaces show that MachineGuid is trimmed as well.
  ASSERT_TRUE(registry.create_key(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography")
                  .value()
                  ->write_string("MachineGuid", " 5d3a-guid ")
                  .ok());
  FakeWmi wmi;
  wmi.answers["SELECT UUID FROM Win32_ComputerSystemProduct"] = {{{"UUID", "4c4c4544-uuid"}}};
  // A number is not text, so the motherboard serial counts as missing.
  wmi.answers["SELECT SerialNumber FROM Win32_BaseBoard"] = {{{"SerialNumber", 42}}};  // not a text
  // A null, a row without the column and a blank value are skipped; the first non-blank serial is
  // taken trimmed, and "later" is never reached.
  wmi.answers["SELECT SerialNumber FROM Win32_DiskDrive"] = {
      {{"SerialNumber", nullptr}}, {{"Model", "x"}}, {{"SerialNumber", "   "}}, {{"SerialNumber", " S3Z9NB0K "}},
      {{"SerialNumber", "later"}}};
  auto f = fingerprint::collect(wmi, registry);
  EXPECT_EQ(f.system_uuid, "4c4c4544-uuid");
  EXPECT_EQ(f.motherboard_serial, std::nullopt);
  EXPECT_EQ(f.disk_serial, "S3Z9NB0K");
  EXPECT_EQ(f.machine_guid, "5d3a-guid");
  EXPECT_EQ(f.to_json().dump(),
            R"({"diskSerial":"S3Z9NB0K","machineGuid":"5d3a-guid","systemUuid":"4c4c4544-uuid"})");

  // The first non-blank serial is a placeholder: no disk serial, even with a good one later.
  wmi.answers["SELECT SerialNumber FROM Win32_DiskDrive"] = {{{"SerialNumber", "0"}}, {{"SerialNumber", "GOOD"}}};
  // Once the first non-blank serial is a placeholder the search stops, so "GOOD" is ignored.
  EXPECT_EQ(fingerprint::collect(wmi, registry).disk_serial, std::nullopt);

  // WMI down and no MachineGuid: nothing at all, and the object is empty.
  wmi.down = true;
  // With WMI down and the key gone, every field is missing, and to_json leaves all of them out.
  ASSERT_TRUE(registry.delete_key_tree(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography").ok());
  auto none = fingerprint::collect(wmi, registry);
  EXPECT_EQ(none, fingerprint::HardwareFingerprint{});
  EXPECT_EQ(none.to_json().dump(), "{}");
}

TEST(Fingerprint, SysfsStandInServesTheThreeClasses) {
  test::TempDir tmp;
  auto sys = tmp.path();
  // The trailing newline of a sysfs-style file is not part of the returned value.
  test::write_text(sys / "class/dmi/id/product_uuid", "1b2c3d4e-0000-1111-2222-333344445555\n");
  test::write_text(sys / "block/sdb/device/serial", "WD-SECOND\n");
  test::write_text(sys / "block/sda/device/serial", "   \n");
  test::write_text(sys / "block/loop0/device/serial", "LOOP\n");
  std::filesystem::create_directories(sys / "block/nvme0n1/device");  // no serial attribute
  // SimWmi answers WMI queries from files under the given directory.
  platform::sim::SimWmi wmi(sys);
  EXPECT_EQ(fingerprint::wmi_first_string(wmi, "Win32_ComputerSystemProduct", "UUID"),
            "1b2c3d4e-0000-1111-2222-333344445555");
  EXPECT_EQ(fingerprint::wmi_first_string(wmi, "Win32_BaseBoard", "SerialNumber"), std::nullopt);  // unreadable
  EXPECT_EQ(fingerprint::disk_serial(wmi), "WD-SECOND");  // nvme0n1 has none, sda is blank
  // The lowercase namespace is accepted here, unlike FakeWmi's exact match.
  auto rows = wmi.connect("root\\cimv2").value()->query("SELECT SerialNumber FROM Win32_DiskDrive");
  ASSERT_TRUE(rows.ok());
  // sda, sdb and nvme0n1 each give a row, even though nvme0n1 has no serial file; loop0 gives
  // none.
  EXPECT_EQ(rows->size(), 3u);  // loop devices are not disks
  EXPECT_FALSE(wmi.connect("ROOT\\OTHER").ok());
  EXPECT_FALSE(wmi.connect("ROOT\\CIMV2").value()->query("SELECT Name FROM Win32_Process").ok());
}

}  // namespace
}  // namespace pelnira
