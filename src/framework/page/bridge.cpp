// The only translation unit of the server side that includes Beast (it compiles slowly).
#include "framework/page/bridge.hpp"

#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "framework/close_on_exec.hpp"
#include "framework/log.hpp"
#include "framework/page/page_facilities.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace pelnira::framework {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::framework::bridge";

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The largest message the page sends is the share card's image as base64: a 1080-pixel-wide PNG,
// a few MiB even where it does not compress. A message is held several times over while it is
// read and parsed, so the bound stays near what is needed; a larger one closes the connection
// with "message too big".
constexpr size_t kMaxMessageBytes = 8u << 20;
// What may wait to be sent to one page. A page that reads takes its messages as they come; one
// that has stopped reading (hung, or paused in a debugger) is let go at this bound rather than
// holding the program's memory, and connects again once it reads.
constexpr size_t kMaxWaitingBytes = 8u << 20;
constexpr size_t kMaxRequestBodyBytes = 64u << 10;
constexpr size_t kMaxRequestHeadBytes = 16u << 10;
// A connection that has not upgraded gets this long for each request, and at most this many
// are held: any local program can open connections, and the page must still get through.
constexpr auto kHttpIdle = std::chrono::seconds(5);
constexpr size_t kMaxHttpConnections = 64;
constexpr size_t kMinHttpConnections = 4;
// A failing accept (out of descriptors) is retried after a pause that grows to the maximum.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// Descriptors this process has open now.
size_t open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// How many connections that have not upgraded are held at once: half the descriptors still free,
// the other half staying for the program's own files and sockets. So the oldest connection is
// closed for a new one before an accept can fail for want of a descriptor, and the page gets in
// however many idle ones a local program opens.
size_t http_connection_cap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxHttpConnections;
  const uint64_t open_now = open_descriptors();
  const uint64_t free = lim.rlim_cur > open_now ? lim.rlim_cur - open_now : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(free / 2, kMinHttpConnections, kMaxHttpConnections));
}

std::string make_token() {
  uint8_t raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string t = util::base64url_encode_nopad(raw);
  sodium_memzero(raw, sizeof raw);
  return t;
}

std::string_view content_type(std::string_view name) {
  std::string ext = util::to_lower(std::filesystem::path(name).extension().string());
  static const std::map<std::string, std::string_view, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

std::string quote(const std::string& text) { return util::to_text(util::json(text)); }

std::string event_text(const std::string& event, const std::string& payload_json) {
  return fmt::format("{{\"event\":{},\"payload\":{}}}", quote(event), payload_json.empty() ? "null" : payload_json);
}

}  // namespace

namespace bridge_input {

std::string_view path_of(std::string_view target) {
  auto end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  return util::url::query_value(query, name);
}

std::optional<std::string> map_path(std::string_view raw_path) {
  auto decoded = util::url::decode_path(raw_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string out;
  std::string_view rest(*decoded);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

namespace {
// A weight as HTTP writes it: "0" or "1", then at most three decimals ("1" takes only zeros).
bool weight_above_zero(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  std::string_view decimals;
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return false;
    decimals = q.substr(2);
    if (decimals.find_first_not_of(q[0] == '1' ? "0" : "0123456789") != std::string_view::npos) return false;
  }
  return q[0] == '1' || decimals.find_first_not_of('0') != std::string_view::npos;
}
}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, any;
  std::string rest;
  for (char c : accept_encoding)
    if (c != ' ' && c != '\t') rest += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view list = rest; !list.empty();) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    // Only the weight among its parameters counts: one above zero takes the coding; zero ("q=0",
    // "q=0.000") or one that cannot be read ("q=abc") refuses it.
    bool taken = true;
    for (std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
         !params.empty();) {
      auto next = params.find(';');
      std::string_view param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.starts_with("q=")) taken = weight_above_zero(param.substr(2));
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = taken;
    else if (coding == "*") any = taken;
  }
  return gzip.value_or(any.value_or(false));
}

