#pragma once
// The stand-in service's default behaviour: accounts, sessions, enrollment and the catalogues,
// answered from the scenario. No networking here.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dev-service/dev_service.hpp"

namespace pelnira::dev_service {

// A "/pings" request that the scenario does not answer: measured for real from this host.
struct PingPlan {
  std::string target;
  uint32_t count = 4;         // echoes per relay server
  uint32_t timeout_ms = 1000;  // a reply later than this counts as lost
  std::vector<util::json> servers;
};

// Bounds on what a request may ask of the measurement.
inline constexpr uint32_t kMaxPingCount = 20;
inline constexpr uint32_t kMaxPingTimeoutMs = 3000;

class Model {
 public:
  explicit Model(Scenario scenario);

  Reply handle(const Request& req);
  // The measurement an authorized, well-formed "/pings" request wants when the scenario has no
  // entry for its target; nothing for every other request.
  std::optional<PingPlan> ping_plan(const Request& req);

  std::string issue_refresh_token();
  std::string issue_code();
  std::string issue_access_token();
  void set_access_token_lifetime(int64_t seconds);

  // Reads the sign-ins and the enrolled key kept in `file`, and keeps them there from now on.
  util::Status keep_state_in(std::filesystem::path file);
  // Told the key the device enrolls and the one it replaces (empty when none); at once when a
  // key is enrolled already.
  void on_enroll(EnrollHook hook);

 private:
  util::json state_locked() const;
  void save_locked();
  util::json new_session_locked();  // a DeviceSession answer; registers its tokens
  bool authorized_locked(const Request& req);
  std::string next_token_locked(std::string_view prefix);

  Reply token(const Request& req);
  Reply refresh(const Request& req);
  Reply revoke(const Request& req);
  Reply me();
  Reply servers();
  Reply peers();
  Reply enroll(const Request& req);
  // The request's target, count and time-out (bounded); no servers yet.
  static std::optional<PingPlan> pings_body(const Request& req);
  Reply pings(const Request& req);
  // The scenario's "pings" entry for the target, or for any target ("*"); null when none.
  const util::json* scenario_pings_locked(const std::string& target) const;
  Reply desktop_sign_in(const Request& req);

  std::mutex m_;
  util::json data_;
  uint64_t counter_ = 0;
  int64_t lifetime_s_;
  std::set<std::string> codes_;
  std::set<std::string> refresh_tokens_;
  std::map<std::string, int64_t> access_tokens_;  // token -> expiry, ms since the epoch
  std::string enrolled_key_;  // the device's key: the one account has one device here
  std::filesystem::path state_file_;  // empty: nothing outlives the process
  EnrollHook enroll_hook_;
};

}  // namespace pelnira::dev_service
