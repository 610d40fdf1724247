/*
 * Keeps the signed-in session: the access token and its expiry in memory, and the refresh token in
 * a credential store. access_token returns the cached token while it has margin left; otherwise it
 * refreshes through the service under refresh_m_, so only one refresh runs at a time.
 * credential_m_ guards the stored credential, the unsaved token and generation_. Every sign-in or
 * sign-out bumps generation_, so a refresh answer that arrives afterwards is discarded. token_m_
 * guards only the in-memory tokens and is taken after credential_m_; the free functions turn
 * outcomes into the JSON states commands return.
 */
#include "services/auth_session.hpp"

#include <limits>

#include "framework/log.hpp"
#include "services/api_client.hpp"
#include "util/time_text.hpp"

namespace pelnira::services::auth_session {

namespace log = framework::log;
using util::json;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Expiry arithmetic saturates: a service answer can hold any 64-bit lifetime.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // On overflow the result takes the sign of `b`; e.g. now plus a huge positive lifetime gives
  // kMax.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // a − b can overflow upward only when b is negative, so that case saturates to kMax and the
  // other to kMin.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}
int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  // Operands of differing sign overflow to kMin, otherwise to kMax; e.g. an expiresIn of 10^16
  // seconds times 1000 saturates to kMax.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

json user_or_null(const std::optional<SessionUser>& u) { return u ? u->to_json() : json(nullptr); }

}  // namespace

// ---- records ----

util::Result<SessionUser> SessionUser::from_json(const json& v) {
  util::RecordReader r(v, "SessionUser");
  SessionUser u;
  u.id = r.str("id");
  u.email = r.opt_str("email");
  if (auto st = r.finish(); !st.ok()) return st.take_error();
  return u;
}

json SessionUser::to_json() const {
  // email is written as null when absent.
  return json{{"email", email ? json(*email) : json(nullptr)}, {"id", id}};
}

util::Result<DeviceSession> DeviceSession::from_json(const json& v) {
  util::RecordReader r(v, "DeviceSession");
  DeviceSession s;
  s.access_token = r.str("accessToken");
  s.refresh_token = r.str("refreshToken");
  s.expires_in = r.i64("expiresIn");
  // The user member is read only when the reader yields an object for it; a bad user fails the
  // whole DeviceSession with that user's error.
  if (const json* u = r.object("user")) {
    auto user = SessionUser::from_json(*u);
    if (user.ok()) s.user = std::move(*user);
    else r.fail(user.error());
  }
  if (auto st = r.finish(); !st.ok()) return st.take_error();
  return s;
}

util::ordered_json RefreshRequest::to_json() const {
  util::ordered_json o;
  o["refreshToken"] = refresh_token;
  return o;
}

// ---- errors ----

AuthError AuthError::from_api_error(const util::Error& error) {
  // The refusal is read from the whole text, whatever the answer's status or shape: a service
  // that words it in a message or a nested member still refuses the credential.
  if (error.text.find("invalid_grant") != std::string::npos) return invalid_grant();
  // The refusal test runs first, so a network-kind error whose text holds invalid_grant still
  // counts as InvalidGrant.
  if (error.kind == util::ErrorKind::Network) return network(error.text);
  return server(error.text);
}

// NetworkError and ServerError carry the original error text after the kind name; the other two
// kinds are the bare name.
std::string AuthError::display() const {
  switch (kind_) {
    case Kind::InvalidGrant: return "InvalidGrant";
    case Kind::NetworkError: return "NetworkError: " + carried_;
    case Kind::ServerError: return "ServerError: " + carried_;
    case Kind::NoCredential: return "NoCredential";
  }
  return {};
}

// ---- the stored credential ----

VaultCredentialStore::VaultCredentialStore(std::shared_ptr<platform::CredentialVault> vault)
    : vault_(std::move(vault)) {}

