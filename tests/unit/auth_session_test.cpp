// The auth session, its stored credential, the auth state and the auth commands, against the
// stand-in service over real HTTP, with an injected clock.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include <thread>

#include "commands/auth.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "platform/sim/credentials_sim.hpp"
#include "platform/sim/data_protection_sim.hpp"
#include "services/api_client.hpp"
#include "services/auth_session.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_credentials.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/run_task.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

namespace log = framework::log;
using dev_service::DevService;
using dev_service::Reply;
using services::auth_session::AuthError;
using services::auth_session::AuthSession;
using services::auth_session::DeviceSession;
using services::auth_session::SessionUser;
using services::auth_session::TokenResult;
using services::auth_session::VaultCredentialStore;
using util::json;

// apply_session measures expiry from the ms it is given, and the manual clock starts here, so a
// session of 120 s applied at kStart expires at kStart + 120,000.
constexpr int64_t kStart = 1'700'000'000'000;  // the manual clock's start, in ms

// ---- the stored credential ----

class CredentialTest : public ::testing::Test {
 protected:
  // The data-protection key dir and the credential dir are both placed under tmp and keyed by uid,
  // so each test starts with neither a key nor a credential.
  std::shared_ptr<platform::sim::SimCredentialVault> vault_for(uid_t uid) {
    auto dp = std::make_shared<platform::sim::SimDataProtection>(tmp.path() / "protect", uid);
    return std::make_shared<platform::sim::SimCredentialVault>(tmp.path() / "cred", uid, dp);
  }
  test::TempDir tmp;
};

