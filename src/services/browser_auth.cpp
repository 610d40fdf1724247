/*
 * Serves a one-shot loopback HTTP listener for browser sign-in. `start_listener` binds an
 * ephemeral loopback port, draws a random state, spawns `run_listener` on the listener's strand
 * and registers it in `BrowserAuthState`, which aborts any listener it replaces. `run_listener`
 * accepts connections until its deadline, and `serve_connection` serves each one beside the others
 * under its own `Watchdog`. `handle_connection` reads the request head, accepts only a GET of
 * /callback that carries a code and the expected state, and answers with the success or error
 * page. The first accepted code goes to `exchange_code`, which posts it to the device-token
 * endpoint, applies the answer to `AuthSession` and emits the auth state, while the listener's
 * deadline shrinks to a grace window.
 */
#include "services/browser_auth.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "framework/close_on_exec.hpp"
#include "framework/log.hpp"
#include "services/api_client.hpp"
#include "services/auth_session.hpp"
#include "services/fingerprint.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace pelnira::services::browser_auth {

namespace asio = boost::asio;
namespace log = framework::log;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// After 2500 ms the page tries to close its own tab; if the tab is still open 400 ms later, it
// drops the spinner and switches to the signed-in texts.
const std::string_view kSuccessPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelnira</title>
<style>
:root{color-scheme:dark}
body{font-family:system-ui,sans-serif;background:#0b0b0d;color:#f4f4f5;margin:0;display:flex;align-items:center;justify-content:center;min-height:100vh}
.card{text-align:center;padding:0 1.5rem}
#spinner{box-sizing:border-box;width:22px;height:22px;border:2px solid #27272a;border-top-color:#f4f4f5;border-radius:50%;margin:0 auto 1.25rem;animation:spin .7s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
@media (prefers-reduced-motion:reduce){#spinner{animation:none}}
#heading{font-size:1.25rem;font-weight:600;margin:0 0 .5rem}
#body,#body-tr{color:#a1a1aa;margin:0}
#body-tr{margin-top:.25rem}
</style>
</head>
<body>
<div class="card">
<div id="spinner"></div>
<h1 id="heading">Signing you in to Pelnira…</h1>
<p id="body">You can head back to the app — this tab closes on its own.</p>
<p id="body-tr">Uygulamaya dönebilirsiniz — bu sekme kendiliğinden kapanacak.</p>
</div>
<script>
setTimeout(function () {
  window.close();
  setTimeout(function () {
    var spinner = document.getElementById("spinner");
    if (spinner) spinner.remove();
    document.getElementById("heading").textContent = "You're signed in.";
    document.getElementById("body").textContent = "Return to Pelnira — you can close this tab.";
    document.getElementById("body-tr").textContent = "Pelnira'e dönebilirsiniz — bu sekmeyi kapatabilirsiniz.";
  }, 400);
}, 2500);
</script>
</body>
</html>
)HTML";

// Sent for every rejected request: a wrong method, a wrong path, a missing code or a mismatched
// state.
const std::string_view kErrorPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelnira</title>
</head>
<body style="font-family:system-ui,sans-serif;background:#0b0b0d;color:#f4f4f5;margin:0;display:flex;align-items:center;justify-content:center;min-height:100vh">
<div style="text-align:center">
<h1 style="font-size:1.25rem;font-weight:600;margin:0 0 .5rem">Sign-in link expired.</h1>
<p style="color:#a1a1aa;margin:0">Open Pelnira and start the sign-in again.</p>
</div>
</body>
</html>
)HTML";

namespace {

// Runs a callback once the clock reaches a deadline (at once when it has), unless disarmed first.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  // The timer comes from the same clock that `arm` compares against, so the expiry and the
  // "already passed" check follow one time source.
  Watchdog(asio::strand<asio::any_io_executor> strand, const std::shared_ptr<util::Clock>& clock)
      : strand_(strand), clock_(clock), timer_(clock->make_timer(strand)) {}

