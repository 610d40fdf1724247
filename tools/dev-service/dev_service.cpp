// The stand-in service's HTTP side. Boost.Beast compiles slowly: it stays in this one file.
#include <utility>

#include "dev-service/dev_service.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "dev-service/model.hpp"
#include "dev-service/pings.hpp"
#include "framework/close_on_exec.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace pelnira::dev_service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- Reply and Request helpers ----

Reply Reply::json(int status, const util::json& body) {
  // Only status and serialised body are set here; content type and mode keep whatever defaults
  // Reply declares.
  Reply r;
  r.status = status;
  r.body = util::to_text(body);
  return r;
}
Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}
Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  // With no content type, head() writes no Content-Type line, and the empty body makes it announce
  // Content-Length: 0.
  r.content_type.clear();
  return r;
}
Reply Reply::redirect(int status, std::string location) {
  // Builds on empty(), so a redirect carries no Content-Type; head() writes the Location header in
  // insertion order.
  Reply r = empty(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
Reply Reply::hang() {
  Reply r;
  // serve() writes nothing for this mode and holds the connection until the peer closes it.
  r.mode = Mode::Hang;
  return r;
}
Reply Reply::hang_body(int status, std::string body) {
  Reply r = text(status, std::move(body), "application/json");
  // serve() sends only the head, which announces the full body length, then waits for the peer to
  // close; the body never arrives.
  r.mode = Mode::HangBody;
  return r;
}
Reply Reply::cut_body(int status, std::string body) {
  Reply r = text(status, std::move(body), "application/json");
  // The head announces the full length, but serve() sends only the first half, rounded down, then
  // shuts the connection; for an 11-byte body it sends Content-Length 11 and 5 bytes.
  r.mode = Mode::CutBody;
  return r;
}
Reply Reply::drop() {
  Reply r;
  // serve() closes the socket without writing any response.
  r.mode = Mode::Drop;
  return r;
}

std::optional<std::string> Request::header(std::string_view name) const {
  // Names match ASCII case-insensitively, and the first matching header wins when a name repeats.
  for (const auto& [k, v] : headers) {
    if (util::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

std::string Request::bearer() const {
  auto h = header("Authorization");
  // The scheme match is case-sensitive and needs exactly one space. An absent header, another
  // scheme, and a bare "Bearer " all return an empty string; 7 is the length of "Bearer ".
  if (!h || h->rfind("Bearer ", 0) != 0) return {};
  return h->substr(7);
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  return util::url::query_value(query, name);
}

util::json Request::json() const {
  // A body that fails strict parsing gives a default-constructed json, not an error.
  auto r = util::parse_strict(body);
  return r.ok() ? *r : util::json();
}

// ---- the server ----

struct DevService::Impl {
  // ping_hosts is declared before model, so it is built from `s` before model moves it away.
  explicit Impl(Scenario s) : ping_hosts(ping_namespaces(s)), model(std::move(s)) {}

  PingHosts ping_hosts;
  Model model;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
  std::string host = "127.0.0.1";

  // m guards log, scripts and once; record() signals cv so that wait_for() rechecks the log.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Request> log;
  // Keyed by (method, route), where route is the path with a leading "/api" removed.
  std::map<std::pair<std::string, std::string>, Handler> scripts;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once;

  // Precedence: the front of a one-shot queue, then a scripted handler, then the model's ping
  // plan, then model.handle().
  asio::awaitable<Reply> answer(const Request& req) {
    Handler h;
    {
      std::lock_guard l(m);
      auto key = std::make_pair(req.method, req.route);
      // A key whose queue has been emptied stays in the map and falls through to the scripts.
      if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        co_return r;
      }
      if (auto it = scripts.find(key); it != scripts.end()) h = it->second;
    }
    // The handler was copied under the lock and runs after it is released, so it may call service
    // methods that take m.
    if (h) co_return h(req);
    // Measured while other connections are served.
    if (auto plan = model.ping_plan(req)) {
      auto measuring = measure_pings(std::move(*plan), ping_hosts);
      co_return co_await std::move(measuring);
    }
    co_return model.handle(req);
  }

  void record(const Request& req) {
    {
      std::lock_guard l(m);
      log.push_back(req);
    }
    // Notifies after unlocking, so waiters can take m at once.
    cv.notify_all();
  }

  // Content-Length is passed in rather than taken from the body, which lets HangBody and CutBody
  // announce bytes they never send.
  static std::string head(const Reply& r, size_t content_length, bool close) {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\n", r.status, std::string_view(http::obsolete_reason(
                                                                   static_cast<http::status>(r.status))));
    if (!r.content_type.empty()) h += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
    h += fmt::format("Content-Length: {}\r\n", content_length);
    if (close) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

  // Waits until the peer closes (or the service stops).
  static asio::awaitable<void> wait_for_close(tcp::socket& s) {
    // Data read is discarded; any error, end of stream included, ends the wait.
    char buf[512];
    boost::system::error_code ec;
    for (;;) {
      co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // One coroutine per connection, answering requests in turn while the client keeps the connection
  // alive. The buffer outlives each parser, so bytes read past one request stay for the next.
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body over 16 MiB makes the read fail, and the connection ends without a reply.
      parser.body_limit(16 * 1024 * 1024);
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A parse error or end of stream ends the coroutine, which destroys the socket.
      if (ec) co_return;
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto qpos = req.target.find('?');
      req.path = req.target.substr(0, qpos);
      req.query = qpos == std::string::npos ? std::string() : req.target.substr(qpos + 1);
      req.route = req.path;
      // substr(4) drops "/api" and keeps the slash: "/api/download/updater" becomes
      // "/download/updater". Paths without the prefix keep their route, so "/x" and "/api/x" share
      // one.
      if (req.route.rfind("/api/", 0) == 0) req.route = req.route.substr(4);
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      // Recorded before answering, so wait_for() sees requests whose replies hang or are dropped.
      record(req);

      Reply reply = co_await answer(req);
      // The delay applies to every mode, Drop and Hang included.
      if (reply.delay.count() > 0) {
        asio::steady_timer t(socket.get_executor(), reply.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      switch (reply.mode) {
        case Reply::Mode::Drop:
          socket.close(ec);
          co_return;
        case Reply::Mode::Hang:
          co_await wait_for_close(socket);
          co_return;
        case Reply::Mode::HangBody: {
          std::string h = head(reply, reply.body.size(), true);
          co_await asio::async_write(socket, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
          co_await wait_for_close(socket);
          co_return;
        }
        case Reply::Mode::CutBody: {
          std::string out = head(reply, reply.body.size(), true) + reply.body.substr(0, reply.body.size() / 2);
          co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
          // Shutdown before close, so the peer sees the stream end short of the announced length.
          socket.shutdown(tcp::socket::shutdown_both, ec);
          socket.close(ec);
          co_return;
        }
        case Reply::Mode::Normal: {
          // The body goes out in about 20 pieces, each followed by a pause of `pace`, the last
          // piece included. A 1000-byte body gives 20 pieces of 50 bytes, and a 5-byte body gives
          // 5 pieces of 1.
          if (reply.pace.count() > 0) {
            std::string h = head(reply, reply.body.size(), !keep_alive);
            co_await asio::async_write(socket, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
            // Ceiling of size/20, never zero, so `at` always advances.
            const size_t piece = std::max<size_t>(1, (reply.body.size() + 19) / 20);
            for (size_t at = 0; at < reply.body.size() && !ec; at += piece) {
              auto part = asio::buffer(reply.body.data() + at, std::min(piece, reply.body.size() - at));
              co_await asio::async_write(socket, part, asio::redirect_error(asio::use_awaitable, ec));
              asio::steady_timer t(socket.get_executor(), reply.pace);
              co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
          } else {
            std::string out = head(reply, reply.body.size(), !keep_alive) + reply.body;
            co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
          }
          // A failed write or wait ends the connection without another read.
          if (ec) co_return;
          if (!keep_alive) {
            // Half-closing the send side lets the client read the whole reply and then end of
            // stream.
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
          }
          break;
        }
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An error that is neither an abort nor a closed acceptor is skipped and accepting
      // continues.
      auto [ec, s] = co_await framework::close_on_exec::accept(*acceptor);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Every connection runs as its own coroutine on the same io_context, so one slow reply does
      // not hold up the others.
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

DevService::DevService(Scenario scenario) : impl_(std::make_unique<Impl>(std::move(scenario))) {}

DevService::~DevService() { stop(); }

util::Status DevService::start(const std::string& host, uint16_t port) {
  // A second start() is refused while the io thread is running.
  if (impl_->thread.joinable()) return util::err("dev service already running");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return util::err(fmt::format("bad listen address {}: {}", host, ec.message()));
  tcp::endpoint ep(addr, port);
  impl_->acceptor.emplace(impl_->io);
  ec = framework::close_on_exec::open(*impl_->acceptor, ep.protocol());
  // Each step runs only if the ones before succeeded; the first error is reported with host and
  // port.
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::err(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
  // Read back from the socket, so listening on port 0 reports the port the kernel chose.
  impl_->port = impl_->acceptor->local_endpoint().port();
  // IPv6 literals are bracketed so that base_url() forms a valid URL.
  impl_->host = addr.is_v6() ? "[" + host + "]" : host;
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // Every connection and the accept loop run on this one thread.
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return {};
}

void DevService::stop() {
  if (!impl_->thread.joinable()) return;
  // Stops the io_context without letting coroutines finish; the acceptor is closed only after the
  // join, so no accept handler runs alongside the close.
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor->close(ec);
}

uint16_t DevService::port() const { return impl_->port; }
std::string DevService::base_url() const { return fmt::format("http://{}:{}", impl_->host, impl_->port); }

void DevService::script(const std::string& method, const std::string& route, Reply reply) {
  // The reply is captured once and copied on every call, so each matching request gets the same
  // answer.
  script(method, route, Handler([reply = std::move(reply)](const Request&) { return reply; }));
}
void DevService::script(const std::string& method, const std::string& route, Handler handler) {
  std::lock_guard l(impl_->m);
  // Replaces any earlier handler for the same method and route.
  impl_->scripts[{method, route}] = std::move(handler);
}
void DevService::script_once(const std::string& method, const std::string& route, Reply reply) {
  std::lock_guard l(impl_->m);
  // Queued in order; answer() uses each queued reply once, ahead of any script for the key.
  impl_->once[{method, route}].push_back(std::move(reply));
}
void DevService::clear_scripts() {
  std::lock_guard l(impl_->m);
  impl_->scripts.clear();
  // Clears scripted replies only; the request log is kept.
  impl_->once.clear();
}

std::vector<Request> DevService::requests() const {
  std::lock_guard l(impl_->m);
  return impl_->log;
}
std::vector<Request> DevService::requests(std::string_view method, std::string_view route) const {
  std::lock_guard l(impl_->m);
  std::vector<Request> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.route == route) out.push_back(r);
  }
  return out;
}
size_t DevService::count(std::string_view method, std::string_view route) const {
  // Copies the matching requests only to count them.
  return requests(method, route).size();
}
void DevService::clear_requests() {
  std::lock_guard l(impl_->m);
  impl_->log.clear();
}
bool DevService::wait_for(std::string_view method, std::string_view route, size_t n,
                          std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->m);
  // The predicate rescans the whole log on every wake-up and counts every logged request since the
  // last clear_requests(). The result is false if `limit` passes first.
  return impl_->cv.wait_for(l, limit, [&] {
    size_t c = 0;
    for (const auto& r : impl_->log) c += (r.method == method && r.route == route);
    return c >= n;
  });
}

void DevService::offer_update(const std::string& version, std::string package, bool tamper,
                              std::chrono::milliseconds pace) {
  // The signature covers the package before tampering, so a tampered archive fails verification.
  // For a 100-byte package, the low bit of byte 50 is flipped; an empty package is never changed.
  auto signature = sign_file_base64(stand_in_signing_key(),
                                    std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()));
  if (tamper && !package.empty()) package[package.size() / 2] ^= 0x01;
  // The url comes from base_url(), so it names the real host and port only after start().
  util::json manifest = {{"version", version},
                         {"notes", "Stand-in release " + version},
                         {"pub_date", "2026-12-12T10:00:00Z"},
                         {"url", base_url() + "/api/download/update.tar.gz"},
                         {"signature", signature}};
  // The manifest route has no "/api" prefix, so it answers GET /api/download/updater.
  script("GET", "/download/updater", Reply::json(200, manifest));
  Reply archive = Reply::text(200, std::move(package), "application/gzip");
  // The archive is sent in paced pieces when `pace` is positive.
  archive.pace = pace;
  script("GET", "/download/update.tar.gz", std::move(archive));
}

std::string DevService::issue_refresh_token() { return impl_->model.issue_refresh_token(); }
std::string DevService::issue_code() { return impl_->model.issue_code(); }
std::string DevService::issue_access_token() { return impl_->model.issue_access_token(); }
void DevService::set_access_token_lifetime(int64_t seconds) { impl_->model.set_access_token_lifetime(seconds); }

util::Status DevService::keep_state_in(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is not an error; the state file is state.json inside it.
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::err(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return impl_->model.keep_state_in(dir / "state.json");
}

// The hook is handed to the model, which decides when to call it.
void DevService::on_enroll(EnrollHook hook) { impl_->model.on_enroll(std::move(hook)); }

}  // namespace pelnira::dev_service