TEST_F(CredentialTest, RoundTripSealedAndPrivate) {
  auto vault = vault_for(::getuid());
  VaultCredentialStore store(vault);
  EXPECT_FALSE(store.load().has_value());
  // Removing when nothing is stored counts as success, so sign-out need not check first.
  EXPECT_TRUE(store.remove().ok());  // nothing stored: still a success

  ASSERT_TRUE(store.save("rt-very-secret-1").ok());
  ASSERT_TRUE(store.save("rt-very-secret-2").ok());  // replaces
  EXPECT_EQ(store.load(), "rt-very-secret-2");

  auto text = framework::read_file(vault->file(), framework::kTextFileBytes);
  ASSERT_TRUE(text.ok());
  // The secret must be sealed on disk, yet the entry's name, built from its account and service,
  // stays readable in the file.
  EXPECT_EQ(text->find("rt-very-secret"), std::string::npos);  // never in the clear
  EXPECT_NE(text->find("device-refresh.Pelnira"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(vault->file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vault->file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(store.remove().ok());
  EXPECT_FALSE(store.load().has_value());
}

// A second data-protection root gives a different user key for the same uid. Reading the copied
// file with it fails in the vault, and the credential store turns that into no credential,
// silently.
TEST_F(CredentialTest, SecretThatDoesNotOpenReadsAsNone) {
  auto mine = vault_for(::getuid());
  ASSERT_TRUE(mine->write("Pelnira", "device-refresh", "rt-x").ok());
  // The same file read with another user's key (as after copying it to another account).
  auto dp_other = std::make_shared<platform::sim::SimDataProtection>(tmp.path() / "protect-other", ::getuid());
  platform::sim::SimCredentialVault other(tmp.path() / "cred", ::getuid(), dp_other);
  EXPECT_FALSE(other.read("Pelnira", "device-refresh").ok());
  framework::log::Capture cap;
  EXPECT_FALSE(VaultCredentialStore(std::make_shared<platform::sim::SimCredentialVault>(
                                        tmp.path() / "cred", ::getuid(), dp_other))
                   .load()
                   .has_value());
  // The streamed text is evaluated only when the expectation fails, so front() is read only when a
  // message exists.
  EXPECT_TRUE(cap.messages().empty()) << cap.messages().front();  // nothing logged
}

// Two damaged key forms are tried: an empty file and a five-byte one. Each run uses its own temp
// dir, so one case's replaced key cannot affect the other.
TEST_F(CredentialTest, DamagedUserKeyIsReplacedAndSaidSoOnceByTheStandIn) {
  for (const std::string& damaged : {std::string(), std::string("short")}) {
    test::TempDir t;
    auto dp = std::make_shared<platform::sim::SimDataProtection>(t.path() / "protect", ::getuid());
    auto vault = std::make_shared<platform::sim::SimCredentialVault>(t.path() / "cred", ::getuid(), dp);
    VaultCredentialStore store(vault);
    ASSERT_TRUE(store.save("rt-before").ok());
    const auto key_file = t.path() / "protect" / std::to_string(::getuid()) / "user.key";
    ASSERT_TRUE(framework::write_file_atomic(key_file, damaged, 0600).ok());

    framework::log::Capture cap;
    // Twice: the stand-in's key file is replaced once, and said so once; the credential store
    // itself reads nothing and logs nothing.
    EXPECT_FALSE(store.load().has_value());
    EXPECT_FALSE(store.load().has_value());
    auto lines = cap.messages();
    // Streaming the damaged size identifies which case failed.
    ASSERT_EQ(lines.size(), 1u) << damaged.size();
    EXPECT_EQ(cap.messages(framework::log::Level::Error), lines);
    // The error names the key file's full path.
    EXPECT_NE(lines[0].find("[data-protection] the user key " + key_file.string() + " is damaged"), std::string::npos)
        << lines[0];

    // A new key took its place: the next sign-in is kept, and the damaged one lies beside it.
    ASSERT_TRUE(store.save("rt-after").ok());
    EXPECT_EQ(store.load(), "rt-after");
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // The new key is 32 bytes with mode 0600. Exactly one old key is set aside under the
    // user.key.corrupt- prefix.
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t aside = 0;
    for (auto& e : std::filesystem::directory_iterator(key_file.parent_path()))
      if (e.path().filename().string().starts_with("user.key.corrupt-")) ++aside;
    EXPECT_EQ(aside, 1u);
  }
}

TEST_F(CredentialTest, SecretLengthLimit) {
  VaultCredentialStore store(vault_for(::getuid()));
  // 1280 characters is accepted and 1281 is refused with a KeyringError. A refused save leaves the
  // earlier secret in place rather than wiping it.
  EXPECT_TRUE(store.save(std::string(1280, 'a')).ok());
  auto too_long = store.save(std::string(1281, 'a'));
  ASSERT_FALSE(too_long.ok());
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(too_long.error().rfind("KeyringError: ", 0), 0u);
  EXPECT_EQ(store.load(), std::string(1280, 'a'));  // the earlier one stays
}

// ---- records and errors ----

TEST(AuthRecords, DeviceSessionReading) {
  // A negative expiresIn is accepted as given, unknown members are ignored, and a missing email
  // reads as absent and is written back as null.
  auto ok = DeviceSession::from_json(json::parse(
      R"({"accessToken":"a","refreshToken":"r","expiresIn":-5,"user":{"id":"u"},"extra":[1]})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->expires_in, -5);
  EXPECT_FALSE(ok->user.email.has_value());
  EXPECT_EQ(ok->user.to_json().dump(), R"({"email":null,"id":"u"})");
  // Each of these is rejected. The first lacks user. The next two spell expiresIn as a non-integer
  // number. The fourth is one past the int64 maximum. The fifth has a user without id, and the
  // last has a non-string accessToken.
  for (const char* bad : {
           R"({"accessToken":"a","refreshToken":"r","expiresIn":60})",
           R"({"accessToken":"a","refreshToken":"r","expiresIn":60.0,"user":{"id":"u"}})",
           R"({"accessToken":"a","refreshToken":"r","expiresIn":1e3,"user":{"id":"u"}})",
           R"({"accessToken":"a","refreshToken":"r","expiresIn":9223372036854775808,"user":{"id":"u"}})",
           R"({"accessToken":"a","refreshToken":"r","expiresIn":60,"user":{"email":"e"}})",
           R"({"accessToken":1,"refreshToken":"r","expiresIn":60,"user":{"id":"u"}})",
       }) {
    EXPECT_FALSE(DeviceSession::from_json(json::parse(bad)).ok()) << bad;
  }
}

// Any error whose text holds invalid_grant in that exact case becomes InvalidGrant, whatever the
// status. Network errors display with a NetworkError prefix before their own text. Everything else
// becomes ServerError followed by the API error's text, where a 401 renders as Unauthorized plus
// the body.
TEST(AuthRecords, ErrorClassification) {
  namespace api = pelnira::services::api_client;
  using pelnira::util::ErrorKind;
  struct Case {
    pelnira::util::Error api_error;
    std::string display;
  };
  for (const auto& c : std::vector<Case>{
           {api::answer_error(400, R"({"error":"invalid_grant"})"), "InvalidGrant"},
           {api::answer_error(401, R"({"error":"invalid_grant"})"), "InvalidGrant"},
           {api::answer_error(401, "nope"), "ServerError: Unauthorized: nope"},
           {pelnira::util::err(ErrorKind::Network, "NetworkError: refused"), "NetworkError: NetworkError: refused"},
           {pelnira::util::err(ErrorKind::Decode, "DecodeError: x"), "ServerError: DecodeError: x"},
           {api::answer_error(503, ""), "ServerError: ServerError (503 Service Unavailable): "},
           {api::answer_error(400, "INVALID_GRANT"), "ServerError: ApiError (400 Bad Request): INVALID_GRANT"},
           // "invalid_grant" anywhere in the text refuses, whatever the status or the body's shape.
           {api::answer_error(403, R"({"error":{"reason":"invalid_grant"}})"), "InvalidGrant"},
           {api::answer_error(503, R"({"message":"refresh failed: invalid_grant"})"), "InvalidGrant"},
           {api::answer_error(400, "invalid_grant"), "InvalidGrant"},
           {api::answer_error(400, R"({"error":"invalid_grant","error":"other"})"), "InvalidGrant"},
       }) {
    EXPECT_EQ(AuthError::from_api_error(c.api_error).display(), c.display) << c.api_error.text;
  }
}

// ---- the session against the stand-in ----

using MemoryStore = test::MemoryCredentials;

class AuthSessionTest : public ::testing::Test {
 protected:
  // Twelve blocking threads leave room for the ten concurrent callers below to block at once.
  AuthSessionTest()
      : app({.paths = framework::paths_under(tmp.path()), .workers = 2, .blocking_threads = 12, .main_loop = nullptr}),
        store(std::make_shared<MemoryStore>()),
        clock(std::make_shared<util::ManualClock>()),
        session(std::make_shared<AuthSession>(store, clock)) {
    // The session is managed in the app's state so bearer_token and auth_state, which receive only
    // the App, find it.
    app.state().manage(session);
  }
  void SetUp() override {
    ASSERT_TRUE(svc.start().ok());
    // The /api suffix puts every request under /api, which the path check in the refresh test
    // relies on.
    setenv("PELNIRA_API_URL", (svc.base_url() + "/api").c_str(), 1);
  }
  void TearDown() override { unsetenv("PELNIRA_API_URL"); }

  TokenResult token() { return test::run_task(app.runtime(), session->access_token(app.runtime())); }
  util::Result<std::string> bearer() {
    return test::run_task(app.runtime(), services::auth_session::bearer_token(app));
  }
  json state() { return test::run_task(app.runtime(), services::auth_session::auth_state(app)); }
  // The refresh token comes from the dev service, so it is one the service will accept when a
  // refresh happens.
  DeviceSession session_with(int64_t expires_in, std::string access = "at-cached") {
    DeviceSession s;
    s.access_token = std::move(access);
    s.refresh_token = svc.issue_refresh_token();
    s.expires_in = expires_in;
    s.user = SessionUser{"user_demo", "demo@pelnira.test"};
    return s;
  }

  test::TempDir tmp;
  framework::App app;
  DevService svc;
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<util::ManualClock> clock;
  std::shared_ptr<AuthSession> session;
};

// A refresh happens once 60,000 ms or less remain. Trace: expiry is kStart + 120,000; after 59,999
// ms, 60,001 remain and the cached token is returned; one more ms leaves exactly 60,000 and
// triggers a refresh.
TEST_F(AuthSessionTest, RefreshesAtSixtySecondsLeftNotBefore) {
  session->apply_session(session_with(120), kStart);
  clock->advance(std::chrono::milliseconds(59'999));  // 60,001 ms left
  EXPECT_EQ(token().token(), "at-cached");
  EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 0u);

  clock->advance(std::chrono::milliseconds(1));  // exactly 60,000 left
  auto t = token();
  ASSERT_TRUE(t.ok());
  EXPECT_NE(t.token(), "at-cached");
  ASSERT_EQ(svc.count("POST", "/auth/device/refresh"), 1u);
  auto req = svc.requests("POST", "/auth/device/refresh")[0];
  EXPECT_EQ(req.path, "/api/auth/device/refresh");
  // The refresh carries no bearer header, and its body has one member, the refresh token.
  EXPECT_FALSE(req.header("Authorization").has_value());
  EXPECT_EQ(req.json().size(), 1u);
  // The new refresh token replaced the stored one, the new access token is cached.
  ASSERT_TRUE(store->value.has_value());
  // The service rotates the credential, so the stored value must differ from the one just sent.
  EXPECT_NE(*store->value, json(req.json())["refreshToken"].get<std::string>());
  // The new token has time left, so the next call reuses it without another request.
  EXPECT_EQ(token().token(), t.token());
  EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 1u);
}

TEST_F(AuthSessionTest, ShortLifetimeRefreshesEveryTime) {
  // With the service also issuing tokens of this lifetime, every token already has 60 s or less
  // left, so each call refreshes: two calls, two requests.
  for (int64_t lifetime : {60, 0, -10}) {
    svc.set_access_token_lifetime(lifetime);
    session->apply_session(session_with(lifetime), kStart);
    svc.clear_requests();
    ASSERT_TRUE(token().ok());
    ASSERT_TRUE(token().ok());
    EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 2u) << lifetime;
  }
}

// Expiry is kStart plus expires_in in ms. At the int64 maximum the sum saturates, so the token
// never needs a refresh. At the minimum it saturates to the past, so exactly one refresh happens.
TEST_F(AuthSessionTest, ExpiryArithmeticSaturates) {
  session->apply_session(session_with(std::numeric_limits<int64_t>::max()), kStart);
  EXPECT_EQ(token().token(), "at-cached");
  session->apply_session(session_with(std::numeric_limits<int64_t>::min()), kStart);
  EXPECT_TRUE(token().ok());
  EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 1u);
}

// now_ms clamps a time before the epoch to 0.
TEST_F(AuthSessionTest, ClockBeforeTheEpochCountsAsZero) {
  clock->set_system(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
  EXPECT_EQ(services::auth_session::now_ms(*clock), 0);
  session->apply_session(session_with(61), services::auth_session::now_ms(*clock));
  EXPECT_EQ(token().token(), "at-cached");  // expires at 61,000: 61,000 ms left
}

// The coroutine hands its result to a promise so a plain thread can wait on it. The session,
// runtime and promise must outlive the task.
framework::Task<void> ask(AuthSession* s, framework::Runtime* rt, std::promise<TokenResult>* out) {
  out->set_value(co_await s->access_token(*rt));
}

// The promises are allocated before any task starts and the vector is never resized, because each
// task holds a pointer into it. Each result is waited for up to 20 s.
std::vector<TokenResult> ten_at_once(AuthSession& s, framework::Runtime& rt) {
  std::vector<std::promise<TokenResult>> ps(10);
  for (auto& p : ps) rt.spawn(ask(&s, &rt, &p));
  std::vector<TokenResult> out;
  for (auto& p : ps) {
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    out.push_back(f.get());
  }
  return out;
}

// With 30 s left, every caller needs a refresh.
TEST_F(AuthSessionTest, TenCallersNearExpiryShareOneRefresh) {
  session->apply_session(session_with(30), kStart);
  // Slow enough that the others are all waiting on the refresh mutex.
  svc.script("POST", "/auth/device/refresh", dev_service::Handler([](const dev_service::Request&) {
               return Reply::json(200, json{{"accessToken", "at-new"}, {"refreshToken", "rt-new"},
                                            {"expiresIn", 3600}, {"user", {{"id", "user_demo"}}}})
                   .with_delay(std::chrono::milliseconds(200));
             }));
  // The 200 ms delay keeps the first refresh in flight while the other nine wait, so all ten
  // receive at-new from one request, and rt-new is stored.
  auto results = ten_at_once(*session, app.runtime());
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.token(), "at-new");
  }
  EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 1u);
  EXPECT_EQ(store->value, "rt-new");
}

// A dropped connection is no shared result: each caller retries in turn, giving ten requests. A
// network failure is not a refusal, so the credential stays.
TEST_F(AuthSessionTest, TenCallersWhileUnreachableEachTryInTurn) {
  session->apply_session(session_with(30), kStart);
  svc.script("POST", "/auth/device/refresh", Reply::drop());
  auto results = ten_at_once(*session, app.runtime());
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("NetworkError: NetworkError: ", 0), 0u) << r.error().display();
  }
  EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), 10u);
  EXPECT_TRUE(store->value.has_value());  // kept
}