namespace {

std::optional<Message> not_an_object() {
  log::warn(kLogTarget, "[bridge] ignored a message that is not a JSON object");
  return std::nullopt;
}

// A member's key as text; nothing when the key itself cannot be read.
std::optional<std::string> key_of(const util::RawMember& m) {
  auto key = util::parse_strict(m.key);
  if (!key || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

// The one member named `name`, read strictly on its own; nothing when it is absent, given more
// than once or unreadable.
std::optional<util::json> lone_member(const std::vector<util::RawMember>& members, std::string_view name) {
  std::optional<util::json> found;
  for (const auto& m : members) {
    if (key_of(m) != name) continue;
    if (found) return std::nullopt;
    auto value = util::parse_strict(m.value);
    if (!value) return std::nullopt;
    found = std::move(*value);
  }
  return found;
}

// The first member, in the order written, where the strict reader stops: one given a second time,
// or one whose value it cannot read. Nothing when none is, or when a key itself cannot be read.
struct Fault {
  std::string key;
  std::string_view value;
  bool repeated = false;
};
std::optional<Fault> first_faulty_member(const std::vector<util::RawMember>& members) {
  std::set<std::string> seen;
  for (const auto& m : members) {
    auto key = key_of(m);
    if (!key) return std::nullopt;
    if (!seen.insert(*key).second) return Fault{*key, m.value, true};
    if (!util::parse_strict(m.value)) return Fault{*key, m.value};
  }
  return std::nullopt;
}

// The strict reader refused the text whole: the id and the command are read on their own, and
// the fault is put where it lies. Nothing else is taken from this reading: a request whose
// arguments were refused never runs.
std::optional<Message> read_refused(const std::string& text, const std::string& reason) {
  auto members = util::raw_members(text);
  if (!members) return not_an_object();
  auto id = lone_member(*members, "id");
  if (!id || !id->is_number_integer() || id->get<int64_t>() < 0) return not_an_object();
  Message out;
  out.id = id->get<int64_t>();
  out.refusal = "invalid IPC message: " + reason;
  auto cmd = lone_member(*members, "cmd");
  if (!cmd || !cmd->is_string()) return out;
  out.cmd = cmd->get<std::string>();
  // A fault inside the arguments is the argument's: the first faulty member there names it.
  auto outer = first_faulty_member(*members);
  if (!outer || outer->key != "args" || outer->repeated) return out;
  auto args = util::raw_members(outer->value);
  if (!args) return out;
  if (auto inner = first_faulty_member(*args)) out.refusal = ipc::invalid_args_text(inner->key, *out.cmd, reason);
  return out;
}

}  // namespace

std::optional<Message> read_message(const std::string& text) {
  auto msg = util::parse_strict(text);
  if (!msg) return read_refused(text, msg.error());
  if (!msg->is_object()) return not_an_object();
  auto id_it = msg->find("id");
  if (id_it == msg->end() || !id_it->is_number_integer() || id_it->get<int64_t>() < 0) {
    log::warn(kLogTarget, "[bridge] ignored a message without a valid id");
    return std::nullopt;
  }
  Message out;
  out.id = id_it->get<int64_t>();
  auto cmd_it = msg->find("cmd");
  if (cmd_it == msg->end() || !cmd_it->is_string()) {
    out.refusal = "invalid IPC message: `cmd` must be a string";
    return out;
  }
  out.cmd = cmd_it->get<std::string>();
  ipc::Request req{*out.cmd, util::json::object()};
  if (auto a = msg->find("args"); a != msg->end() && !a->is_null()) {
    if (!a->is_object()) {
      out.refusal = "invalid IPC message: `args` must be an object";
      return out;
    }
    req.args = std::move(*a);
  }
  out.request = std::move(req);
  return out;
}

}  // namespace bridge_input

std::string content_security_policy(uint16_t port) {
  // Inline styles: attributes set by the component libraries. data:/blob: images and data:
  // fonts: the share card is drawn through an SVG data URL with the fonts inlined.
  return fmt::format(
      "default-src 'self'; connect-src 'self' ws://127.0.0.1:{}; img-src 'self' data: blob:; "
      "font-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'",
      port);
}

struct Session;

// A connection still speaking HTTP (not upgraded), as the server tracks it for the cap.
struct HttpConnection {
  explicit HttpConnection(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  boost::beast::tcp_stream stream;
};

struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  App& app;
  ipc::Dispatcher& dispatcher;
  std::span<const embedded::File> page;
  bool install_sinks = true;
  std::function<void()> on_page_served;
  std::atomic<bool> page_served{false};
  std::string token;
  std::string csp;
  uint16_t port = 0;
  size_t http_cap = kMaxHttpConnections;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex m;
  bool stopped = false;
  std::set<std::shared_ptr<Session>> sessions;
  // Oldest first; touched only on the I/O thread.
  std::deque<std::shared_ptr<HttpConnection>> http_connections;