  void arm(Clock::time_point deadline, std::function<void()> on_expiry) {
    // Each arm moves `watch_` on, so a completion from an earlier arm, which may already be queued
    // without an error when the cancel comes, is dropped by the check in the handler.
    const uint64_t watch = ++watch_;
    // A passed deadline runs the callback synchronously, before `arm` returns; `arm_deadline`
    // relies on this to set `expired_` before `run_listener` decides whether to accept at all.
    if (clock_->now_steady() >= deadline) {
      timer_->cancel();
      on_expiry();
      return;
    }
    timer_->expires_at(deadline);
    timer_->async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), watch, fn = std::move(on_expiry)](boost::system::error_code ec) {
          // An error means the wait was cancelled, and a stale `watch` means a later arm or disarm
          // came first; in both cases nothing runs.
          if (ec || watch != self->watch_) return;
          fn();
        }));
  }
  // Bumping `watch_` matters as well as the cancel: a handler that has already been queued would
  // still run without it.
  void disarm() {
    ++watch_;
    timer_->cancel();
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<util::Clock> clock_;
  std::unique_ptr<util::ClockTimer> timer_;
  uint64_t watch_ = 0;
};

// One connection being served, with a deadline of its own.
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<Watchdog> w, Clock::time_point at)
      : socket(std::move(s)), watchdog(std::move(w)), accepted_at(at) {}
  tcp::socket socket;
  std::shared_ptr<Watchdog> watchdog;
  Clock::time_point accepted_at;
  // Set through the callback that `handle_connection` fires once; `make_room` spares connections
  // that have it.
  bool request_line = false;  // its request line is in
  // Set by the connection's watchdog or by `make_room`; `serve_connection` then logs a timeout
  // instead of the read error that the close causes.
  bool timed_out = false;
};

}  // namespace