// The first three replies fail without refusing and keep the credential. The last three refuse
// with invalid_grant and delete it. The session was never applied, so each bearer() call starts
// from the stored value.
TEST_F(AuthSessionTest, FailedRefreshForms) {
  log::Capture cap;
  store->value = "rt-stored";
  struct Case {
    Reply reply;
    std::string bearer_text;
    bool credential_kept;
  };
  std::vector<Case> cases = {
      {Reply::text(401, "expired"), "ServerError: Unauthorized: expired", true},
      {Reply::text(503, ""), "ServerError: ServerError (503 Service Unavailable): ", true},
      {Reply::text(200, "{}"), "ServerError: DecodeError: error decoding response body for url (" + svc.base_url() +
                                   "/api/auth/device/refresh)",
       true},
      // The refusal in any shape and under any status signs out.
      {Reply::json(400, {{"error", {{"code", "invalid_grant"}}}}), "InvalidGrant", false},
      {Reply::text(401, "error=invalid_grant&error_description=revoked"), "InvalidGrant", false},
      {Reply::json(400, {{"error", "invalid_grant"}}), "InvalidGrant", false},
  };
  for (const auto& c : cases) {
    // This is reset for each case because the refusal cases remove it.
    store->value = "rt-stored";
    svc.script_once("POST", "/auth/device/refresh", c.reply);
    auto r = bearer();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.bearer_text);
    EXPECT_EQ(store->value.has_value(), c.credential_kept) << c.bearer_text;
  }
  EXPECT_TRUE(cap.contains("[auth] refresh failed, keeping credential: ServerError: Unauthorized: expired"));
  EXPECT_TRUE(cap.contains("[auth] credential rejected, signing out: InvalidGrant"));
  EXPECT_FALSE(session->user().has_value());
  // From now on: no credential, no request.
  svc.clear_requests();
  EXPECT_EQ(bearer().error(), "NoCredential");
  EXPECT_EQ(svc.requests().size(), 0u);
  // No log line may ever contain the stored refresh token.
  for (const auto& rec : cap.records()) EXPECT_EQ(rec.line.find("rt-stored"), std::string::npos) << rec.line;
}