  // Makes room for one more HTTP connection by closing the oldest ones over the cap.
  void admit(const std::shared_ptr<HttpConnection>& c) {
    while (http_connections.size() >= http_cap) {
      beast::error_code ignored;
      http_connections.front()->stream.socket().close(ignored);
      http_connections.pop_front();
    }
    http_connections.push_back(c);
  }
  void forget(const std::shared_ptr<HttpConnection>& c) {
    auto it = std::find(http_connections.begin(), http_connections.end(), c);
    if (it != http_connections.end()) http_connections.erase(it);
  }

  Impl(App& a, ipc::Dispatcher& d) : app(a), dispatcher(d) {}

  bool host_ok(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || util::iequals_ascii(host, fmt::format("localhost:{}", port));
  }
  bool origin_ok(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) ||
           util::iequals_ascii(origin, fmt::format("http://localhost:{}", port));
  }

  void send_to(const std::weak_ptr<Session>& s, std::string text);
  void broadcast(std::string text);
  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard l(m);
    if (!stopped) sessions.insert(s);
  }
  void remove(const std::shared_ptr<Session>& s) {
    std::lock_guard l(m);
    sessions.erase(s);
  }
};

// One accepted page connection. Lives on the server's one I/O thread; other threads hand it
// messages through `Impl::send_to`.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  // What waits behind the message being written, and its size.
  std::deque<std::string> outbox;
  size_t waiting_bytes = 0;
  std::string writing_now;
  bool writing = false;
  bool closed = false;

  void enqueue(std::string text) {
    if (closed) return;
    if (writing && waiting_bytes + text.size() > kMaxWaitingBytes) {
      drop();
      return;
    }
    waiting_bytes += text.size();
    outbox.push_back(std::move(text));
    if (!writing) write_next();
  }
  // A page that stopped reading: what waits for it goes, and so does the connection (without a
  // closing handshake: it would only wait behind the rest). The page connects again once it reads.
  void drop() {
    log::warn(kLogTarget, "[bridge] closed a connection whose page stopped reading: over {} bytes waiting for it",
              kMaxWaitingBytes);
    beast::error_code ec;
    // A reset, so that neither side's buffers stay with what the page never read.
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
    end();
  }
  // Nothing more goes out: what waited is let go and a write under way ends.
  void end() {
    closed = true;
    std::deque<std::string>().swap(outbox);
    waiting_bytes = 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  void write_next() {
    writing = true;
    writing_now = std::move(outbox.front());
    outbox.pop_front();
    waiting_bytes -= writing_now.size();
    ws.text(true);
    ws.async_write(asio::buffer(writing_now), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      std::string().swap(self->writing_now);
      if (ec) {
        self->end();
        return;
      }
      if (!self->closed && !self->outbox.empty()) self->write_next();
    });
  }
};

void BridgeServer::Impl::send_to(const std::weak_ptr<Session>& s, std::string text) {
  std::lock_guard l(m);
  if (stopped) return;
  asio::post(io, [s, text = std::move(text)]() mutable {
    if (auto live = s.lock()) live->enqueue(std::move(text));
  });
}

