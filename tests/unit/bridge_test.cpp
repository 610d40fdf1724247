// The bridge over real sockets: page files, the upgrade's checks, commands and events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <zlib.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defined when clang reports AddressSanitizer, so that allocated_bytes reads the sanitizer's own
// count instead of mallinfo2.
#define PELNIRA_UNDER_ASAN 1
#endif
#endif
#if !defined(PELNIRA_UNDER_ASAN) && defined(__SANITIZE_ADDRESS__)
// The GCC spelling of the same check; either compiler's signal turns on the sanitizer branch
// below.
#define PELNIRA_UNDER_ASAN 1
#endif
#if PELNIRA_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/page/bridge.hpp"
#include "framework/page/bridge_client.hpp"
#include "framework/page/ipc.hpp"
#include "lib/dispatch.hpp"
#include "services/diagnostics.hpp"
#include "test_support/error_of.hpp"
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

// The default page for Bridge, listed in path order as the constructor asks; no entry is marked
// compressed, so each is served exactly as written here.
const framework::embedded::File kPage[] = {
    {"/assets/index-abc.js", "console.log(1)"},
    {"/assets/inter.woff2", "wOF2"},
    {"/icon.svg", "<svg/>"},
    {"/index.html", "<!doctype html><div id=\"root\"></div>"},
};

// A running program in miniature: page files, the command table, the main loop on its own
// thread, and the bridge.
struct Bridge {
  // Declared before app so the directory exists while app is built and is removed only after app
  // is destroyed.
  test::TempDir tmp;
  framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
  // The command table that the bridge hands each incoming command to; it is filled in the
  // constructor before the server starts.
  framework::ipc::Dispatcher d{app};
  // Runs the app's main loop; the destructor must join it, since destroying a joinable std::thread
  // calls std::terminate.
  std::thread loop;
  std::unique_ptr<framework::BridgeServer> server;