// If a save fails, the credential is kept in memory. It is used for refreshes and saved at the
// first later call once the store accepts it again.
TEST_F(AuthSessionTest, UnsavedCredentialIsKeptAndUsed) {
  log::Capture cap;
  store->fail_save = true;
  session->apply_session(session_with(3600), kStart);
  EXPECT_TRUE(cap.contains("[auth] could not persist refresh token: KeyringError: store locked"));
  EXPECT_EQ(token().token(), "at-cached");
  // Once it expires the refresh uses the credential kept in memory, which the service accepts.
  clock->advance(std::chrono::hours(2));
  // Two hours puts the token past its expiry, so auth_state refreshes using the credential held in
  // memory.
  EXPECT_EQ(state(), json::parse(R"({"status":"signed_in","user":{"email":"demo@pelnira.test","id":"user_demo"}})"));
  EXPECT_FALSE(store->value.has_value());
  // The store takes it at the first call once it can.
  store->fail_save = false;
  EXPECT_TRUE(token().ok());
  ASSERT_TRUE(store->value.has_value());
  EXPECT_TRUE(cap.contains("[auth] saved the refresh token that could not be saved before"));
  // A sign-out forgets a kept one too.
  store->fail_save = true;
  clock->advance(std::chrono::hours(2));
  EXPECT_TRUE(token().ok());
  // clear drops the credential held in memory as well as the stored one.
  session->clear();
  EXPECT_EQ(token().error().display(), "NoCredential");
  EXPECT_FALSE(session->has_credential());
}