void BridgeServer::Impl::broadcast(std::string text) {
  std::lock_guard l(m);
  if (stopped) return;
  for (const auto& s : sessions)
    asio::post(io, [w = std::weak_ptr<Session>(s), text]() mutable {
      if (auto live = w.lock()) live->enqueue(std::move(text));
    });
}

namespace {

using Impl = BridgeServer::Impl;
using bridge_input::accepts_gzip;
using bridge_input::map_path;
using bridge_input::path_of;
using bridge_input::query_value;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response serve_file(const Impl& impl, const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view path = path_of(std::string_view(req.target().data(), req.target().size()));
  auto name = map_path(path);
  if (!name) return plain(req, http::status::bad_request, "bad path\n");
  const embedded::File* file = embedded::find(impl.page, *name);
  if (!file) {
    // Routes of the page have no file extension: they get the page itself. A missing asset
    // stays a 404, so a script is never answered with HTML.
    if (std::filesystem::path(*name).filename().has_extension()) return plain(req, http::status::not_found, "not found\n");
    file = embedded::find(impl.page, "/index.html");
    if (!file) return plain(req, http::status::not_found, "This program was built without its page.\n");
  }
  // Stored compressed: as it is to a client that takes gzip, inflated for any other.
  const bool send_gzip = file->gzip && accepts_gzip(std::string_view(req[http::field::accept_encoding]));
  std::string body;
  if (file->gzip && !send_gzip) {
    auto inflated = embedded::contents(*file);
    if (!inflated) return plain(req, http::status::internal_server_error, inflated.error() + "\n");
    body = std::move(*inflated);
  } else {
    body = std::string(file->data);
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, content_type(file->name));
  if (send_gzip) res.set(http::field::content_encoding, "gzip");
  if (file->gzip) res.set(http::field::vary, "Accept-Encoding");
  res.set("Content-Security-Policy", impl.csp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

std::string answer_text(int64_t id, const ipc::Outcome& o) {
  if (o) return fmt::format("{{\"id\":{},\"ok\":{}}}", id, o->text());
  return fmt::format("{{\"id\":{},\"err\":{}}}", id, quote(o.error()));
}

void handle_message(Impl* impl, const std::shared_ptr<Session>& session, const std::string& text) {
  auto msg = bridge_input::read_message(text);
  if (!msg) return;
  int64_t id = msg->id;
  std::weak_ptr<Session> weak = session;
  // The reply may come from any thread, after the connection or the server is gone.
  auto reply = [server = impl->weak_from_this(), weak, id](const ipc::Outcome& o) {
    if (auto live = server.lock()) live->send_to(weak, answer_text(id, o));
  };
  // A framework facility runs only when the configuration's capability grants it to the page;
  // like a name nothing handles, that is told before anything about the arguments.
  if (msg->cmd) {
    if (auto refusal = page_facilities::refuse(impl->app.config(), *msg->cmd)) {
      reply(util::err(*refusal));
      return;
    }
  }
  if (!msg->request) {
    const bool known = msg->cmd && impl->dispatcher.contains(*msg->cmd);
    reply(util::err(msg->cmd && !known ? ipc::not_found_text(*msg->cmd) : msg->refusal));
    return;
  }
  std::string name = msg->request->cmd;
  if (!impl->dispatcher.dispatch(std::move(*msg->request), reply)) reply(util::err(ipc::not_found_text(name)));
}

Task<void> run_socket(Impl* impl, std::shared_ptr<Session> session) {
  impl->add(session);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await session->ws.async_read(buf, use_tuple);
    if (ec == websocket::error::message_too_big)
      log::warn(kLogTarget, "[bridge] closed a connection whose message is over {} bytes", kMaxMessageBytes);
    if (ec) break;
    if (session->ws.got_text()) {
      std::string text = beast::buffers_to_string(buf.data());
      handle_message(impl, session, text);
    } else {
      log::warn(kLogTarget, "[bridge] ignored a binary message");
    }
    buf.consume(buf.size());
  }
  session->end();
  impl->remove(session);
}

// An answer to a request that could not be read whole; the connection closes after it.
Task<void> refuse_unread(beast::tcp_stream& stream, http::status status) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.prepare_payload();
  stream.expires_after(kHttpIdle);
  co_await http::async_write(stream, res, use_tuple);
  // Closing with the rest of the request unread would reset the connection, and the client
  // could lose the answer with it: stop sending, and drain what is still coming for a moment.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> sink;
  for (size_t drained = 0; drained < (1u << 20);) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    drained += got;
  }
  stream.socket().close(ec);
}