  // A page of its own, sorted by path; none: the page built into the program.
  explicit Bridge(std::optional<std::span<const framework::embedded::File>> page = kPage) {
    // The fakes and diagnostics state are registered before any command can run, so handlers that
    // look them up find them.
    app.state().manage(std::make_shared<test::FakeTunnelMgr>());
    app.state().manage(std::make_shared<test::FakeTelemetry>());
    app.state().manage(std::make_shared<services::diagnostics::DiagnosticsState>());
    lib::register_commands(d);
    test::register_table_commands(d);
    // A tiny command that only demands a boolean "enabled"; the tests use it to see how argument
    // errors are worded and that extra keys are ignored.
    d.add_inline("set_autostart", [](Args& a) -> Outcome {
      a.boolean("enabled");
      return Answer();
    });
    // The loop starts before the server, so whatever the bridge posts to the main loop has a
    // running loop to serve it.
    loop = std::thread([this] { app.main_loop().run(); });
    // A failed start is recorded with EXPECT rather than ASSERT, because a fatal gtest assertion
    // cannot return out of a constructor.
    auto s = framework::BridgeServer::start(app, d, {.page = page, .install_sinks = true});
    EXPECT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
  }
  // Stops the bridge first, then asks the loop to quit with status 0 and waits for its thread to
  // end.
  ~Bridge() {
    server->stop();
    app.main_loop().quit(0);
    loop.join();
  }
  uint16_t port() const { return server->port(); }
  // The port and token together are what BridgeClient::connect needs to pass the upgrade's checks.
  framework::BridgeAddress address() const { return {server->port(), server->token()}; }
  // On failure the error is recorded and null is returned, so callers follow with ASSERT_TRUE on
  // the pointer.
  std::unique_ptr<BridgeClient> client() {
    auto c = BridgeClient::connect(address());
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // An empty host leaves the Host header to http_request; on failure a default reply comes back,
  // so later status checks fail instead of dereferencing an error.
  framework::HttpReply get(const std::string& target, std::string host = {}, const std::string& method = "GET") {
    auto r = framework::http_request(port(), method, target, {}, std::move(host));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : framework::HttpReply{};
  }
};

// A plain TCP connection to the bridge, for what no well-behaved client sends.
class RawConnection {
 public:
  // Connects over loopback; if the socket or connect fails the descriptor is left at -1 and ok()
  // reports false.
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // A 15-second receive timeout keeps read_all from waiting forever on a server that neither
    // answers nor closes.
    timeval tv{15, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Loops because send may take only part of the text; MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of SIGPIPE.
  void send(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may stop reading early; what it answered still counts
      at += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes (or 15 s pass).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // An orderly close (0) or a reset counts as closed; a timeout (EAGAIN) leaves closed_
        // false, so closed_silently fails when the server just sat idle.
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the server closed the connection without answering anything.
  bool closed_silently() { return read_all().empty() && closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace

// Each request gets a fresh connection, and only the status line of the answer is compared.
TEST(Bridge, OversizedOrAmbiguousRequestsGetAnAnswer) {
  Bridge b;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", b.port());
  struct Case {
    std::string name, request, status_line;
  };
  // The first two go past the head and body limits; both Host cases show that a second Host is
  // refused even when it repeats the first; the fitting one says Connection: close so read_all
  // ends when the server closes.
  const std::vector<Case> cases = {
      {"head over the limit", "GET / HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body over the limit",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" + std::string(100'000, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two equal Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"a fitting request", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(b.port());
    ASSERT_TRUE(conn.ok());
    conn.send(c.request);
    std::string answer = conn.read_all();
    // Takes the text up to the first CRLF; an empty answer gives an empty string, which fails the
    // comparison and prints nothing after it.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer.substr(0, 200);
  }
}

TEST(Bridge, IdleConnectionsCannotLockThePageOut) {
  Bridge b;
  // Far more idle connections than the bridge holds: the oldest go, and the page gets in.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // 200 connections that never send a byte, far more than the bridge keeps for idle peers.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConnection>(b.port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  auto page = b.client();
  ASSERT_TRUE(page);
  // A full upgrade and one command round trip; "Not implemented" is the answer detect_isp gives,
  // so its arrival proves the page got in.
  EXPECT_EQ(page->call("detect_isp").error(), "Not implemented");
  const auto t0 = std::chrono::steady_clock::now();
  // The oldest idle connection must close within 3 s, quicker than any deadline, showing it was
  // dropped to make room.
  EXPECT_TRUE(idle.front()->closed_silently());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "closed for room, not by a deadline";
  // The newest idle ones are held only for a short deadline, then closed as well.
  EXPECT_TRUE(idle.back()->closed_silently());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  // The upgraded page still answers after the idle deadline has passed for the raw connections.
  EXPECT_EQ(page->call("detect_isp").error(), "Not implemented");  // upgraded: no deadline
}

TEST(Bridge, AcceptFailuresBackOffAndRecover) {
  Bridge b;
  framework::log::Capture cap;
  // Every descriptor this process may have is in use: the bridge's accept fails (EMFILE).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  rlimit low = old;
  // Lowers the soft limit so it can be filled quickly; the bridge runs in this same process, so it
  // shares the limit.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Opens /dev/null until open fails, then frees one descriptor for the client socket below; after
  // that the bridge has none left to accept with.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  ::close(held.back());
  held.pop_back();
  // The kernel completes this connection and queues it, but accept cannot hand it to the bridge
  // while the limit is reached.
  RawConnection waiting(b.port());  // the last descriptor: queued, not accepted
  ASSERT_TRUE(waiting.ok());

  // CPU time of the whole process over one idle second shows whether the accept retries pause
  // between attempts.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::getrusage(RUSAGE_SELF, &after);
  // Seconds and microseconds are summed separately; chrono carries microsecond totals above one
  // million into seconds correctly.
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // A retry loop without a pause would burn the whole second on one core.
  EXPECT_LT(cpu(after) - cpu(before), std::chrono::milliseconds(300));

  // Freeing the descriptors and restoring the limit lets the next retry accept the queued
  // connection.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(cap.contains("[bridge] accept failed: Too many open files; retrying"));
  // The connection queued during the failures is answered once accept works again.
  waiting.send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", b.port()));
  EXPECT_EQ(waiting.read_all().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(Bridge, ServesThePageWithFallbackTypesAndPolicy) {
  Bridge b;
  auto index = b.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  // The policy allows socket connections only to this bridge's own loopback port, so the expected
  // text is built with b.port().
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
  // Query strings and fragments are ignored when finding a file; page routes fall back to the
  // index, a missing asset is 404, and any path that decodes to .. or holds a bad percent escape
  // is 400.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = b.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.body, c.body);
  }
  auto head = b.get("/assets/index-abc.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // 14 is the length of "console.log(1)": HEAD reports the body's size without sending it.
  EXPECT_EQ(head.headers["content-length"], "14");
  EXPECT_EQ(b.get("/", {}, "POST").status, 405);
  // A rebound name pointing at loopback is still refused.
  EXPECT_EQ(b.get("/", fmt::format("evil.example:{}", b.port())).status, 403);
  EXPECT_EQ(b.get("/", fmt::format("localhost:{}", b.port())).status, 200);
}

// A gzip stream of `text`, as the build stores the page's compressible files.
std::string gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus slack lets a single deflate call with Z_FINISH fit the whole stream; the
  // string is then cut to total_out.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib's next_in is not const, but deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Returns the body unchanged unless the reply says it is encoded; otherwise decodes it by handing
// the bytes to embedded::contents as a gzip-marked file with no name.
std::string inflated(const framework::HttpReply& r) {
  if (r.headers.count("content-encoding") == 0) return r.body;
  auto plain = framework::embedded::contents({"", r.body, true});
  EXPECT_TRUE(plain.ok()) << plain.error();
  return plain.ok() ? *plain : std::string();
}

TEST(Bridge, CompressedFilesGoAsStoredOnlyToClientsThatTakeGzip) {
  // 4000 equal bytes compress to far less, so the packed and plain bodies differ and a comparison
  // tells them apart.
  const std::string script(4000, 'x');
  const std::string packed = gzip(script);
  const std::string index = gzip("<!doctype html>");
  const framework::embedded::File page[] = {
      {"/app.js", packed, true},
      {"/font.woff2", "wOF2", false},
      {"/index.html", index, true},
  };
  Bridge b(page);
  // Each Accept-Encoding value paired with whether the stored gzip must be sent; null leaves the
  // header out. A weight of 0, an unreadable weight or one above 1 refuses gzip, as does a "*"
  // refused at weight 0 when gzip is not named.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"gzip;q=0.5", true},
      {"gzip;q=1.000", true},
      {"gzip;q=abc", false},  // a weight that cannot be read takes nothing
      {"gzip;q=2", false},
      {"gzip;level=1;q=0", false},
      {"gzip;level=1", true},
      {"x-gzip", true},
      {"*", true},
      {"*;q=0", false},
      {"identity, *;q=0", false},
      {"br;q=1, gzip;q=0, *", false},  // a refusal by name outweighs "*"
  };
  for (auto [accept, compressed] : cases) {
    SCOPED_TRACE(accept ? accept : "(no Accept-Encoding)");
    std::vector<std::pair<std::string, std::string>> headers;
    if (accept) headers.emplace_back("Accept-Encoding", accept);
    auto r = framework::http_request(b.port(), "GET", "/app.js", headers);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "text/javascript; charset=utf-8");
    // Vary is set for a compressed-stored file whichever form goes out, since the answer depends
    // on that request header.
    EXPECT_EQ(r->headers["vary"], "Accept-Encoding");
    EXPECT_EQ(r->headers.count("content-encoding"), compressed ? 1u : 0u);
    EXPECT_EQ(r->body, compressed ? packed : script);
    // The page's routes fall back to its index, compressed the same way.
    auto route = framework::http_request(b.port(), "GET", "/settings", headers);
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->headers.count("content-encoding"), compressed ? 1u : 0u);
    EXPECT_EQ(inflated(*route), "<!doctype html>");
  }
  auto head = framework::http_request(b.port(), "HEAD", "/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(head.ok());
  // With gzip accepted, HEAD reports the stored compressed length.
  EXPECT_EQ(head->headers["content-length"], std::to_string(packed.size()));
  // What is stored as it is goes as it is.
  auto font = framework::http_request(b.port(), "GET", "/font.woff2", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(font.ok());
  EXPECT_EQ(font->body, "wOF2");
  EXPECT_EQ(font->headers.count("content-encoding") + font->headers.count("vary"), 0u);
}

// The page built into the program is the page's build output, file for file, and what its
// index names is there with its type.
TEST(Bridge, ServesTheBuiltPageFromMemory) {
  // The page's build output inside the source tree; the test compares it with what was built into
  // the program.
  const auto dist = std::filesystem::path(PELNIRA_SOURCE_DIR) / "frontend" / "dist";
  std::set<std::string> built, embedded;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    // Directories and names starting with a dot are not part of the page.
    if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
    // Names are "/" plus the path relative to dist with forward slashes, the form embedded::find
    // is given.
    const std::string name = "/" + e.path().lexically_relative(dist).generic_string();
    built.insert(name);
    const auto* file = framework::embedded::find(framework::embedded::page(), name);
    ASSERT_TRUE(file) << name;
    // contents yields the original bytes even for entries stored compressed, so the comparison is
    // against the file on disk.
    EXPECT_EQ(*framework::embedded::contents(*file), test::read_text(e.path())) << name;
  }
  for (const auto& f : framework::embedded::page()) embedded.insert(std::string(f.name));
  // Comparing the sets both ways catches embedded files that the build no longer produces.
  EXPECT_EQ(embedded, built);
  // Scripts and styles are kept compressed.
  EXPECT_TRUE(framework::embedded::find(framework::embedded::page(), "/index.html")->gzip);

  // nullopt makes the bridge serve the page built into the program instead of a test page.
  Bridge b(std::nullopt);
  auto index = framework::http_request(b.port(), "GET", "/", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->headers["content-encoding"], "gzip");
  const std::string html = inflated(*index);
  EXPECT_EQ(html, test::read_text(dist / "index.html"));
  // Captures absolute paths named in src or href attributes of the served index.
  std::regex asset(R"re((?:src|href)="(/[^"]+)")re");
  // An extension missing from this map gives an empty expected type through operator[], which
  // fails the type check.
  std::map<std::string, std::string> types = {{".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
                                              {".svg", "image/svg+xml"}};
  int seen = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), asset), end; it != end; ++it, ++seen) {
    const std::string target = (*it)[1];
    SCOPED_TRACE(target);
    auto r = b.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], types[std::filesystem::path(target).extension().string()]);
    // The leading slash is dropped because joining an absolute path with operator/ would replace
    // dist instead of adding to it.
    EXPECT_EQ(r.body, test::read_text(dist / target.substr(1)));
  }
  EXPECT_GE(seen, 3);  // the icon, the script, the styles
}

TEST(Bridge, UpgradeNeedsTokenHostAndOrigin) {
  Bridge b;
  framework::log::Capture cap;
  const std::string port = std::to_string(b.port());
  const std::string good_origin = "http://127.0.0.1:" + port;
  std::string wrong_token = b.server->token();
  // Changes only the first character, to 'B' if it was 'A' and to 'A' otherwise, so the result
  // always differs from the real token.
  wrong_token[0] = wrong_token[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    framework::ConnectOptions opts;
    std::string expect;  // "" = accepted
  };
  // Each builder sets one of target, Host or Origin and leaves the other two at nullopt, so a case
  // changes exactly one thing.
  auto target = [](std::string t) { return framework::ConnectOptions{std::move(t), std::nullopt, std::nullopt}; };
  auto host = [](std::string h) { return framework::ConnectOptions{"", std::move(h), std::nullopt}; };
  auto origin = [](std::string o) { return framework::ConnectOptions{"", std::nullopt, std::move(o)}; };
  // Every refusal comes back as the HTTP status of the failed upgrade; the last case writes the
  // token's first character as a percent escape (for example 'A' as %41), which must still match.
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
      EXPECT_EQ(test::error_of((*client)->call("detect_isp")), "Not implemented");
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error(), c.expect);
    }
  }
  // Neither token, right or wrong, nor any "token=" text may reach the log, whatever the outcome
  // of the upgrade.
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.line.find(b.server->token()), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find(wrong_token), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("token="), std::string::npos) << r.line;
  }
  EXPECT_TRUE(cap.contains("[bridge] refused an upgrade without the right token"));
  EXPECT_TRUE(cap.contains("[bridge] refused an upgrade from a foreign or missing Origin"));
  // The page learns its token from the URL fragment of page_url.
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
  // The expected texts list keys in sorted order ("err" before "id", "id" before "ok"), matching
  // how the answers are dumped.
  expect_answer(R"({"id":1,"cmd":"connect_tunnel","args":{"serverId":"s1","token":""}})", R"({"id":1,"ok":"s1"})");
  expect_answer(R"({"id":2,"cmd":"connect_tunnel","args":{"serverId":"s1"}})",
                R"({"err":"invalid args `token` for command `connect_tunnel`: command connect_tunnel missing required key token","id":2})");
  expect_answer(R"({"id":3,"cmd":"set_autostart","args":{"enabled":"yes"}})",
                R"({"err":"invalid args `enabled` for command `set_autostart`: invalid type: a string, expected a boolean","id":3})");
  // An argument the command never reads is ignored rather than refused.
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
  // A native listener gets the payload as JSON text, so the string "connected" arrives with its
  // quotes.
  int id = b.app.events().listen("tunnel-status", [&](const std::string& p) { native = p; });
  ASSERT_TRUE(b.app.emit("tunnel-status", json("connected")).ok());
  ASSERT_TRUE(b.app.emit("apps-catalog-updated", json(nullptr)).ok());
  ASSERT_TRUE(b.app.emit("auth://state", util::ordered_json{{"status", "signed_out"}, {"offline", false}}).ok());
  b.app.events().unlisten(id);
  EXPECT_EQ(native, "\"connected\"");
  // Both pages get each event as an object with "event" and "payload"; the auth payload is
  // compared as JSON since key order may differ.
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
  // The tool reads the address and token from the same page URL a page would open.
  auto url_file = b.tmp.path() / "page-url";
  test::write_text(url_file, b.server->page_url());
  const std::string tool = std::string(PELNIRA_BINARY_DIR) + "/pelnira-invoke";
  // Exit status 0 with the answer's JSON text on stdout, 1 with the command's error on stderr, 2
  // when the connection itself is refused.
  auto ok = test::run({tool, "--url-file", url_file.string(), "connect_tunnel", R"({"serverId":"ist-1","token":""})"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "\"ist-1\"\n");
  auto failed = test::run({tool, "--url-file", url_file.string(), "detect_isp"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.errors, "Not implemented\n");
  test::write_text(url_file, fmt::format("http://127.0.0.1:{}/#token=wrong", b.port()));
  auto refused = test::run({tool, "--url-file", url_file.string(), "detect_isp"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.errors, "pelnira-invoke: cannot connect: HTTP 403\n");
}
#endif

// The strict reader refuses these whole; where the id and the command can still be read, each is
// answered as a bad argument is, naming the argument. Only a message whose id cannot be read
// goes unanswered, and the connection goes on.
TEST(Bridge, MessagesRefusedWholeAreStillAnswered) {
  Bridge b;
  framework::log::Capture cap;
  auto c = b.client();
  ASSERT_TRUE(c);
  // A transport error is returned as a JSON string so that the comparison fails and prints it.
  auto answer_to = [&](const std::string& message) -> json {
    EXPECT_TRUE(c->send_text(message).ok());
    for (;;) {
      auto m = c->next();
      if (!m) return json(m.error());
      if (m->contains("id")) return *m;
    }
  };
  const std::string surrogate = "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  struct Case {
    std::string message;
    json answer;
  };
  // Duplicates and lone surrogates inside args are blamed on the named argument; an unknown or
  // disallowed command is reported before its arguments are looked at; the same faults outside
  // args are errors of the message.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"set_autostart","args":{"enabled":true,"enabled":false}})",
       {{"id", 1}, {"err", "invalid args `enabled` for command `set_autostart`: duplicate field `enabled`"}}},
      {R"({"id":2,"cmd":"set_autostart","args":{"enabled":"\udc00"}})",
       {{"id", 2}, {"err", "invalid args `enabled` for command `set_autostart`: parse error at line 1, column 55: " + surrogate}}},
      // The id last, as a page may write it; a member given twice deep inside an argument.
      {R"({"args":{"nodes":[{"id":"a","id":"b"}]},"cmd":"ping_server_nodes","id":3})",
       {{"id", 3}, {"err", "invalid args `nodes` for command `ping_server_nodes`: duplicate field `id`"}}},
      // The name is judged first, as for any request.
      {R"({"id":4,"cmd":"no_such","args":{"a":1,"a":2}})", {{"id", 4}, {"err", "Command no_such not found"}}},
      {R"({"id":5,"cmd":"plugin:window|set_size","args":{"a":1,"a":2}})",
       {{"id", 5}, {"err", "plugin:window|set_size not allowed: the page's capability does not grant it"}}},
      // A fault outside the arguments is the message's.
      {R"({"id":6,"cmd":"a","cmd":"b"})", {{"id", 6}, {"err", "invalid IPC message: duplicate field `cmd`"}}},
      {R"({"id":7,"cmd":"detect_isp","x":"\udc00"})",
       {{"id", 7}, {"err", "invalid IPC message: parse error at line 1, column 38: " + surrogate}}},
  };
  for (const auto& k : cases) EXPECT_EQ(answer_to(k.message), k.answer) << k.message;

  // With the id given twice, no id can be read, so neither this message nor the next one, which
  // has no id, is answered.
  ASSERT_TRUE(c->send_text(R"({"id":8,"id":9,"cmd":"detect_isp"})").ok());
  ASSERT_TRUE(c->send_text(R"({"cmd":"detect_isp","args":{"a":"\udc00"}})").ok());
  // The next answer being id 10 proves the two before it got none; each of them logs one warning.
  EXPECT_EQ(answer_to(R"({"id":10,"cmd":"detect_isp"})"), json({{"id", 10}, {"err", "Not implemented"}}));
  auto warnings = cap.messages(framework::log::Level::Warn);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "[bridge] ignored a message that is not a JSON object"), 2);
}