// A running listener task and the connections it serves. Everything in it is touched only on its
// strand, so an abort from another thread is posted there.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The acceptor, both listener watchdogs and the `changed_` timer are all bound to one strand,
  // which is what lets the task, its connections and `abort` share fields without a lock.
  Listener(asio::any_io_executor ex, std::shared_ptr<util::Clock> clock)
      : strand_(asio::make_strand(ex)),
        acceptor_(strand_),
        clock_(std::move(clock)),
        deadline_watch_(std::make_shared<Watchdog>(strand_, clock_)),
        room_watch_(std::make_shared<Watchdog>(strand_, clock_)),
        changed_(strand_) {}

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  tcp::acceptor& acceptor() { return acceptor_; }
  Clock::time_point now() const { return clock_->now_steady(); }
  std::shared_ptr<Watchdog> new_watchdog() { return std::make_shared<Watchdog>(strand_, clock_); }

  // Stops the task and every connection at their next suspension point: the sockets they wait
  // on are closed under them.
  void abort() {
    // `abort` may run on any thread (`BrowserAuthState` calls it under its own mutex), so the work
    // is posted to the strand. Closing the acceptor and the sockets fails their pending accept and
    // reads, cancelling `changed_` wakes `connection_ended`, and `aborted_` tells the tasks to
    // stop.
    asio::post(strand_, [self = shared_from_this()] {
      self->aborted_ = true;
      self->deadline_watch_->disarm();
      self->room_watch_->disarm();
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      for (auto& c : self->connections_) {
        c->watchdog->disarm();
        c->socket.close(ignored);
      }
      self->changed_.cancel();
    });
  }

  // While accepting, the listener's deadline stops the accept that is waiting.
  void arm_deadline() {
    // Cleared first, because a deadline that has already passed makes the callback below set it
    // again before `arm` returns.
    expired_ = false;
    deadline_watch_->arm(deadline_, [this] {
      expired_ = true;
      boost::system::error_code ignored;
      acceptor_.cancel(ignored);
    });
  }
  void disarm_deadline() { deadline_watch_->disarm(); }

  // The listener is full: connections without a request line after kRequestLineWait are closed
  // (they end as timed out), and the next one to reach that age wakes the waiting listener.
  void make_room() {
    // For example, with connections accepted at t and t+2 s and now at t+kRequestLineWait+1 s, the
    // first is closed and the second, due at t+kRequestLineWait+2 s, sets the wake-up time.
    const auto now = clock_->now_steady();
    std::optional<Clock::time_point> next;
    for (auto& c : connections_) {
      if (c->request_line || c->timed_out) continue;
      const auto due = c->accepted_at + kRequestLineWait;
      if (now >= due) {
        c->timed_out = true;
        c->watchdog->disarm();
        boost::system::error_code ignored;
        c->socket.close(ignored);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    // The wake-up cancels `changed_`, so `connection_ended` returns and `run_listener` calls
    // `make_room` again; the weak pointer keeps a pending timer from holding the Listener alive.
    if (next) room_watch_->arm(*next, [w = weak_from_this()] {
      if (auto self = w.lock()) self->changed_.cancel();
    });
    else room_watch_->disarm();
  }

  // Waits until a connection ends (or the listener is aborted).
  framework::Task<void> connection_ended() {
    // With the expiry at the maximum time, only a cancel ends this wait; `as_tuple` turns the
    // resulting operation_aborted into a value rather than an exception.
    changed_.expires_at(asio::steady_timer::time_point::max());
    co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void add(const std::shared_ptr<Connection>& c) { connections_.push_back(c); }
  // The cancel wakes a task waiting in `connection_ended`, so it can check the connection count
  // and the deadline again.
  void remove(const std::shared_ptr<Connection>& c) {
    std::erase(connections_, c);
    changed_.cancel();
  }
  size_t connection_count() const { return connections_.size(); }

  Clock::time_point started_at_;  // when the command started the task
  Clock::time_point deadline_;    // 300 s after the start, or 10 s after the first code
  // Once set, never cleared; each loop and each finished connection checks it before acting.
  bool aborted_ = false;
  bool expired_ = false;    // the deadline stopped the accept
  bool accepting_ = false;  // the task waits for a connection (the deadline is armed)
  bool exchanged_ = false;  // a code went to the exchange

 private:
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<Watchdog> deadline_watch_;
  std::shared_ptr<Watchdog> room_watch_;
  asio::steady_timer changed_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// `ordered_json` keeps insertion order, so the object reads {"port": ..., "state": ...}.
util::ordered_json BrowserSignInStart::to_json() const {
  util::ordered_json o;
  o["port"] = port;
  o["state"] = state;
  return o;
}

BrowserAuthState::BrowserAuthState(std::shared_ptr<util::Clock> clock) : clock_(std::move(clock)) {}

// At most one listener is registered: the one it replaces is aborted. `running_` holds it weakly,
// so the registry does not keep a finished listener alive; the running tasks hold their own
// references.
void BrowserAuthState::replace(const std::shared_ptr<Listener>& next) {
  std::lock_guard l(m_);
  auto previous = std::exchange(running_, next).lock();
  if (previous) previous->abort();
}

// Returns false when nothing is registered or the registered listener is already gone, because its
// tasks ended and the weak pointer no longer locks.
bool BrowserAuthState::cancel() {
  std::lock_guard l(m_);
  auto running = std::exchange(running_, {}).lock();
  if (running) running->abort();
  return running != nullptr;
}

namespace {

// Fills 32 bytes from getrandom, looping over partial reads and retrying on EINTR; any other
// failure becomes "RngError: " followed by the system's error text.
util::Result<std::array<uint8_t, 32>> random_state_bytes() {
  std::array<uint8_t, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(fmt::format("RngError: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The empty optional tells the caller that the request was answered but brought no code.
framework::Task<util::Result<std::optional<std::string>>> answer_error_page(tcp::socket* conn, std::string_view status) {
  auto written = co_await write_response(conn, status, kErrorPage);
  if (!written.ok()) co_return written.take_error();
  std::optional<std::string> none;
  co_return none;
}

}  // namespace

// A missing parameter gives none, so callers read it as an empty string; a present value comes
// back with any invalid UTF-8 sanitized.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  auto value = util::url::query_value(query, name);
  if (!value) return std::nullopt;
  return util::sanitize_utf8(*value);
}

// Content-Length is the body's byte count, and "Connection: close" announces that the socket is
// closed after this answer.
framework::Task<util::Status> write_response(tcp::socket* conn, std::string_view status, std::string_view body) {
  std::string answer = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      status, body.size());
  answer.append(body);
  std::tuple<boost::system::error_code, std::size_t> wrote =
      co_await asio::async_write(*conn, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  auto ec = std::get<0>(wrote);
  // A write that reports success but covers fewer bytes than the answer is treated as an aborted
  // connection.
  if (!ec && std::get<1>(wrote) != answer.size()) ec = asio::error::connection_aborted;
  if (ec) co_return util::err(fmt::format("write failed: {}", ec.message()));
  boost::system::error_code shut;
  // Shutting down the send side signals the end of the response to the browser before
  // `serve_connection` closes the socket.
  conn->shutdown(tcp::socket::shutdown_send, shut);
  if (shut) co_return util::err(fmt::format("shutdown failed: {}", shut.message()));
  co_return util::Status{};
}

// Gives an error for a failed read or an oversized head, an empty optional for a request that is
// rejected or never sent a request line, and the code only for a valid callback, after the success
// page has been written.
framework::Task<util::Result<std::optional<std::string>>> handle_connection(tcp::socket* conn,
                                                                            std::string expected_state,
                                                                            std::function<void()> on_request_line) {
  std::string buffer;
  std::optional<std::string> request_line;
  std::array<char, kReadChunk> area{};
  while (true) {
    std::tuple<boost::system::error_code, std::size_t> got =
        co_await conn->async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable));
    auto ec = std::get<0>(got);
    auto n = std::get<1>(got);
    if (ec == asio::error::eof) break;
    if (ec) co_return util::err(fmt::format("read failed: {}", ec.message()));
    if (n == 0) break;
    buffer.append(area.data(), n);
    // The request line is taken once, from the first CRLF, so `on_request_line` fires at most once
    // per connection.
    if (!request_line) {
      auto crlf = buffer.find("\r\n");
      if (crlf != std::string::npos) {
        // For example, "GET /callback?code=abc&state=xyz HTTP/1.1" gives the method "GET", the
        // target "/callback?code=abc&state=xyz", the path "/callback" and the query
        // "code=abc&state=xyz".
        request_line = util::sanitize_utf8(std::string_view(buffer).substr(0, crlf));
        if (on_request_line) on_request_line();
      }
    }
    if (buffer.find("\r\n\r\n") != std::string::npos) break;
    // The cap is checked after the append, so a head can exceed `kHeadCap` by up to one chunk
    // before it is refused.
    if (buffer.size() > kHeadCap) co_return util::err("request exceeded the size cap");
  }

  std::optional<std::string> none;
  // A client that closes before sending any CRLF gets no answer at all.
  if (!request_line) co_return none;

  std::string_view line = *request_line;
  auto first_space = line.find(' ');
  // A line without a space becomes the whole method with an empty target, so only a bare "GET"
  // passes this check, and its empty path then gets a 404.
  std::string_view method = line.substr(0, first_space);
  std::string_view target;
  if (first_space != std::string_view::npos) {
    auto rest = line.substr(first_space + 1);
    target = rest.substr(0, rest.find(' '));
  }
  if (method != "GET") co_return co_await answer_error_page(conn, "405 Method Not Allowed");

  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != "/callback") co_return co_await answer_error_page(conn, "404 Not Found");

  std::string code = query_param(query, "code").value_or("");
  std::string state = query_param(query, "state").value_or("");
  // Both conditions are needed: an empty code is refused even with the right state, and a missing
  // state compares as an empty string against the encoded random state.
  if (!code.empty() && util::url::constant_time_equal(state, expected_state)) {
    // When the success page cannot be written, the code is dropped and the error returned, so no
    // exchange happens.
    auto written = co_await write_response(conn, "200 OK", kSuccessPage);
    if (!written.ok()) co_return written.take_error();
    std::optional<std::string> accepted = std::move(code);
    co_return accepted;
  }
  log::warn(kLogTarget, "[browser-auth] rejected callback: missing code or state mismatch");
  co_return co_await answer_error_page(conn, "400 Bad Request");
}

namespace {

// The completion handler for `co_spawn`; it gets a null pointer when the task ends normally.
void log_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kLogTarget, "[browser-auth] listener ended with an exception: {}", ex.what());
  } catch (...) {
    log::error(kLogTarget, "[browser-auth] listener ended with an unknown exception");
  }
}