Task<void> serve_http(Impl* impl, std::shared_ptr<HttpConnection> conn);

Task<void> serve_connection(Impl* impl, tcp::socket socket) {
  auto conn = std::make_shared<HttpConnection>(std::move(socket));
  impl->admit(conn);
  co_await serve_http(impl, conn);
  impl->forget(conn);
}

Task<void> serve_http(Impl* impl, std::shared_ptr<HttpConnection> conn) {
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeadBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    stream.expires_after(kHttpIdle);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (ec == http::error::header_limit) {
      log::warn(kLogTarget, "[bridge] refused a request whose head is over {} bytes", kMaxRequestHeadBytes);
      co_await refuse_unread(stream, http::status::request_header_fields_too_large);
      co_return;
    }
    if (ec == http::error::body_limit) {
      log::warn(kLogTarget, "[bridge] refused a request whose body is over {} bytes", kMaxRequestBodyBytes);
      co_await refuse_unread(stream, http::status::payload_too_large);
      co_return;
    }
    if (ec) co_return;
    Request req = parser.release();

    std::string_view host(req[http::field::host].data(), req[http::field::host].size());
    bool upgrade = websocket::is_upgrade(req);
    std::optional<Response> refusal;
    if (req.count(http::field::host) > 1) {
      // Which of two Hosts counts differs between parsers: neither does.
      log::warn(kLogTarget, "[bridge] refused a request with more than one Host");
      refusal = plain(req, http::status::bad_request, "bad request\n");
    } else if (!impl->host_ok(host)) {
      log::warn(kLogTarget, "[bridge] refused a request with a foreign Host");
      refusal = plain(req, http::status::forbidden, "forbidden\n");
    } else if (upgrade) {
      std::string_view target(req.target().data(), req.target().size());
      std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
      auto token = query_value(target, "token");
      if (path_of(target) != "/ipc") {
        refusal = plain(req, http::status::not_found, "not found\n");
      } else if (!impl->origin_ok(origin)) {
        log::warn(kLogTarget, "[bridge] refused an upgrade from a foreign or missing Origin");
        refusal = plain(req, http::status::forbidden, "forbidden\n");
      } else if (!token || !util::url::constant_time_equal(*token, impl->token)) {
        log::warn(kLogTarget, "[bridge] refused an upgrade without the right token");
        refusal = plain(req, http::status::forbidden, "forbidden\n");
      }
    }
    if (refusal) {
      refusal->keep_alive(false);
      co_await http::async_write(stream, *refusal, use_tuple);
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (upgrade) {
      impl->forget(conn);
      stream.expires_never();
      auto session = std::make_shared<Session>(stream.release_socket());
      session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      session->ws.read_message_max(kMaxMessageBytes);
      auto [aec] = co_await session->ws.async_accept(req, use_tuple);
      if (aec) co_return;
      co_await run_socket(impl, std::move(session));
      co_return;
    }
    Response res = serve_file(*impl, req);
    bool keep = res.keep_alive();
    const bool document = req.method() == http::verb::get && res.result() == http::status::ok &&
                          std::string_view(res[http::field::content_type]).starts_with("text/html");
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (!wec && document && impl->on_page_served && !impl->page_served.exchange(true)) impl->on_page_served();
    if (wec || !keep) {
      stream.socket().shutdown(tcp::socket::shutdown_both, wec);
      co_return;
    }
  }
}