TEST(Bridge, MessageOverTheBoundClosesTheConnection) {
  Bridge b;
  framework::log::Capture cap;
  auto c = b.client();
  ASSERT_TRUE(c);
  // As large as a share card's image ever is: answered.
  EXPECT_EQ(c->call("detect_isp", {{"data", std::string(6u << 20, 'A')}}).error(), "Not implemented");
  // Larger than the bound: the server reads no further and closes with "message too big" (which
  // may cut the sending short).
  (void)c->send_text(util::to_text(json{{"id", 2}, {"cmd", "detect_isp"}, {"data", std::string(9u << 20, 'A')}}));
  EXPECT_FALSE(c->next().ok());
  EXPECT_TRUE(test::eventually([&] { return cap.contains("[bridge] closed a connection whose message is over 8388608 bytes"); }));
  // A fresh connection works, so closing one connection leaves the bridge serving others.
  auto again = b.client();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->call("detect_isp").error(), "Not implemented");
}

namespace {
// What this process has taken from the heap and not given back.
size_t allocated_bytes() {
#if PELNIRA_UNDER_ASAN
  // Under the sanitizer this counter reports the bytes the sanitizer's allocator has handed out
  // and not yet freed.
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks counts bytes in use from the heap arenas and hblkhd bytes in separately mapped
  // blocks; together they are what is still taken.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}
}  // namespace

// A page that upgrades and then reads nothing more, with a small receive buffer: what waits for
// it is bounded, and at the bound the connection goes and what waited is given back.
TEST(Bridge, APageThatStopsReadingIsLetGoWithWhatWaitedForIt) {
  Bridge b;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A 4 kB receive buffer, set before connecting so that it applies to this connection, keeps the
  // kernel from absorbing the flood, so the bridge must hold the rest itself.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  timeval tv{15, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(b.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The handshake is written by hand, so after it the test can simply stop reading.
  const std::string upgrade = fmt::format(
      "GET /ipc?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      b.server->token(), b.port(), b.port());
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  std::string head;
  // Reads one byte at a time and stops at the blank line, so nothing after the head is taken from
  // the socket.
  for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1;) head += c;
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  ASSERT_TRUE(test::eventually([&] { return b.server->connection_count() == 1; }));

  framework::log::Capture cap;
  // Measured after the connection is registered, so only what the flood adds counts.
  const size_t before = allocated_bytes();
  // 20,000 events of 4 kB: ten times the bound.
  const json payload(std::string(4000, 'x'));
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(b.app.emit("flood", payload).ok());
  const std::string dropped = "[bridge] closed a connection whose page stopped reading: over 8388608 bytes waiting for it";
  EXPECT_TRUE(test::eventually([&] { return cap.contains(dropped); }, std::chrono::seconds(30)));
  EXPECT_TRUE(test::eventually([&] { return b.server->connection_count() == 0; }));
  // The page sees its connection reset once it reads again.
  char buf[4096];
  ssize_t got = 0;
  // Drains what the kernel still holds; the loop ends on end of stream, an error or the receive
  // timeout.
  while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_TRUE(got < 0 && errno == ECONNRESET) << got << " " << std::strerror(errno);
  ::close(fd);
  // What waited is given back, not kept for a page that is gone.
  EXPECT_TRUE(test::eventually([&] { return allocated_bytes() < before + (4u << 20); }, std::chrono::seconds(10)))
      << (allocated_bytes() - before) << " bytes still taken";
  // The page that reads goes on.
  auto again = b.client();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->call("detect_isp").error(), "Not implemented");
}