// A token refresh on a full disk rotates the credential: the new one is the only one the service
// still takes, so it must survive until the disk has room again, and then be saved.
TEST_F(AuthSessionTest, RotatedCredentialOnAFullDiskIsSavedOnceThereIsRoom) {
  // The full disk is a 256 KiB tmpfs, which only root can mount.
  if (geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, which needs root to mount";
  test::SmallDisk disk(256 << 10);
  if (!disk.mounted()) PELNIRA_MISSING(disk.why());
  // Each call builds a fresh store over the small disk, so a later session sees only what reached
  // the disk.
  auto vault = [&] {
    auto dp = std::make_shared<platform::sim::SimDataProtection>(disk.path() / "protect", ::getuid());
    return std::make_shared<VaultCredentialStore>(
        std::make_shared<platform::sim::SimCredentialVault>(disk.path() / "cred", ::getuid(), dp));
  };
  auto run_token = [&](AuthSession& s) { return test::run_task(app.runtime(), s.access_token(app.runtime())); };
  auto refreshed_with = [&] {
    auto reqs = svc.requests("POST", "/auth/device/refresh");
    return json(reqs.back().json())["refreshToken"].get<std::string>();
  };

  // The unsaved credential is saved by one of two routes: save_unsaved at quit, or the next
  // access_token call.
  for (bool at_quit : {false, true}) {
    SCOPED_TRACE(at_quit ? "saved at quit" : "saved at the next call");
    log::Capture cap;
    AuthSession first(vault(), clock);
    // At the clock's current time with 30 s left, the first token request will refresh.
    first.apply_session(session_with(30), services::auth_session::now_ms(*clock));  // signed in, the token near its end
    ASSERT_TRUE(first.store().load().has_value());
    ASSERT_TRUE(disk.fill());

    // The refresh rotates the credential, which cannot be saved.
    auto t = run_token(first);
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_TRUE(cap.contains("[auth] could not persist refresh token: KeyringError: "));
    // The request log keeps the refresh token the first refresh sent, to compare with the next
    // one.
    const std::string sent_first = refreshed_with();
    // While the disk stays full the next refresh still has the credential the service took last.
    clock->advance(std::chrono::hours(1));
    t = run_token(first);
    ASSERT_TRUE(t.ok()) << t.error().display();
    // The second refresh sends a different credential, the rotated one held in memory, and the
    // service accepts it.
    EXPECT_NE(refreshed_with(), sent_first);
    EXPECT_FALSE(cap.contains("[auth] credential rejected"));
    EXPECT_TRUE(first.has_credential());

    disk.free();
    const size_t refreshes = svc.count("POST", "/auth/device/refresh");
    if (at_quit) {
      EXPECT_TRUE(first.save_unsaved());
    } else {
      // The token is still cached, so no request is made, but the pending credential is saved
      // first.
      EXPECT_TRUE(run_token(first).ok());  // the cached token, and the credential saved first
      EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), refreshes);
    }
    EXPECT_TRUE(cap.contains("[auth] saved the refresh token that could not be saved before"));

    // The next start, with what the disk holds, is signed in.
    AuthSession next(vault(), clock);
    clock->advance(std::chrono::hours(1));
    t = run_token(next);
    EXPECT_TRUE(t.ok()) << t.error().display();
    // The new session reads the saved credential from disk and, an hour later, refreshes with it
    // exactly once.
    EXPECT_EQ(svc.count("POST", "/auth/device/refresh"), refreshes + 1);
    // Both sessions are cleared so the next iteration starts signed out.
    first.clear();
    next.clear();
  }
}

