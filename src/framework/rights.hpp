#pragma once
// The network's rights as the framework asks for them. A start made by root for a user keeps none
// itself: a helper forked at the start holds them (on Linux, platform/sim/net/rights/helper.hpp).
// The framework starts it, takes it over after a restart and keeps its socket open across the
// exec through this interface; the platform implements it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace pelnira::framework::elevation {
struct Account;
}

namespace pelnira::framework::rights {

// The variable that names the program's end of the helper's socket to the program a restart starts.
inline constexpr const char* kSocketVariable = "PELNIRA_RIGHTS_FD";

struct HelperInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  uint64_t rights = 0;
};

class NetworkRights {
 public:
  virtual ~NetworkRights() = default;
  // Forks the helper for `user` (this process is root and has one thread): the program's end of
  // their socket pair (close-on-exec).
  virtual util::Result<int> start_helper(const elevation::Account& user) = 0;
  // The helper at the program's end of their socket: asked from now on, once it has answered that
  // it speaks this program's protocol. Its pid, user and rights, or why it is not used.
  virtual util::Result<HelperInfo> use_helper(int sock) = 0;
  // In a program a restart started: the helper its start named in the environment (which the
  // variable leaves), when the socket is really the one this very process made as root. None
  // when nothing was named.
  virtual std::optional<util::Result<HelperInfo>> take_over_named_helper() = 0;
  // Right before an exec: "VARIABLE=fd" for the next image's environment, the socket kept open
  // across the exec; none without a helper.
  virtual std::optional<std::string> name_for_exec() = 0;
  // After an exec that failed: the socket is close-on-exec again.
  virtual void close_on_exec_again() = 0;
};

// The implementation the start was given (elevation::take_user_at_start); none before.
NetworkRights* network_rights();
void set_network_rights(NetworkRights* rights);

}  // namespace pelnira::framework::rights