// With few descriptors to spare, the bridge holds fewer idle connections: the oldest go for new
// ones before an accept could fail for want of a descriptor, and the page gets in at once.
TEST(Bridge, ConnectionCapFollowsTheDescriptorLimit) {
  // The idle connections come from a child, so that only the bridge's ends count against the limit.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  constexpr int kIdle = 150;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens the connections, so their client ends use its descriptors while only the
  // bridge's accepted ends count against this process's limit.
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    uint16_t port = 0;
    // The port arrives in host order from the parent's memory and is converted with htons below.
    if (::read(to_child[0], &port, sizeof port) != sizeof port) ::_exit(1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptors are never closed; they stay open until the child exits.
    for (int i = 0; i < kIdle; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    }
    char done = 1;
    if (::write(from_child[1], &done, 1) != 1) ::_exit(3);
    // Blocks until the parent closes its end, so the connections stay open while the parent needs
    // them; _exit then skips the handlers the child inherited from the test process.
    while (::read(to_child[0], &done, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open_now = 0;
  // Counts this process's open descriptors, including the one the iterator opens to read the
  // directory.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = old;
  // Leaves about 70 descriptors to spare, fewer than the 150 connections, so without a cap that
  // follows the limit the bridge would run out.
  low.rlim_cur = open_now + 70;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    // In its own scope, so the bridge is destroyed before the child is released and the limit
    // restored.
    Bridge b;
    framework::log::Capture cap;
    const uint16_t port = b.port();
    ASSERT_EQ(::write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    char done = 0;
    // Waits until the child has opened all 150 connections before the page tries to get in.
    ASSERT_EQ(::read(from_child[0], &done, 1), 1);
    auto page = b.client();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->call("detect_isp").error(), "Not implemented");
    // The bridge must drop idle connections before it runs out of descriptors, so no accept
    // failure may be logged.
    EXPECT_FALSE(cap.contains("[bridge] accept failed")) << "the cap engaged before the descriptors ran out";
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A non-zero status tells where the child stopped: 1 for the port read, 2 for a connection, 3
  // for the done byte.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}