std::optional<std::string> VaultCredentialStore::load() {
  // A store that cannot be read counts as nothing stored.
  auto r = vault_->read(kCredentialService, kCredentialAccount);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

util::Status VaultCredentialStore::save(std::string_view token) {
  auto r = vault_->write(kCredentialService, kCredentialAccount, token);
  // Failures come back as text prefixed "KeyringError: ", which callers log.
  if (!r.ok()) return util::err("KeyringError: " + r.error());
  return {};
}

util::Status VaultCredentialStore::remove() {
  auto r = vault_->remove(kCredentialService, kCredentialAccount);
  if (!r.ok()) return util::err("KeyringError: " + r.error());
  return {};
}

// ---- the session ----

int64_t now_ms(const util::Clock& clock) { return static_cast<int64_t>(util::unix_millis(clock.now_system())); }

AuthSession::AuthSession()
    : AuthSession(std::make_shared<VaultCredentialStore>(), util::system_clock()) {}

AuthSession::AuthSession(std::shared_ptr<CredentialStore> store, std::shared_ptr<util::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::optional<SessionUser> AuthSession::user() const {
  std::lock_guard l(token_m_);
  return tokens_.user;
}

// The token is usable only while more than kRefreshMarginMs remains; with margin M, expires_at =
// now + M is already refused. sat_sub keeps a saturated expiry from overflowing the comparison.
std::optional<std::string> AuthSession::usable_token(int64_t now) const {
  std::lock_guard l(token_m_);
  if (tokens_.access_token && sat_sub(tokens_.expires_at, now) > kRefreshMarginMs) return tokens_.access_token;
  return std::nullopt;
}

// The caller holds credential_m_. The generation bump comes first, so any refresh started earlier
// discards its answer. The refresh token is saved before tokens_ change, and token_m_ is taken
// last.
void AuthSession::apply_locked(const DeviceSession& session, int64_t now) {
  ++generation_;
  if (auto st = store_->save(session.refresh_token); !st.ok()) {
    log::error(kLogTarget, "[auth] could not persist refresh token: {}", st.error());
    // The service has let go of the one stored: this is the only one it accepts now.
    unsaved_ = session.refresh_token;
  } else {
    unsaved_.reset();
  }
  std::lock_guard l(token_m_);
  tokens_.access_token = session.access_token;
  // expiresIn is in seconds; e.g. 3600 at now = 1000 gives expires_at = 3601000.
  tokens_.expires_at = sat_add(now, sat_mul(session.expires_in, 1000));
  tokens_.user = session.user;
}

// Bumping the generation keeps an in-flight refresh from restoring the session. The in-memory
// tokens are reset even when the vault removal fails.
void AuthSession::clear_locked() {
  ++generation_;
  unsaved_.reset();
  if (auto st = store_->remove(); !st.ok()) {
    log::warn(kLogTarget, "[auth] could not clear stored credential: {}", st.error());
  }
  std::lock_guard l(token_m_);
  tokens_ = SessionTokens{};
}

bool AuthSession::save_unsaved_locked() {
  // Returns true when nothing is pending or the pending token has now been stored. On failure the
  // token stays pending for the next try.
  if (!unsaved_) return true;
  if (auto st = store_->save(*unsaved_); !st.ok()) return false;  // said once, when it was refused
  unsaved_.reset();
  log::info(kLogTarget, "[auth] saved the refresh token that could not be saved before");
  return true;
}

bool AuthSession::save_unsaved() {
  std::lock_guard l(credential_m_);
  return save_unsaved_locked();
}

bool AuthSession::has_credential() {
  {
    std::lock_guard l(credential_m_);
    if (unsaved_) return true;
  }
  // The vault is read outside credential_m_, and a vault read failure counts as no credential.
  return store_->load().has_value();
}

void AuthSession::apply_session(const DeviceSession& session, int64_t now) {
  std::lock_guard l(credential_m_);
  apply_locked(session, now);
}

void AuthSession::clear() {
  std::lock_guard l(credential_m_);
  clear_locked();
}

framework::Task<TokenResult> AuthSession::access_token(framework::Runtime& rt) {
  // One `now` for the whole call, however long it waits.
  const int64_t now = now_ms(*clock_);
  // Each call first retries a pending save; its result does not change what follows.
  save_unsaved();
  if (auto t = usable_token(now)) co_return *t;

  // refresh_m_ is awaited, so only one refresh runs at a time, and waiting tasks do not block a
  // thread.
  auto refreshing = co_await refresh_m_.lock();
  // Another task may have refreshed while this one waited.
  if (auto t = usable_token(now)) co_return *t;

  uint64_t started;
  std::optional<std::string> stored;
  {
    std::lock_guard l(credential_m_);
    // `started` records the generation this refresh belongs to and is checked again after the
    // answer. A pending unsaved token is used in place of the vault's older one.
    started = generation_;
    stored = unsaved_;
  }
  if (!stored) stored = store_->load();
  if (!stored) co_return AuthError::no_credential();

  // Built outside the co_await: g++ 12 destroys a braced temporary inside one twice.
  util::ordered_json body = RefreshRequest{std::move(*stored)}.to_json();
  auto answer = co_await api_client::post_unauth<DeviceSession>(rt, "/auth/device/refresh", std::move(body),
                                                                &DeviceSession::from_json);

  // credential_m_ is held from here to the co_return, so the generation check and the applying or
  // clearing happen together.
  std::lock_guard l(credential_m_);
  if (generation_ != started) {
    // Signed out or signed in anew meanwhile: that decision stands, and this answer, success or
    // failure, is about a credential that is gone. The caller gets the session as it is now.
    if (auto t = usable_token(now)) co_return *t;
    co_return AuthError::no_credential();
  }
  if (answer.ok()) {
    std::string token = answer->access_token;
    apply_locked(*answer, now);
    co_return token;
  }

  AuthError e = AuthError::from_api_error(answer.failure());
  // Only a refused credential signs out; network and server failures keep the stored credential
  // for a later try.
  if (e.kind() == AuthError::Kind::InvalidGrant) {
    log::warn(kLogTarget, "[auth] credential rejected, signing out: {}", log::outside(e.display()));
    clear_locked();
  } else {
    log::warn(kLogTarget, "[auth] refresh failed, keeping credential: {}", log::outside(e.display()));
  }
  co_return e;
}

// ---- what commands use ----

framework::Task<util::Result<std::string>> bearer_token(framework::App& app) {
  auto& session = app.get_state<AuthSession>();
  TokenResult r = co_await session.access_token(app.runtime());
  // A failure reaches the command as the error's display text.
  if (!r.ok()) co_return util::err(r.error().display());
  co_return r.token();
}

framework::Task<json> auth_state(framework::App& app) {
  auto& session = app.get_state<AuthSession>();
  TokenResult r = co_await session.access_token(app.runtime());
  if (r.ok()) co_return json{{"status", "signed_in"}, {"user", user_or_null(session.user())}};
  // InvalidGrant has already cleared the session in access_token, so only signed_out is reported.
  if (r.error().kind() == AuthError::Kind::InvalidGrant) {
    log::info(kLogTarget, "[auth] credential rejected, signed out");
    co_return json{{"status", "signed_out"}};
  }
  // Any other failure, NoCredential included, is judged by what is still stored. With a credential
  // the reply is signed_in with offline true; without one it is signed_out with offline false;
  // both carry the user held in memory.
  const bool stored = session.has_credential();
  log::warn(kLogTarget, "[auth] refresh failed ({}); treating as {}", log::outside(r.error().display()),
            stored ? "offline" : "signed out");
  co_return json{{"status", stored ? "signed_in" : "signed_out"},
                 {"offline", stored},
                 {"user", user_or_null(session.user())}};
}

json signed_in_state(const SessionUser& user) { return json{{"status", "signed_in"}, {"user", user.to_json()}}; }

json sign_in_failed_state(const AuthError& error) {
  return json{{"error", error.display()}, {"status", "signed_out"}};
}

json signed_out_state() { return json{{"status", "signed_out"}}; }

}  // namespace pelnira::services::auth_session
