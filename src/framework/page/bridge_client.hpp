#pragma once
// A client of the bridge, for the command-line tool and for tests: plain HTTP requests and one
// WebSocket connection that sends commands and collects answers and events.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request to 127.0.0.1:port. `host` empty: "127.0.0.1:PORT"; `headers` are added as given.
util::Result<HttpReply> http_request(uint16_t port, const std::string& method, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::string host = {});

struct BridgeAddress {
  uint16_t port = 0;
  std::string token;
};
// Reads "http://127.0.0.1:PORT/#token=TOKEN".
util::Result<BridgeAddress> parse_page_url(const std::string& url);

struct ConnectOptions {
  std::string target;                 // empty: "/ipc?token=TOKEN"
  std::optional<std::string> host;    // empty: "127.0.0.1:PORT"
  std::optional<std::string> origin;  // empty: "http://127.0.0.1:PORT"; "" sends none
};

class BridgeClient {
 public:
  // Opens the socket. A refused upgrade fails with "HTTP {status}".
  static util::Result<std::unique_ptr<BridgeClient>> connect(const BridgeAddress& address,
                                                             const ConnectOptions& opts = {});
  ~BridgeClient();

  // Sends one text frame as given.
  util::Status send_text(const std::string& text);
  // Sends {"id", "cmd", "args"} with the next id and returns that id.
  util::Result<int64_t> send_command(const std::string& cmd, const util::json& args = util::json::object());
  // The next message of any kind, parsed.
  util::Result<util::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The answer message for `id` ({"id","ok"} or {"id","err"}); events and other answers that
  // arrive first are kept for `take_events` / later `answer` calls.
  util::Result<util::json> answer(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a command and waits for its answer: the `ok` value, or the `err` text as the error.
  util::Result<util::json> call(const std::string& cmd, const util::json& args = util::json::object(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for an event of this name (events already received count).
  util::Result<util::json> wait_event(const std::string& name,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<util::json> take_events();

  struct Impl;

 private:
  explicit BridgeClient(std::unique_ptr<Impl> impl);
  util::Result<util::json> wait_for(const std::function<bool(const util::json&)>& match,
                                    std::chrono::milliseconds timeout, const std::string& what);
  std::unique_ptr<Impl> impl_;
  int64_t next_id_ = 1;
  std::deque<util::json> pending_;  // received but not yet taken
};

}  // namespace pelnira::framework
