// The client side of the bridge; the only other translation unit that includes Beast.
#include "framework/page/bridge_client.hpp"

#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "framework/close_on_exec.hpp"
#include "util/unicode.hpp"

namespace pelnira::framework {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Every connection this client makes goes to the IPv4 loopback address, never to a name that would
// need resolving.
tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }
}  // namespace

util::Result<HttpReply> http_request(uint16_t port, const std::string& method, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string host) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec = close_on_exec::open(stream.socket(), asio::ip::tcp::v4());
  if (!ec) stream.socket().connect(loopback(port), ec);
  if (ec) return util::err(fmt::format("connect: {}", ec.message()));
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host.empty() ? fmt::format("127.0.0.1:{}", port) : host);
  for (const auto& [k, v] : headers) req.set(k, v);
  // Asking the server to close after the reply lets the read below end at the close.
  req.keep_alive(false);
  http::write(stream, req, ec);
  if (ec) return util::err(fmt::format("write: {}", ec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64u << 20 is 64 MiB; a longer body makes the read fail instead of growing without bound.
  parser.body_limit(64u << 20);
  // A HEAD reply may announce a Content-Length but carries no body, so the parser must not wait
  // for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser, ec);
  // A clean end of stream is not counted as a failure; the reply is built from whatever the parser
  // has read.
  if (ec && ec != http::error::end_of_stream) return util::err(fmt::format("read: {}", ec.message()));
  auto res = parser.release();
  HttpReply out;
  out.status = res.result_int();
  // Names are lowercased so lookups ignore case; when a field name repeats, the last value wins.
  for (const auto& f : res)
    out.headers[util::to_lower(std::string(f.name_string()))] = std::string(f.value());
  out.body = std::move(res.body());
  return out;
}

util::Result<BridgeAddress> parse_page_url(const std::string& url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return util::err("the page URL does not start with http://127.0.0.1:");
  size_t i = prefix.size();
  unsigned port = 0;
  // The loop stops as soon as the value passes 65535, so a long digit run cannot overflow: "70000"
  // goes 7, 70, 700, 7000, 70000, stops, and is refused below.
  while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i])) && port <= 65535)
    port = port * 10 + (url[i++] - '0');
  if (port == 0 || port > 65535) return util::err("the page URL has no valid port");
  auto t = url.find("#token=", i);
  if (t == std::string::npos) return util::err("the page URL has no token");
  // 7 is the length of "#token="; the token is everything after it, less trailing newline,
  // carriage return or space, as a line read from a file would carry.
  std::string token = url.substr(t + 7);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return BridgeAddress{static_cast<uint16_t>(port), token};
}

struct BridgeClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;
};

BridgeClient::BridgeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The socket is closed without a WebSocket close frame, and any error from closing is ignored.
BridgeClient::~BridgeClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

util::Result<std::unique_ptr<BridgeClient>> BridgeClient::connect(const BridgeAddress& address,
                                                                  const ConnectOptions& opts) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec = close_on_exec::open(beast::get_lowest_layer(impl->ws).socket(), asio::ip::tcp::v4());
  if (!ec) beast::get_lowest_layer(impl->ws).socket().connect(loopback(address.port), ec);
  if (ec) return util::err(fmt::format("connect: {}", ec.message()));
  std::string origin = opts.origin.value_or(fmt::format("http://127.0.0.1:{}", address.port));
  // An empty `opts.origin` sends no Origin header at all, while an absent one sends this server's
  // origin.
  impl->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  std::string host = opts.host.value_or(fmt::format("127.0.0.1:{}", address.port));
  // An empty target means the real endpoint with the address's token in the query.
  std::string target = opts.target.empty() ? "/ipc?token=" + address.token : opts.target;
  websocket::response_type res;
  impl->ws.handshake(res, host, target, ec);
  if (ec) {
    // A status other than 0 or 101 means the server answered but refused the upgrade (e.g. "HTTP
    // 403"); a status of 0 means no reply was read, so the transport error is reported instead.
    if (res.result_int() != 0 && res.result() != http::status::switching_protocols)
      return util::err(fmt::format("HTTP {}", res.result_int()));
    return util::err(fmt::format("handshake: {}", ec.message()));
  }
  // Every command goes out as a text frame, matching the JSON text protocol.
  impl->ws.text(true);
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(impl)));
}

