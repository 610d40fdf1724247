#pragma once
// The stand-in service's default behaviour: accounts, sessions, enrollment and the catalogues,
// answered from the scenario. No networking here.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "dev-service/dev_service.hpp"

namespace pelnira::dev_service {

class Model {
 public:
  explicit Model(Scenario scenario);

  Reply handle(const Request& req);

  std::string issue_refresh_token();
  std::string issue_code();
  std::string issue_access_token();
  void set_access_token_lifetime(int64_t seconds);

 private:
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
};

}  // namespace pelnira::dev_service
