#pragma once
// The signed-in session of this device.
//
// The long-lived refresh token lives only in the user's credential store (service "Pelnira",
// account "device-refresh"), so a sign-in survives restarts; the access token, its expiry and
// the user live only in memory. `AuthSession::access_token` hands out the cached access token
// while more than 60 s of its life remain and otherwise refreshes it, one refresh at a time.
// Every command that calls the service with the user's token takes it from `bearer_token`.
//
// A refresh token the credential store refused (a full disk, say) is kept in memory: refreshes
// use it, and it is saved again at every later call and at quit, until the store takes it, so a
// rotated credential is not lost while the service still accepts it.
//
// Locks: the refresh mutex (async, held across the refresh request) is taken before the
// credential mutex, which is taken before the token mutex. The token mutex is never held
// across a wait. Each sign-in, sign-out and refresh moves the session's generation on; a
// refresh applies its answer, success or failure, only when the generation it started from is
// still current, so a sign-out or a new sign-in that came in meanwhile is never undone by it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/async_mutex.hpp"
#include "framework/runtime.hpp"
#include "platform/credentials.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services::auth_session {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::services::auth_session";
inline constexpr std::string_view kCredentialService = "Pelnira";
inline constexpr std::string_view kCredentialAccount = "device-refresh";
// A cached access token is handed out only while more than this remains of its life.
inline constexpr int64_t kRefreshMarginMs = 60'000;

// The signed-in user as the service describes it.
struct SessionUser {
  std::string id;
  std::optional<std::string> email;

  static util::Result<SessionUser> from_json(const util::json& v);
  // {"email": text or null, "id": text}
  util::json to_json() const;
  bool operator==(const SessionUser&) const = default;
};

// The answer of the device-token endpoints.
struct DeviceSession {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds from now; zero and negative accepted
  SessionUser user;

  static util::Result<DeviceSession> from_json(const util::json& v);
};

// The body of the token refresh: {"refreshToken": ...}.
struct RefreshRequest {
  std::string refresh_token;
  util::ordered_json to_json() const;
};

class AuthError {
 public:
  enum class Kind { InvalidGrant, NetworkError, ServerError, NoCredential };

  static AuthError invalid_grant() { return AuthError(Kind::InvalidGrant, {}); }
  static AuthError no_credential() { return AuthError(Kind::NoCredential, {}); }
  static AuthError network(std::string api_text) { return AuthError(Kind::NetworkError, std::move(api_text)); }
  static AuthError server(std::string api_text) { return AuthError(Kind::ServerError, std::move(api_text)); }
  // Classifies an API client failure: "invalid_grant" anywhere in its text (case-sensitive)
  // refuses the credential; otherwise its kind tells a network failure from the rest.
  static AuthError from_api_error(const util::Error& error);

  Kind kind() const { return kind_; }
  const std::string& carried() const { return carried_; }
  // "InvalidGrant", "NetworkError: {}", "ServerError: {}", "NoCredential"
  std::string display() const;

 private:
  AuthError(Kind k, std::string carried) : kind_(k), carried_(std::move(carried)) {}
  Kind kind_;
  std::string carried_;
};

// An access token, or why there is none.
class TokenResult {
 public:
  TokenResult(std::string token) : token_(std::move(token)) {}  // NOLINT(implicit)
  TokenResult(AuthError e) : error_(std::move(e)) {}            // NOLINT(implicit)
  bool ok() const { return !error_.has_value(); }
  const std::string& token() const { return token_; }
  const AuthError& error() const { return *error_; }

 private:
  std::string token_;
  std::optional<AuthError> error_;
};

// Where the refresh token is kept.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored refresh token; none also when the store cannot be read.
  virtual std::optional<std::string> load() = 0;
  virtual util::Status save(std::string_view token) = 0;  // "KeyringError: {}"
  // Succeeds also when nothing is stored.
  virtual util::Status remove() = 0;                      // "KeyringError: {}"
};

// The user's credential store, entry "Pelnira" / "device-refresh".
class VaultCredentialStore final : public CredentialStore {
 public:
  explicit VaultCredentialStore(std::shared_ptr<platform::CredentialVault> vault = platform::credential_vault());
  std::optional<std::string> load() override;
  util::Status save(std::string_view token) override;
  util::Status remove() override;

 private:
  std::shared_ptr<platform::CredentialVault> vault_;
};

// Milliseconds since the epoch by the clock's system time; 0 before the epoch.
int64_t now_ms(const util::Clock& clock);

class AuthSession {
 public:
  // The user's credential store and the system clock.
  AuthSession();
  AuthSession(std::shared_ptr<CredentialStore> store, std::shared_ptr<util::Clock> clock);

  std::optional<SessionUser> user() const;
  // Adopts a session answer: stores its refresh token, then takes the token, expiry and user.
  void apply_session(const DeviceSession& session, int64_t now);
  // Forgets the session here and in the store.
  void clear();
  // The access token, refreshing it first when 60,000 ms or less of its life remain.
  framework::Task<TokenResult> access_token(framework::Runtime& rt);
  // Saves a refresh token the store refused before; true when none is left unsaved. Called
  // before each use of the session and at quit.
  bool save_unsaved();
  // A refresh token is held: stored, or kept here because it could not be stored.
  bool has_credential();

  CredentialStore& store() { return *store_; }
  const util::Clock& clock() const { return *clock_; }

 private:
  struct SessionTokens {
    std::optional<std::string> access_token;
    std::optional<SessionUser> user;
    int64_t expires_at = 0;  // ms since the epoch
  };

  std::optional<std::string> usable_token(int64_t now) const;
  void apply_locked(const DeviceSession& session, int64_t now);  // credential mutex held
  void clear_locked();                                             // credential mutex held
  bool save_unsaved_locked();                                      // credential mutex held

  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<util::Clock> clock_;
  mutable std::mutex credential_m_;  // orders store writes with the generation
  uint64_t generation_ = 0;          // under credential_m_
  std::optional<std::string> unsaved_;  // under credential_m_: the newest refresh token, not stored
  mutable std::mutex token_m_;
  SessionTokens tokens_;             // under token_m_
  framework::AsyncMutex refresh_m_;
};

// The registered session's access token, or the display text of its failure.
framework::Task<util::Result<std::string>> bearer_token(framework::App& app);

// The auth state object the page reads ("status", and "user", "offline" or "error").
framework::Task<util::json> auth_state(framework::App& app);
util::json signed_in_state(const SessionUser& user);      // the sign-in completed
util::json sign_in_failed_state(const AuthError& error);  // the sign-in failed
util::json signed_out_state();                            // signed out by the user

}  // namespace pelnira::services::auth_session
