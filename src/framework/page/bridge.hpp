#pragma once
// The page's only road to the native side: one HTTP server on 127.0.0.1 at a port the system
// picks, serving the page from memory (compressed files as they are stored, to clients that
// accept gzip) and the WebSocket "/ipc" that carries commands, answers and events as JSON text
// frames:
//   page -> native  {"id": n, "cmd": "name", "args": {...}}
//   native -> page  {"id": n, "ok": value} | {"id": n, "err": "text"}
//   events          {"event": "name", "payload": value}
//
// Any web page the user opens can reach loopback, so the upgrade needs the per-launch token
// (which rides in the page URL's fragment and is never sent to a server or logged), a Host of
// this server and an Origin of this server; everything else is refused with 403.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/page/embedded.hpp"
#include "framework/page/ipc.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

struct BridgeOptions {
  // The page's files (index.html and its assets), sorted by path; none: the page built into
  // the program.
  std::optional<std::span<const embedded::File>> page = std::nullopt;
  // Route the event bus and the log's page output to the connected pages. One server per
  // process does this; tests that run several servers turn it off for all but one.
  bool install_sinks = true;
  // Called once, on the server's thread, when the page itself (its document) has first been sent
  // to a client: a window or a browser shows this run's page.
  std::function<void()> on_page_served = nullptr;
};

// The content security policy sent with every page response.
std::string content_security_policy(uint16_t port);


// What the server reads from the page, as pure functions (the fuzz targets call them).
namespace bridge_input {

// The request path below the query and fragment.
std::string_view path_of(std::string_view target);
// The percent-decoded value of the query parameter `name` ("+" is a space); nothing when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name);
// The page file that a request path names, as "/a/b": no "..", no NUL or backslash in a
// segment, nothing for a path that is empty, relative or badly escaped.
std::optional<std::string> map_path(std::string_view raw_path);
// Whether an Accept-Encoding value takes gzip (by name or "*", with a weight above zero).
bool accepts_gzip(std::string_view accept_encoding);

// One text message of the page. No id: it gets no answer. An id with a bad request: `refusal`
// is the error answered to it, unless the name in `cmd` is itself refused first (a command that
// does not exist, a facility the page may not call).
struct Message {
  int64_t id = 0;
  std::optional<ipc::Request> request;
  std::optional<std::string> cmd;
  std::string refusal;
};
// A message the strict reader refuses whole (a member given twice, a lone surrogate escape such
// as JSON.stringify writes) is still answered when its id can be read: the refusal names the
// argument at fault, or the message itself when the fault is outside the arguments.
std::optional<Message> read_message(const std::string& text);

}  // namespace bridge_input

class BridgeServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves until stopped. Every request the page makes
  // goes to `dispatcher` (application commands and the framework facilities under "plugin:").
  static util::Result<std::unique_ptr<BridgeServer>> start(App& app, ipc::Dispatcher& dispatcher,
                                                           BridgeOptions opts = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  uint16_t port() const;
  // The per-launch token: 32 random bytes, URL-safe base64 without padding. Never log it.
  const std::string& token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN": what the window loads (and the page-url file holds).
  std::string page_url() const;
  // "http://127.0.0.1:PORT".
  std::string origin() const;

  size_t connection_count() const;

  // Whether this server answers a request of this process's own (a HEAD of the page, which is no
  // page served) within `patience`: why not, else nothing.
  util::Status answers(std::chrono::milliseconds patience) const;

  // Closes the listener and every connection; answers still running are dropped. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelnira::framework
