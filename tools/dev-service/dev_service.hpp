#pragma once
// A stand-in for the outside service: its HTTP API and the two pages of its website that the
// program opens. Plain HTTP on loopback; tests start it in-process, and the program
// `pelnira-dev-service` runs it for the page tests and for a first run.
//
//   dev_service::DevService svc;             // the demo scenario
//   ASSERT_TRUE(svc.start().ok());           // 127.0.0.1, a port the system picks
//   setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
//   svc.script_once("POST", "/auth/device/refresh", Reply::json(400, {{"error", "invalid_grant"}}));
//   ... exercise the code ...
//   EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 1u);
//
// API routes answer both at "/x" and at "/api/x", so the base may be given with or without the
// "/api" suffix; a route name below is always the form without it. Full test API:
// notes/DEV_SERVICE.md.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev-service/update_signing.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::dev_service {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer, as a test scripts it or a default route builds it.
struct Reply {
  enum class Mode {
    Normal,    // head and whole body
    Hang,      // read the request, never answer (until the client gives up or the service stops)
    HangBody,  // send the head announcing the whole body, then nothing more
    CutBody,   // send the head announcing the whole body, half of it, then close
    Drop,      // close the connection without an answer
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;                    // further answer headers
  std::chrono::milliseconds delay{0};  // waited before anything is sent
  std::chrono::milliseconds pace{0};   // Normal mode: the body goes in 20 pieces, this long apart
  Mode mode = Mode::Normal;

  static Reply json(int status, const util::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply empty(int status);  // no body at all (Content-Length: 0)
  static Reply redirect(int status, std::string location);
  static Reply hang();
  static Reply hang_body(int status, std::string body);
  static Reply cut_body(int status, std::string body);
  static Reply drop();
  Reply with_delay(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // as sent, without the query
  std::string route;   // path without a leading "/api"
  std::string query;   // raw, without "?"
  Headers headers;     // in arrival order, names as sent
  std::string body;    // exact bytes

  // Header value by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  // The token of "Authorization: Bearer ...", empty when none.
  std::string bearer() const;
  // A percent-decoded query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  util::json json() const;
};

using Handler = std::function<Reply(const Request&)>;
// Told the public key a device enrolls and the one it replaces (empty when none).
using EnrollHook = std::function<void(const std::string& key, const std::string& previous)>;

// A relay server whose wireguard-go runs on this machine: its interface and the device's
// address in its tunnel.
struct RelayOnHost {
  std::string interface;
  std::string client_address;
  bool operator==(const RelayOnHost&) const = default;
};

// What the stand-in service knows: the account, the relay servers, the app catalogue. A member
// "pings" maps a probe target (or "*", any target) to the `results` list that "/pings" answers
// for it, exactly as written; a target without one is pinged for real from this host, once per
// relay server. A server may carry members that are never listed: `relayInterface` (its relay's
// wireguard-go interface here, on which the enrolled key is admitted) and `pingFrom` (see
// measure_pings).
struct Scenario {
  util::json data;
  // The built-in demo: one user, three relay servers, the app catalogue.
  static Scenario demo();
  // A JSON file whose top-level members replace the demo's members of the same name.
  static util::Result<Scenario> from_file(const std::filesystem::path& file);
  // Lists a relay on this machine first, as "local-1", with the device's peer on it at
  // kLocalRelayClientAddress, its interface `interface`.
  void add_local_relay(const std::string& endpoint, const std::string& public_key, const std::string& interface = "");
  // The servers with a `relayInterface`, in the list's order.
  std::vector<RelayOnHost> relays_on_host() const;
};

// The device's address inside the tunnel to the local relay (the relay itself is 10.99.0.2).
inline constexpr const char* kLocalRelayClientAddress = "10.99.0.1";

class DevService {
 public:
  explicit DevService(Scenario scenario = Scenario::demo());
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  util::Status start(const std::string& host = "127.0.0.1", uint16_t port = 0);
  void stop();
  uint16_t port() const;
  // "http://127.0.0.1:PORT": the API base (PELNIRA_API_URL) and the website's address.
  std::string base_url() const;

  // Scripted answers override the scenario's default for one method and route.
  void script(const std::string& method, const std::string& route, Reply reply);    // until cleared
  void script(const std::string& method, const std::string& route, Handler handler);
  void script_once(const std::string& method, const std::string& route, Reply reply);  // queued, used first
  void clear_scripts();

  // The record of every request, in arrival order.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method, std::string_view route) const;
  size_t count(std::string_view method, std::string_view route) const;
  void clear_requests();
  // Waits (really) until `n` requests of the route have arrived; false on time-out.
  bool wait_for(std::string_view method, std::string_view route, size_t n,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  // Offers an update on the updater's endpoint: `package` (a gzip-compressed tar of the program
  // folder) signed with the stand-in's key and served at "/download/update.tar.gz", paced so
  // its progress can be watched. `tamper`: one byte of what is served differs from what was
  // signed.
  void offer_update(const std::string& version, std::string package, bool tamper = false,
                    std::chrono::milliseconds pace = std::chrono::milliseconds(0));

  // Keeps the sign-ins (refresh and access tokens) and the enrolled device key in `dir`/state.json,
  // mode 0600, and reads them back from there: a restarted stand-in still knows its devices.
  // Fails when the file there cannot be read; it is then replaced at the next change.
  util::Status keep_state_in(const std::filesystem::path& dir);
  // Called with each key the device enrolls, so a relay can admit it; at once for a key enrolled
  // before (kept state).
  void on_enroll(EnrollHook hook);

  // Session state, for tests that start from "signed in earlier".
  std::string issue_refresh_token();  // accepted once by "/auth/device/refresh"
  std::string issue_code();           // accepted once by "/auth/device/token"
  std::string issue_access_token();   // accepted by the authenticated routes
  void set_access_token_lifetime(int64_t seconds);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelnira::dev_service