// Serves one accepted connection within its own deadline, beside any others, so that a client
// that connects and sends nothing holds up nobody but itself.
framework::Task<void> serve_connection(framework::App* app, std::shared_ptr<Listener> listener,
                                       std::shared_ptr<Connection> conn, std::string expected_state) {
  // Closing the socket makes the pending read fail; `timed_out` lets `serve_connection` log this
  // as a timeout rather than as a read error.
  conn->watchdog->arm(listener->now() + kConnectionLimit, [c = conn.get()] {
    c->timed_out = true;
    boost::system::error_code ignored;
    c->socket.close(ignored);
  });
  // The callback marks the connection as having a request line, so `make_room` no longer closes
  // it.
  auto served = co_await handle_connection(&conn->socket, std::move(expected_state),
                                           [c = conn.get()] { c->request_line = true; });
  conn->watchdog->disarm();
  {
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  }
  // After an abort the result is dropped: nothing is logged and no code is exchanged.
  if (!listener->aborted_) {
    if (conn->timed_out) {
      log::warn(kLogTarget, "[browser-auth] connection timed out");
    } else if (!served.ok()) {
      log::warn(kLogTarget, "[browser-auth] connection error: {}", served.error());
    } else if (served->has_value()) {
      // `exchanged_` allows one exchange per listener. A later valid callback has already received
      // the success page but is only logged.
      if (listener->exchanged_) {
        log::info(kLogTarget, "[browser-auth] callback replayed, not re-exchanging");
      } else {
        listener->exchanged_ = true;
        log::info(kLogTarget, "[browser-auth] code received, exchanging");
        std::string code = std::move(**served);
        app->spawn(exchange_code(app, std::move(code)));
        // The deadline becomes `kGraceWindow` after now. A task waiting in accept gets it re-armed
        // here; otherwise `run_listener` arms it on its next pass.
        listener->deadline_ = listener->now() + kGraceWindow;
        if (listener->accepting_) listener->arm_deadline();
      }
    }
  }
  // Last, so that a task waiting for this connection sees the deadline it may have moved.
  listener->remove(conn);
}

}  // namespace