util::Status BridgeClient::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return util::err(fmt::format("write: {}", ec.message()));
  return {};
}

util::Result<int64_t> BridgeClient::send_command(const std::string& cmd, const util::json& args) {
  // The id is used up even when the write fails, so ids are never reused.
  int64_t id = next_id_++;
  util::json msg{{"id", id}, {"cmd", cmd}, {"args", args}};
  if (auto s = send_text(util::to_text(msg)); !s) return s.take_error();
  return id;
}

// Messages set aside by `wait_for` come out first, in arrival order; only then is the socket read,
// once, for at most `timeout`.
util::Result<util::json> BridgeClient::next(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    auto v = std::move(pending_.front());
    pending_.pop_front();
    return v;
  }
  bool done = false;
  beast::error_code ec;
  impl_->ws.async_read(impl_->buf, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  impl_->io.restart();
  impl_->io.run_for(timeout);
  if (!done) {
    // The stream is not usable after a cancelled read; a timeout ends this client.
    beast::get_lowest_layer(impl_->ws).socket().cancel(ec);
    impl_->io.restart();
    // Running until the cancelled read's handler has finished matters because that handler writes
    // to `done` and `ec` on this stack frame.
    impl_->io.run();
    return util::err("timed out waiting for a message");
  }
  if (ec) return util::err(fmt::format("read: {}", ec.message()));
  std::string text = beast::buffers_to_string(impl_->buf.data());
  // Emptying the buffer keeps this frame out of the next read.
  impl_->buf.consume(impl_->buf.size());
  auto v = util::parse_strict(text);
  if (!v) return util::err("the server sent invalid JSON: " + v.error());
  return std::move(*v);
}

util::Result<util::json> BridgeClient::wait_for(const std::function<bool(const util::json&)>& match,
                                                std::chrono::milliseconds timeout, const std::string& what) {
  // A message already queued is handed over before anything new is read.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (match(*it)) {
      auto v = std::move(*it);
      pending_.erase(it);
      return v;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is shared across all reads, so many non-matching messages cannot stretch the
    // wait past `timeout`.
    if (left.count() <= 0) return util::err("timed out waiting for " + what);
    std::deque<util::json> kept;
    // While reading, the queue is kept aside and put back after each read; messages that do not
    // match go to its end for later calls.
    kept.swap(pending_);  // `next` would hand these back first
    auto m = next(left);
    pending_.swap(kept);
    if (!m) return m;
    if (match(*m)) return m;
    pending_.push_back(std::move(*m));
  }
}

util::Result<util::json> BridgeClient::answer(int64_t id, std::chrono::milliseconds timeout) {
  // Events carry no "id", so they never match and stay queued.
  return wait_for([id](const util::json& m) { return m.contains("id") && m["id"] == id; }, timeout, "an answer");
}

util::Result<util::json> BridgeClient::call(const std::string& cmd, const util::json& args,
                                            std::chrono::milliseconds timeout) {
  auto id = send_command(cmd, args);
  if (!id) return id.take_error();
  auto m = answer(*id, timeout);
  if (!m) return m;
  // An "ok" of null is still a success.
  if (m->contains("ok")) return (*m)["ok"];
  if (m->contains("err") && (*m)["err"].is_string()) return util::err((*m)["err"].get<std::string>());
  return util::err("the server sent an answer without ok or err");
}

util::Result<util::json> BridgeClient::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_for([&name](const util::json& m) { return m.contains("event") && m["event"] == name; }, timeout,
                  "event " + name);
}

// Only event messages are taken, in queue order; queued answers stay for `answer`.
std::vector<util::json> BridgeClient::take_events() {
  std::vector<util::json> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->contains("event")) {
      out.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace pelnira::framework