// A refresh that was under way when the user signed out (or in anew) must not undo that.
TEST_F(AuthSessionTest, LateRefreshDoesNotUndoSignOutOrNewSignIn) {
  for (bool new_sign_in : {false, true}) {
    session->apply_session(session_with(30), kStart);
    svc.script_once("POST", "/auth/device/refresh",
                    Reply::json(200, json{{"accessToken", "at-late"}, {"refreshToken", "rt-late"},
                                          {"expiresIn", 3600}, {"user", {{"id", "user_demo"}}}})
                        .with_delay(std::chrono::milliseconds(300)));
    const size_t before = svc.count("POST", "/auth/device/refresh");
    std::promise<TokenResult> p;
    app.runtime().spawn(ask(session.get(), &app.runtime(), &p));
    // Waiting until the service has seen the request makes the sign-in or sign-out below land
    // while the refresh is in flight.
    ASSERT_TRUE(svc.wait_for("POST", "/auth/device/refresh", before + 1));
    if (new_sign_in) session->apply_session(session_with(3600, "at-fresh-sign-in"), kStart);
    else session->clear();
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto late = f.get();
    if (new_sign_in) {
      // After a new sign-in, the late caller gets the new sign-in's token and rt-late is never
      // stored. After a sign-out, the caller gets NoCredential.
      EXPECT_EQ(late.token(), "at-fresh-sign-in");
      EXPECT_NE(store->value, "rt-late");
      EXPECT_EQ(token().token(), "at-fresh-sign-in");
    } else {
      EXPECT_EQ(late.error().display(), "NoCredential");
      EXPECT_FALSE(store->value.has_value());
      EXPECT_FALSE(session->user().has_value());
    }
  }
}