framework::Task<void> run_listener(framework::App* app, std::shared_ptr<Listener> listener,
                                   std::string expected_state) {
  // Counted from `started_at_`, so the window starts when `start_listener` ran, not when this task
  // first ran.
  listener->deadline_ = listener->started_at_ + kListenWindow;
  while (true) {
    if (listener->aborted_) co_return;
    // When full, no accept is made: `make_room` closes connections that are stale and this loop
    // waits until one ends or the next becomes due, then checks again.
    if (listener->connection_count() >= kMaxConnections) {
      listener->make_room();
      co_await listener->connection_ended();
      continue;
    }

    // Whichever comes first: the deadline (it stops the accept) or a connection.
    listener->arm_deadline();
    // Preset to operation_aborted so that a deadline found expired before any accept is handled
    // below like a cancelled accept.
    boost::system::error_code accept_ec = asio::error::operation_aborted;
    std::optional<tcp::socket> accepted;
    if (!listener->expired_) {
      listener->accepting_ = true;
      std::tuple<boost::system::error_code, tcp::socket> got =
          co_await framework::close_on_exec::accept(listener->acceptor());
      listener->accepting_ = false;
      accept_ec = std::get<0>(got);
      if (!accept_ec) accepted.emplace(std::move(std::get<1>(got)));
    }
    // Disarmed right after the accept, so an expiry cannot cancel a later accept that belongs to
    // the next pass.
    listener->disarm_deadline();
    if (listener->aborted_) co_return;

    if (accepted) {
      auto conn = std::make_shared<Connection>(std::move(*accepted), listener->new_watchdog(), listener->now());
      listener->add(conn);
      // The connection task runs on the same strand and gets its own copy of the expected state;
      // `log_task_exception` reports an exception it throws.
      asio::co_spawn(listener->strand(), serve_connection(app, listener, conn, expected_state), log_task_exception);
      continue;
    }
    // A cancelled accept is the deadline's doing even when `expired_` reads false: a connection
    // that brought the first code may have re-armed the deadline between the cancel and here.
    if (listener->expired_ || accept_ec == asio::error::operation_aborted) {
      // Connections still being served are dealt with first; one of them may bring the first
      // code and with it a later deadline.
      while (listener->connection_count() > 0 && !listener->aborted_) co_await listener->connection_ended();
      if (listener->aborted_) co_return;
      // A first code may have moved the deadline while the connections were drained; if it still
      // lies ahead, accepting resumes.
      if (listener->now() < listener->deadline_) continue;
      if (listener->exchanged_) log::info(kLogTarget, "[browser-auth] grace period over, listener closed");
      else log::info(kLogTarget, "[browser-auth] listener timed out without a callback");
    } else {
      log::warn(kLogTarget, "[browser-auth] accept failed: {}", accept_ec.message());
    }
    boost::system::error_code ignored;
    listener->acceptor().close(ignored);
    co_return;
  }
}