Task<void> accept_loop(Impl* impl) {
  std::chrono::steady_clock::duration backoff = kAcceptBackoffFirst;
  asio::steady_timer pause(impl->io);
  for (;;) {
    auto [ec, socket] = co_await close_on_exec::accept(impl->acceptor);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      // Out of descriptors, say: retrying at once would spin on the same error.
      if (backoff == kAcceptBackoffFirst) log::warn(kLogTarget, "[bridge] accept failed: {}; retrying", ec.message());
      pause.expires_after(backoff);
      co_await pause.async_wait(use_tuple);
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    asio::co_spawn(impl->io, serve_connection(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

util::Result<std::unique_ptr<BridgeServer>> BridgeServer::start(App& app, ipc::Dispatcher& dispatcher,
                                                                 BridgeOptions opts) {
  if (sodium_init() < 0) return util::err("cannot start the random source");
  auto impl = std::make_shared<Impl>(app, dispatcher);
  impl->page = opts.page ? *opts.page : embedded::page();
  impl->install_sinks = opts.install_sinks;
  impl->on_page_served = std::move(opts.on_page_served);
  impl->token = make_token();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  ec = close_on_exec::open(impl->acceptor, ep.protocol());
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::err(fmt::format("cannot listen on 127.0.0.1: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->csp = content_security_policy(impl->port);
  impl->http_cap = http_connection_cap();

  if (!embedded::find(impl->page, "/index.html")) log::warn(kLogTarget, "[bridge] this program was built without its page");

  asio::co_spawn(impl->io, accept_loop(impl.get()), asio::detached);
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });

  if (impl->install_sinks) {
    std::weak_ptr<Impl> weak = impl;
    app.events().set_page_sink([weak](const std::string& event, const std::string& payload) {
      if (auto i = weak.lock()) i->broadcast(event_text(event, payload));
    });
    log::set_page_sink([weak](const log::Record& r) {
      auto i = weak.lock();
      if (!i) return;
      util::json payload{{"level", static_cast<int>(r.level)}, {"message", r.message}};
      i->broadcast(event_text("log://log", util::to_text(payload)));
    });
  }
  log::info(kLogTarget, "[bridge] listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::~BridgeServer() { stop(); }

void BridgeServer::stop() {
  {
    std::lock_guard l(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  if (impl_->install_sinks) {
    impl_->app.events().set_page_sink({});
    log::set_page_sink({});
  }
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::set<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard l(impl_->m);
    sessions.swap(impl_->sessions);
  }
  beast::error_code ec;
  for (const auto& s : sessions) beast::get_lowest_layer(s->ws).socket().close(ec);
  impl_->acceptor.close(ec);
}

uint16_t BridgeServer::port() const { return impl_->port; }
const std::string& BridgeServer::token() const { return impl_->token; }
std::string BridgeServer::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string BridgeServer::page_url() const { return fmt::format("{}/#token={}", origin(), impl_->token); }

size_t BridgeServer::connection_count() const {
  std::lock_guard l(impl_->m);
  return impl_->sessions.size();
}

util::Status BridgeServer::answers(std::chrono::milliseconds patience) const {
  asio::io_context io;
  beast::tcp_stream stream(io);
  if (auto ec = close_on_exec::open(stream.socket(), tcp::v4()); ec)
    return util::err(fmt::format("no socket: {}", ec.message()));
  http::request<http::empty_body> req{http::verb::head, "/", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", impl_->port));
  req.keep_alive(false);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to a HEAD has no body
  beast::flat_buffer buf;
  std::string failed;
  // One bound for the whole exchange.
  stream.expires_after(patience);
  stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->port), [&](beast::error_code ec) {
    if (ec) {
      failed = "connect: " + ec.message();
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) {
        failed = "write: " + ec.message();
        return;
      }
      http::async_read(stream, buf, parser, [&](beast::error_code ec, size_t) {
        if (ec) failed = "read: " + ec.message();
      });
    });
  });
  io.run();
  if (!failed.empty()) return util::err(failed);
  if (const int status = parser.get().result_int(); status != 200)
    return util::err(fmt::format("it answered with status {}", status));
  return {};
}

}  // namespace pelnira::framework