// A refresh that fails after a sign-in or sign-out came in meanwhile: that decision stands, so the
// start-up auth state never says "signed_out" (or "offline") over a sign-in that just finished.
TEST_F(AuthSessionTest, LateRefreshFailureDoesNotUndoSignOutOrNewSignIn) {
  const Reply failures[] = {Reply::json(400, json{{"error", "invalid_grant"}}), Reply::text(503, "busy")};
  for (const auto& failure : failures) {
    for (bool new_sign_in : {false, true}) {
      SCOPED_TRACE(std::to_string(failure.status) + (new_sign_in ? " then sign-in" : " then sign-out"));
      session->apply_session(session_with(30), kStart);
      svc.script_once("POST", "/auth/device/refresh", Reply(failure).with_delay(std::chrono::milliseconds(300)));
      const size_t before = svc.count("POST", "/auth/device/refresh");
      std::promise<json> p;
      // state() blocks until its task finishes, so it runs on its own thread while this thread
      // changes the session.
      std::thread asker([&] { p.set_value(state()); });
      ASSERT_TRUE(svc.wait_for("POST", "/auth/device/refresh", before + 1));
      DeviceSession fresh = session_with(3600, "at-fresh-sign-in");
      if (new_sign_in) session->apply_session(fresh, kStart);
      else session->clear();
      asker.join();
      const json late = p.get_future().get();
      if (new_sign_in) {
        EXPECT_EQ(late, (json{{"status", "signed_in"}, {"user", {{"email", "demo@pelnira.test"}, {"id", "user_demo"}}}}));
        EXPECT_EQ(store->value, fresh.refresh_token);
        EXPECT_EQ(token().token(), "at-fresh-sign-in");
      } else {
        EXPECT_EQ(late, (json{{"offline", false}, {"status", "signed_out"}, {"user", nullptr}}));
        EXPECT_FALSE(store->value.has_value());
      }
    }
  }
}

// ---- the auth state ----

TEST_F(AuthSessionTest, AuthStateForms) {
  log::Capture cap;
  // Never signed in.
  EXPECT_EQ(state(), json::parse(R"({"offline":false,"status":"signed_out","user":null})"));
  EXPECT_TRUE(cap.contains("[auth] refresh failed (NoCredential); treating as signed out"));

  // Signed in earlier, service unreachable: offline, user not known yet in this run.
  store->value = svc.issue_refresh_token();
  svc.script_once("POST", "/auth/device/refresh", Reply::drop());
  EXPECT_EQ(state(), json::parse(R"({"offline":true,"status":"signed_in","user":null})"));
  EXPECT_TRUE(cap.contains("); treating as offline"));

  // Reachable: signed in with the refreshed session's user.
  EXPECT_EQ(state(), json::parse(R"({"status":"signed_in","user":{"email":"demo@pelnira.test","id":"user_demo"}})"));

  // Rejected: only "status", and afterwards the not-signed-in form.
  session->clear();
  store->value = "rt-unknown-to-the-service";
  // A refusal gives the short form with only status, and the credential is deleted.
  EXPECT_EQ(state(), json::parse(R"({"status":"signed_out"})"));
  EXPECT_TRUE(cap.contains("[auth] credential rejected, signed out"));
  EXPECT_FALSE(store->value.has_value());
  EXPECT_EQ(state(), json::parse(R"({"offline":false,"status":"signed_out","user":null})"));
}

TEST(AuthStatePayloads, FixedForms) {
  EXPECT_EQ(services::auth_session::signed_out_state().dump(), R"({"status":"signed_out"})");
  EXPECT_EQ(services::auth_session::signed_in_state(SessionUser{"u", std::nullopt}).dump(),
            R"({"status":"signed_in","user":{"email":null,"id":"u"}})");
  EXPECT_EQ(services::auth_session::sign_in_failed_state(AuthError::invalid_grant()).dump(),
            R"({"error":"InvalidGrant","status":"signed_out"})");
}

// ---- the commands ----

class AuthCommandsTest : public AuthSessionTest {
 protected:
  void SetUp() override {
    AuthSessionTest::SetUp();
    commands::auth::register_auth_commands(d);
    app.events().listen("auth://state", [this](const std::string& payload) {
      std::lock_guard l(m);
      events.push_back(payload);
    });
  }
  // d is built from app, which the base class has already constructed.
  framework::ipc::Dispatcher d{app};
  std::mutex m;
  std::vector<std::string> events;
};