// Port 0 lets the system pick a free loopback port; on each failure after the bind the acceptor is
// closed before the error returns.
util::Result<BrowserSignInStart> start_listener(framework::App& app) {
  auto& state = app.get_state<BrowserAuthState>();
  auto listener = std::make_shared<Listener>(app.runtime().executor(), state.clock());
  auto& acceptor = listener->acceptor();

  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  ec = framework::close_on_exec::open(acceptor, loopback.protocol());
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::err(fmt::format("could not bind loopback listener: {}", ec.message()));

  auto local = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return util::err(fmt::format("could not read listener port: {}", ec.message()));
  }

  auto bytes = random_state_bytes();
  if (!bytes.ok()) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return bytes.take_error();
  }
  BrowserSignInStart start;
  start.port = local.port();
  start.state = util::base64url_encode_nopad(*bytes);
  // Once encoded, the raw bytes are overwritten with zeros; the encoded state in `start.state` is
  // the copy that the listener and the caller keep.
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});

  // Set before the task is spawned, so `run_listener` measures its listen window from this point.
  listener->started_at_ = listener->now();
  auto task = run_listener(&app, listener, start.state);
  asio::co_spawn(listener->strand(), std::move(task), log_task_exception);
  // Registered only after the spawn, so a previous listener is aborted just when the new one is
  // already running.
  state.replace(listener);
  log::info(kLogTarget, "[browser-auth] listening on 127.0.0.1:{}", start.port);
  return start;
}

// Reads COMPUTERNAME; when it is unset or not valid UTF-8 there is no label, and
// `device_token_request` leaves the field out.
std::optional<std::string> device_label() {
  const char* v = std::getenv("COMPUTERNAME");
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Keys come in insertion order: code, fingerprint, label, appVersion, os. For example, a code
// "abc" with no fingerprint and the label "DESK" gives
// {"code":"abc","label":"DESK","appVersion":...,"os":"windows"}.
util::ordered_json device_token_request(const std::string& code, const std::optional<util::json>& fingerprint,
                                        const std::optional<std::string>& label) {
  util::ordered_json body;
  body["code"] = code;
  // A generic value nested in a record: its keys stay in ascending order.
  if (fingerprint) body["fingerprint"] = util::ordered_json::parse(fingerprint->dump());
  if (label) body["label"] = *label;
  body["appVersion"] = PELNIRA_VERSION;
  body["os"] = "windows";
  return body;
}

// Collects the hardware fingerprint, posts the code with it and the device label, and on success
// applies the session at the current time and emits the signed-in state; any failure is classified
// by `AuthError::from_api_error`, logged and emitted as the failed state.
framework::Task<void> exchange_code(framework::App* app, std::string code) {
  using auth_session::AuthError;
  using auth_session::AuthSession;
  using auth_session::DeviceSession;

  auto& rt = app->runtime();
  auto collect = [] { return fingerprint::collect(); };
  // The fingerprint is collected through the runtime's `run_blocking` rather than inline in this
  // coroutine.
  fingerprint::HardwareFingerprint hw = co_await rt.run_blocking(std::move(collect));
  std::optional<util::json> fp = hw.to_json();
  auto label = device_label();
  util::ordered_json body = device_token_request(code, fp, label);
  api_client::Decoder<DeviceSession> decoder = &DeviceSession::from_json;
  auto answer = co_await api_client::post_unauth<DeviceSession>(rt, "/auth/device/token", std::move(body),
                                                                std::move(decoder));
  if (answer.ok()) {
    // The user is copied before the answer goes to `apply_session`, and this copy builds the
    // emitted event.
    auth_session::SessionUser user = answer->user;
    auto& session = app->get_state<AuthSession>();
    session.apply_session(*answer, auth_session::now_ms(session.clock()));
    log::info(kLogTarget, "[browser-auth] device credential established");
    auto emitted = app->emit("auth://state", auth_session::signed_in_state(user));
    if (!emitted.ok()) log::error(kLogTarget, "[browser-auth] emitting auth state failed: {}", emitted.error());
    co_return;
  }
  AuthError error = AuthError::from_api_error(answer.failure());
  // The display text is passed through `log::outside` before it is logged, and the result of the
  // failure emit is ignored.
  log::error(kLogTarget, "[browser-auth] code exchange failed: {}", log::outside(error.display()));
  (void)app->emit("auth://state", auth_session::sign_in_failed_state(error));
}

}  // namespace pelnira::services::browser_auth
