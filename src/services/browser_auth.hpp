#pragma once
// Browser sign-in: a short-lived HTTP listener on 127.0.0.1 that the website sends the
// browser back to with a one-time code, and the exchange of that code for a device session.
//
// Each attempt gets a fresh state value and its own listener; a new attempt aborts the
// previous listener. A listener serves its connections side by side, each within 5 s (so an idle
// local client holds up nobody else); when it holds as many as it serves at once, those that have
// not sent their request line within a second give way to the ones waiting. It exchanges the
// first valid code it sees, and closes 300 s after it started or 10 s after that first code, once
// the connections in hand are dealt with. The code exchange is a task of its own: a later attempt
// never stops it.
//
// The state value is a secret shared with the browser only: it is never written to a log.
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services::browser_auth {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::services::browser_auth";

inline constexpr std::chrono::seconds kListenWindow{300};      // from the listener's start
inline constexpr std::chrono::seconds kGraceWindow{10};        // after the first accepted code
inline constexpr std::chrono::seconds kConnectionLimit{10};    // to serve one connection
inline constexpr std::size_t kMaxConnections = 16;              // served at the same time
inline constexpr std::chrono::seconds kRequestLineWait{1};      // then a full listener closes it
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kHeadCap = 8192;

extern const std::string_view kSuccessPage;
extern const std::string_view kErrorPage;

// The answer of start_browser_sign_in: {"port", "state"} in this order.
struct BrowserSignInStart {
  uint16_t port = 0;
  std::string state;
  util::ordered_json to_json() const;
};

class Listener;  // a running listener task's control block

// The registered state of browser sign-in: the most recently started listener. The listener
// belongs to its task (it must not outlive the runtime), so only a weak handle is kept here.
class BrowserAuthState {
 public:
  explicit BrowserAuthState(std::shared_ptr<util::Clock> clock = util::system_clock());

  // Puts `next` in and aborts the listener it replaces.
  void replace(const std::shared_ptr<Listener>& next);
  // Aborts the running listener, so its port stops answering; false when none was running.
  bool cancel();
  const std::shared_ptr<util::Clock>& clock() const { return clock_; }

 private:
  std::mutex m_;
  std::weak_ptr<Listener> running_;
  std::shared_ptr<util::Clock> clock_;
};

// Binds 127.0.0.1 at a port the system picks, makes the state value, starts the listener task
// and records it in the registered BrowserAuthState, aborting the previous one.
util::Result<BrowserSignInStart> start_listener(framework::App& app);

// The listener task's body; `expected_state` is its own copy of the state value.
framework::Task<void> run_listener(framework::App* app, std::shared_ptr<Listener> listener,
                                   std::string expected_state);

// Serves one request: the accepted code, nothing (answered with an error page, or no request
// line arrived), or an error text. `on_request_line` is told when the request line is in.
framework::Task<util::Result<std::optional<std::string>>> handle_connection(
    boost::asio::ip::tcp::socket* conn, std::string expected_state, std::function<void()> on_request_line = {});
// util::url::query_value, its bytes read as UTF-8 with invalid sequences replaced (the code goes
// on to the service as JSON text).
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// Writes the whole answer and shuts the sending side. `status` ("200 OK", "404 Not Found", ...)
// and `body` are constants that outlive the call.
framework::Task<util::Status> write_response(boost::asio::ip::tcp::socket* conn, std::string_view status,
                                             std::string_view body);

// The token request body: code, fingerprint, label (left out when absent), appVersion, os.
util::ordered_json device_token_request(const std::string& code, const std::optional<util::json>& fingerprint,
                                        const std::optional<std::string>& label);
// "COMPUTERNAME" when set and valid UTF-8.
std::optional<std::string> device_label();

// Turns the code into a device session, stores it, and tells the page through "auth://state".
framework::Task<void> exchange_code(framework::App* app, std::string code);

}  // namespace pelnira::services::browser_auth