// This is a real sign-in: a code issued by the service is exchanged at the token endpoint.
TEST_F(AuthCommandsTest, SignOutRevokesWithTheBearerAndForgetsEverything) {
  log::Capture cap;
  auto code = svc.issue_code();
  auto s = services::api_client::post_unauth_blocking<DeviceSession>(
      "/auth/device/token", util::ordered_json{{"code", code}}, &DeviceSession::from_json);
  ASSERT_TRUE(s.ok()) << s.error();
  session->apply_session(*s, kStart);

  auto r = test::invoke(d, "sign_out", json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  auto revokes = svc.requests("POST", "/auth/device/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  // The revoke is sent with the current access token as the bearer and an empty object as the
  // body.
  EXPECT_EQ(revokes[0].header("Authorization"), "Bearer " + s->access_token);
  EXPECT_EQ(revokes[0].body, "{}");
  EXPECT_FALSE(store->value.has_value());
  EXPECT_FALSE(session->user().has_value());
  // Exactly one state event is emitted, in the short signed-out form.
  EXPECT_EQ(events, std::vector<std::string>{R"({"status":"signed_out"})"});
  EXPECT_TRUE(cap.contains("[auth] device credential revoked server-side"));
  EXPECT_TRUE(cap.contains("[auth] signed out"));
  for (const auto& rec : cap.records()) {
    EXPECT_EQ(rec.line.find(s->access_token), std::string::npos);
    EXPECT_EQ(rec.line.find(s->refresh_token), std::string::npos);
  }
  EXPECT_EQ(*test::invoke(d, "get_auth_state", json::object()),
            R"({"offline":false,"status":"signed_out","user":null})");
}

// Each sign_out below succeeds and emits one signed_out event, four in all, whatever the revoke
// does.
TEST_F(AuthCommandsTest, SignOutToleratesEveryFailure) {
  log::Capture cap;
  // Not signed in: nothing sent, still signed out and announced.
  ASSERT_TRUE(test::invoke(d, "sign_out", json::object()).ok());
  EXPECT_TRUE(cap.contains("[auth] no usable token to revoke with (NoCredential), clearing locally"));
  EXPECT_EQ(svc.requests().size(), 0u);

  // A revoke answered 200 with an empty body: a failed revoke, the local sign-out completes.
  session->apply_session(session_with(3600, svc.issue_access_token()), kStart);
  svc.script_once("POST", "/auth/device/revoke", Reply::empty(200));
  ASSERT_TRUE(test::invoke(d, "sign_out", json::object()).ok());
  EXPECT_TRUE(cap.contains("[auth] server-side revoke failed, clearing locally anyway: DecodeError: "));

  // Any JSON value is a revoke answer, one with a member given twice as well.
  session->apply_session(session_with(3600, svc.issue_access_token()), kStart);
  // A body with a member given twice is still read as a revoke answer.
  svc.script_once("POST", "/auth/device/revoke", Reply::text(200, R"({"ok":1,"ok":2})", "application/json"));
  {
    log::Capture revoked;
    ASSERT_TRUE(test::invoke(d, "sign_out", json::object()).ok());
    EXPECT_TRUE(revoked.contains("[auth] device credential revoked server-side"));
  }

  // Expiring token, service unreachable: no revoke at all.
  session->apply_session(session_with(30), kStart);
  // This stays in force until TearDown unsets it. The token has under 60 s left, so getting a
  // bearer needs a refresh, which fails, and so no revoke is sent.
  setenv("PELNIRA_API_URL", "http://127.0.0.1:1", 1);
  ASSERT_TRUE(test::invoke(d, "sign_out", json::object()).ok());
  EXPECT_TRUE(cap.contains("[auth] no usable token to revoke with (NetworkError: NetworkError: "));
  EXPECT_FALSE(store->value.has_value());
  EXPECT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e, R"({"status":"signed_out"})");
}

// Sign-in during a slow refresh, then sign-out: the refresh finishing last changes nothing.
TEST_F(AuthCommandsTest, RefreshFinishingAfterSignOutDoesNotSignBackIn) {
  session->apply_session(session_with(30), kStart);
  svc.script_once("POST", "/auth/device/refresh",
                  Reply::json(200, json{{"accessToken", "at-late"}, {"refreshToken", "rt-late"},
                                        {"expiresIn", 3600}, {"user", {{"id", "user_demo"}}}})
                      .with_delay(std::chrono::milliseconds(300)));
  std::promise<TokenResult> p;
  app.runtime().spawn(ask(session.get(), &app.runtime(), &p));
  // The count is 1 because this test's service is fresh.
  ASSERT_TRUE(svc.wait_for("POST", "/auth/device/refresh", 1));
  session->apply_session(session_with(3600, svc.issue_access_token()), kStart);
  ASSERT_TRUE(test::invoke(d, "sign_out", json::object()).ok());
  ASSERT_EQ(p.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The late refresh stores nothing and signs nobody back in.
  EXPECT_FALSE(store->value.has_value());
  EXPECT_EQ(*test::invoke(d, "get_auth_state", json::object()),
            R"({"offline":false,"status":"signed_out","user":null})");
}

}  // namespace
}  // namespace pelnira
