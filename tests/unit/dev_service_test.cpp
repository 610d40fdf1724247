// The stand-in service's default answers: what a first run and the other tests rely on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "dev-service/dev_service.hpp"
#include "services/api_client.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "framework/store.hpp"

namespace pelnira {
namespace {

namespace api = services::api_client;
namespace fs = std::filesystem;
using dev_service::DevService;
using dev_service::Reply;
using util::json;
using util::ordered_json;

// Whether the system refuses this process every ICMP socket the echo client tries: datagram,
// then raw.
bool icmp_sockets_refused() {
  // Any ICMP socket that opens, datagram or raw, means the echo client could have run. Each one is
  // closed at once, since only the permission is being probed.
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  // Reached only when both socket() calls failed.
  return true;
}

// Each test gets a started service, and PELNIRA_API_URL points at its "/api" prefix so the
// api_client helpers reach it. TearDown clears the variable so later tests cannot reach a stopped
// service.
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp skips the test body when the listener fails to start.
    ASSERT_TRUE(svc.start().ok());
    // The last argument, 1, overwrites any value an earlier test left behind.
    setenv("PELNIRA_API_URL", (svc.base_url() + "/api").c_str(), 1);
  }
  void TearDown() override { unsetenv("PELNIRA_API_URL"); }
  DevService svc;
};

TEST_F(DevServiceTest, SignInRefreshRevokeRoundTrip) {
  // issue_code hands out a sign-in code directly, standing in for the approval step a user would
  // take.
  auto code = svc.issue_code();
  auto session = api::post_unauth_blocking("/auth/device/token", ordered_json{{"code", code}});
  ASSERT_TRUE(session.ok()) << session.error();
  for (const char* k : {"accessToken", "refreshToken", "expiresIn", "user"}) EXPECT_TRUE(session->contains(k)) << k;
  // A code is good once.
  EXPECT_EQ(api::post_unauth_blocking("/auth/device/token", ordered_json{{"code", code}}).error(),
            R"(ApiError (400 Bad Request): {"error":"invalid_grant"})");

  // Refresh rotates: the old refresh token is refused afterwards.
  const std::string rt = (*session)["refreshToken"];
  // Refresh needs no access token; the refresh token in the body is the only credential.
  auto refreshed = api::post_unauth_blocking("/auth/device/refresh", ordered_json{{"refreshToken", rt}});
  ASSERT_TRUE(refreshed.ok());
  // The reply carries a new refresh token, and the next call shows the old one is refused.
  EXPECT_NE((*refreshed)["refreshToken"], rt);
  EXPECT_NE(api::post_unauth_blocking("/auth/device/refresh", ordered_json{{"refreshToken", rt}})
                .error()
                .find("invalid_grant"),
            std::string::npos);

  // The rest of the test uses the rotated access token, which also shows the new token is live.
  const std::string at = (*refreshed)["accessToken"];
  auto me = api::get_authed_blocking("/me", at);
  ASSERT_TRUE(me.ok());
  EXPECT_EQ((*me)["id"], "user_demo");
  EXPECT_TRUE(me->contains("createdAt"));
  // A bad token gives Unauthorized text, not ApiError, so the client treats 401 apart from other
  // 4xx replies such as the 400 above.
  EXPECT_EQ(api::get_authed_blocking("/me", "wrong").error(), R"(Unauthorized: {"error":"unauthorized"})");

  // Revoke takes an empty object. Afterwards both the access token and the rotated refresh token
  // are refused, so it ends the whole session.
  ASSERT_TRUE(api::post_authed_blocking("/auth/device/revoke", at, ordered_json::object()).ok());
  EXPECT_FALSE(api::get_authed_blocking("/me", at).ok());
  EXPECT_FALSE(api::post_unauth_blocking("/auth/device/refresh",
                                         ordered_json{{"refreshToken", (*refreshed)["refreshToken"]}})
                   .ok());
}

// Covers the catalogue, enrollment, pings, the heartbeat and the app list with one access token
// from issue_access_token.
TEST_F(DevServiceTest, CatalogueEnrollmentAndProbes) {
  auto at = svc.issue_access_token();
  auto servers = api::get_authed_blocking("/servers", at);
  ASSERT_TRUE(servers.ok());
  ASSERT_GE(servers->size(), 1u);
  EXPECT_EQ(servers->at(0).size(), 7u);  // exactly the server record's members
  // The tunnel list stays empty until this account enrolls a key.
  EXPECT_EQ(api::get_authed_blocking("/tunnel/servers", at)->size(), 0u);  // nothing enrolled yet

  // A public key that is too short is refused with a 400, and nothing is enrolled by that call.
  EXPECT_NE(api::post_authed_blocking("/tunnel/enroll", at, ordered_json{{"publicKey", "short"}}).error().find("400"),
            std::string::npos);
  const std::string key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  // Enrollment answers one peer per server, in catalogue order.
  auto peers = api::post_authed_blocking("/tunnel/enroll", at, ordered_json{{"publicKey", key}});
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), servers->size());
  EXPECT_EQ((*peers)[0]["serverId"], (*servers)[0]["id"]);
  EXPECT_EQ((*peers)[0]["enabled"], true);
  // What enroll answered is exactly what /tunnel/servers lists afterwards.
  EXPECT_EQ(*api::get_authed_blocking("/tunnel/servers", at), *peers);

  // Without a scenario entry every relay really pings the target from here (loopback only).
  auto pings = api::post_authed_blocking("/pings", at, ordered_json{{"target", "127.0.0.1"}, {"count", 3}, {"timeoutMs", 1000}});
  ASSERT_TRUE(pings.ok()) << pings.error();
  EXPECT_EQ((*pings)["target"], "127.0.0.1");
  // One result per server, in the same order as the catalogue, each naming its server's id and
  // endpoint.
  ASSERT_EQ((*pings)["results"].size(), servers->size());
  for (size_t i = 0; i < servers->size(); ++i) {
    const json& r = (*pings)["results"][i];
    EXPECT_EQ(r["serverId"], (*servers)[i]["id"]);
    EXPECT_EQ(r["endpoint"], (*servers)[i]["endpoint"]);
    if (r["ok"] != true) {  // only a process that may open no ICMP socket gets no echo back from loopback
      EXPECT_TRUE(icmp_sockets_refused()) << r.dump();
      EXPECT_TRUE(r["data"].is_null());
      // rfind with position 0 is a prefix test: the error text must start with this phrase.
      EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to create ping client: ", 0), 0u) << r.dump();
      continue;
    }
    const json& d = r["data"];
    EXPECT_EQ(d["ip"], "127.0.0.1");
    // sent and received both match the requested count of 3, so lossPct is 0.
    EXPECT_EQ(d["sent"], 3);
    EXPECT_EQ(d["received"], 3);
    EXPECT_EQ(d["lossPct"], 0.0);
    EXPECT_LE(d["minMs"].get<double>(), d["avgMs"].get<double>());
    EXPECT_LE(d["avgMs"].get<double>(), d["maxMs"].get<double>());
    EXPECT_GE(d["stddevMs"].get<double>(), 0.0);
    // The relay's echoes go out 100 ms apart.
    EXPECT_GE(d["durationMs"].get<double>(), 200.0);
    // On success, error is null; on failure, data is null.
    EXPECT_TRUE(r["error"].is_null());
  }

  // The heartbeat takes an empty object and answers {"ok": true}.
  EXPECT_EQ((*api::post_authed_blocking("/telemetry/beat", at, ordered_json::object()))["ok"], true);
  // /apps needs no token; the demo's first app has id "cs2".
  EXPECT_EQ((*api::get_unauth_blocking("/apps"))[0]["id"], "cs2");
}

TEST_F(DevServiceTest, WebsiteRedirectsToTheLoopbackCallback) {
  // Not followed here: the target is the program's own listener.
  setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
  // "%2B" is a percent-encoded '+', checked below after the service decodes it.
  auto r = api::get_unauth_blocking("/auth/desktop?state=ab%2Bc&port=1&v=2");
  // Port 1 refuses: the redirect was followed to 127.0.0.1:1/callback.
  ASSERT_FALSE(r.ok());
  // A refused connection shows up as NetworkError, not as an HTTP status.
  EXPECT_NE(r.error().find("NetworkError"), std::string::npos);
  // Filtering by method and route finds the one request the service saw before redirecting.
  auto reqs = svc.requests("GET", "/auth/desktop");
  ASSERT_EQ(reqs.size(), 1u);
  // The service decodes %2B to '+', not to a space.
  EXPECT_EQ(reqs[0].query_param("state"), "ab+c");
  // Without a state parameter the service answers 400 instead of redirecting.
  EXPECT_EQ(api::get_unauth_blocking("/auth/desktop?port=1").error().rfind("ApiError (400 Bad Request): ", 0), 0u);
}

TEST_F(DevServiceTest, ScriptsOverrideDefaultsAndOnceComesFirst) {
  // script sets a lasting reply for the route. script_once queues a single reply that is used
  // ahead of it and then dropped.
  svc.script("GET", "/apps", Reply::json(200, json::array()));
  svc.script_once("GET", "/apps", Reply::text(503, ""));
  // A 503 maps to ServerError, and the empty body leaves nothing after the colon.
  EXPECT_EQ(api::get_unauth_blocking("/apps").error(), "ServerError (503 Service Unavailable): ");
  // The one-time reply is used up, so the lasting script answers.
  EXPECT_EQ(*api::get_unauth_blocking("/apps"), json::array());
  // Removes every script, so the demo's default reply comes back.
  svc.clear_scripts();
  EXPECT_EQ((*api::get_unauth_blocking("/apps"))[0]["id"], "cs2");
  // The count includes all three requests, whether a script or the default answered them.
  EXPECT_EQ(svc.count("GET", "/apps"), 3u);
  // path keeps the "/api" prefix of the request; route is the same with the prefix taken off.
  EXPECT_EQ(svc.requests()[0].path, "/api/apps");
  EXPECT_EQ(svc.requests()[0].route, "/apps");
}

TEST(DevServiceScenario, FileReplacesTopLevelMembers) {
  test::TempDir tmp;
  auto f = tmp.path() / "s.json";
  // The user object gives an id and a null email; members the file leaves out keep the demo's
  // values, as "servers" shows below.
  ASSERT_TRUE(framework::write_file_atomic(f, R"({"apps": [], "user": {"id": "u9", "email": null}})").ok());
  auto s = dev_service::Scenario::from_file(f);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->data["apps"], json::array());
  EXPECT_EQ(s->data["user"]["id"], "u9");
  EXPECT_FALSE(s->data["servers"].empty());
  // Duplicate top-level keys make from_file fail rather than letting one of them win.
  ASSERT_TRUE(framework::write_file_atomic(f, R"({"apps": [], "apps": []})").ok());
  EXPECT_FALSE(dev_service::Scenario::from_file(f).ok());
}

TEST(DevServiceScenario, PingsEntriesAreAnsweredAsWritten) {
  auto s = dev_service::Scenario::demo();
  // The entry's "ok" is not a boolean and it has an unknown member, so a match shows the service
  // passes entries through without checking them.
  const json entry = {{"serverId", "srv-x"}, {"ok", "not even a boolean"}, {"extra", {1, 2}}};
  // The "*" entry answers targets that have no entry of their own; without it, an unlisted target
  // would be pinged from every relay.
  s.data["pings"] = {{"198.51.100.7", json::array({entry})}, {"*", json::array()}};
  DevService svc(std::move(s));
  ASSERT_TRUE(svc.start().ok());
  setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
  const std::string at = svc.issue_access_token();
  auto post = [&](const char* target) {
    return api::post_authed_blocking("/pings", at, ordered_json{{"target", target}, {"count", 4}, {"timeoutMs", 1000}});
  };
  // With an entry for the target, the requested count and timeout do not change the answer.
  EXPECT_EQ(*post("198.51.100.7"), (json{{"target", "198.51.100.7"}, {"results", json::array({entry})}}));
  EXPECT_EQ(*post("203.0.113.5"), (json{{"target", "203.0.113.5"}, {"results", json::array()}}));
  // The token is checked before any scenario entry is used.
  EXPECT_EQ(api::post_authed_blocking("/pings", "wrong", ordered_json{{"target", "198.51.100.7"}}).error(),
            R"(Unauthorized: {"error":"unauthorized"})");
  // No fixture here, so the variable is cleared by hand.
  unsetenv("PELNIRA_API_URL");
}

}  // namespace
}  // namespace pelnira

namespace pelnira {
namespace {

// A restarted stand-in keeps what it issued: the refresh credential of an earlier sign-in still
// refreshes, an access token still works, and the enrolled key is told to the relay at once. The
// file holds credentials: only its user may read it.
TEST(DevServiceState, SignInsAndTheEnrolledKeyOutliveARestart) {
  // The temporary directory outlives both services, so the second one reads the file the first one
  // wrote.
  test::TempDir tmp;
  const auto dir = tmp.path() / "dev-service";
  const std::string key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  std::vector<std::pair<std::string, std::string>> admitted;
  std::string rt, at;
  {
    DevService svc;
    // keep_state_in is called before start, so any saved state is in place before requests arrive.
    ASSERT_TRUE(svc.keep_state_in(dir).ok());
    // The callback gets the new key and the one enrolled before it; on a first enrollment the
    // previous key is empty.
    svc.on_enroll([&](const std::string& k, const std::string& previous) { admitted.emplace_back(k, previous); });
    ASSERT_TRUE(svc.start().ok());
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
    auto session = api::post_unauth_blocking("/auth/device/token", ordered_json{{"code", svc.issue_code()}});
    ASSERT_TRUE(session.ok()) << session.error();
    rt = (*session)["refreshToken"];
    at = (*session)["accessToken"];
    ASSERT_TRUE(api::post_authed_blocking("/tunnel/enroll", at, ordered_json{{"publicKey", key}}).ok());
    EXPECT_EQ(admitted, (std::vector<std::pair<std::string, std::string>>{{key, ""}}));
  }
  // The first service was destroyed at the end of the block, so the file checked here is what it
  // left on disk.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  // Only the owner may read and write the file, and the directory is closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  DevService again;
  ASSERT_TRUE(again.keep_state_in(dir).ok());
  admitted.clear();
  again.on_enroll([&](const std::string& k, const std::string& previous) { admitted.emplace_back(k, previous); });
  // The check comes before start(), so on_enroll itself reports the stored key as soon as the
  // callback is set.
  EXPECT_EQ(admitted, (std::vector<std::pair<std::string, std::string>>{{key, ""}}));
  ASSERT_TRUE(again.start().ok());
  setenv("PELNIRA_API_URL", again.base_url().c_str(), 1);
  EXPECT_TRUE(api::get_authed_blocking("/me", at).ok());
  // The three peers enrolled in the first run are still listed.
  EXPECT_EQ(api::get_authed_blocking("/tunnel/servers", at)->size(), 3u);
  // The refresh token from the first run still refreshes after the restart.
  auto refreshed = api::post_unauth_blocking("/auth/device/refresh", ordered_json{{"refreshToken", rt}});
  EXPECT_TRUE(refreshed.ok()) << refreshed.error();
  unsetenv("PELNIRA_API_URL");

}

// A damaged state file is kept aside, and the next sign-in starts a new one. One that cannot be
// read at all (a FIFO, a link to an endless device, an oversized file) is refused at once and
// left as it is, and no sign-in is saved over it.
TEST(DevServiceState, AStateFileItCannotUseIsNeverOverwritten) {
  // An ASSERT in this lambda returns only from the lambda, not from the test.
  auto sign_in = [](DevService& svc) {
    ASSERT_TRUE(svc.start().ok());
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
    EXPECT_TRUE(api::post_unauth_blocking("/auth/device/token", ordered_json{{"code", svc.issue_code()}}).ok());
    unsetenv("PELNIRA_API_URL");
  };
  {
    test::TempDir tmp;
    const auto file = tmp.path() / "state.json";
    ASSERT_TRUE(framework::write_file_atomic(file, "{not json", 0600).ok());
    DevService svc;
    auto kept = svc.keep_state_in(tmp.path());
    // keep_state_in reports the damage as an error, but the service can still start and sign in.
    ASSERT_FALSE(kept.ok());
    // Only the prefix of the aside name is checked; whatever follows "corrupt-" is not.
    EXPECT_NE(kept.error().find("moved it aside to " + (tmp.path() / "state.json.corrupt-").string()), std::string::npos)
        << kept.error();
    sign_in(svc);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      names.push_back(e.path().filename().string());
      if (names.back() != "state.json") EXPECT_EQ(test::read_text(e.path()), "{not json");
    }
    // Exactly two entries: the new state.json and the aside copy, which still holds the damaged
    // text unchanged.
    EXPECT_EQ(names.size(), 2u);
    // The state.json written by the sign-in parses strictly.
    EXPECT_TRUE(util::parse_strict(test::read_text(file)).ok());
  }
  // Three layouts the reader refuses. The oversized one holds 17 << 20 = 17,825,792 'x'
  // characters, too many for keep_state_in to read.
  const std::pair<const char*, std::function<void(const fs::path&)>> unreadable[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"oversized", [](const fs::path& p) { test::write_text(p, "{\"a\":\"" + std::string(size_t{17} << 20, 'x') + "\"}"); }},
  };
  for (const auto& [what, lay_out] : unreadable) {
    SCOPED_TRACE(what);
    test::TempDir tmp;
    const auto file = tmp.path() / "state.json";
    lay_out(file);
    // symlink_status looks at the link itself, not at /dev/zero, so a replaced link would show up.
    const auto type = fs::symlink_status(file).type();
    // A size is recorded only for a regular file; the FIFO and the link get 0 and their size is
    // never compared.
    const auto size = type == fs::file_type::regular ? fs::file_size(file) : 0;
    DevService svc;
    auto kept = svc.keep_state_in(tmp.path());
    ASSERT_FALSE(kept.ok());
    EXPECT_NE(kept.error().find("failed to read " + file.string()), std::string::npos) << kept.error();
    sign_in(svc);
    // After a sign-in the entry has the same type, and for the oversized file the same size.
    EXPECT_EQ(fs::symlink_status(file).type(), type);
    if (type == fs::file_type::regular) EXPECT_EQ(fs::file_size(file), size);
    // The directory still holds only state.json: no aside copy and no other file was written.
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path(), file) << "nothing else written";
  }
}

// A first run's local relay comes first, with the device's peer at its own tunnel address.
TEST(DevServiceScenario, LocalRelayIsListedFirst) {
  const std::string key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  const std::string relay_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  auto scenario = dev_service::Scenario::demo();
  // The local relay takes the given endpoint, key and interface name, and the catalogue lists it
  // first.
  scenario.add_local_relay("10.201.0.2:51820", relay_key, "pnrw1");
  // A relay of this machine named by the scenario: the device's address is that server's own.
  scenario.data["servers"][2]["relayInterface"] = "pnrw2";
  EXPECT_EQ(scenario.relays_on_host(),
            (std::vector<dev_service::RelayOnHost>{{"pnrw1", "10.99.0.1"}, {"pnrw2", "10.77.3.2"}}));
  DevService svc(scenario);
  ASSERT_TRUE(svc.start().ok());
  setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
  const auto at = svc.issue_access_token();
  auto listed = api::get_authed_blocking("/servers", at);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The demo's three servers plus the local relay.
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0], (json{{"id", "srv-local-1"}, {"slug", "local-1"}, {"region", "local"},
                                 {"city", "Local relay"}, {"country", "this computer"},
                                 {"endpoint", "10.201.0.2:51820"}, {"publicKey", relay_key}}));
  auto peers = api::post_authed_blocking("/tunnel/enroll", at, ordered_json{{"publicKey", key}});
  ASSERT_TRUE(peers.ok()) << peers.error();
  // The first peer is for the local relay and uses its address and endpoint.
  EXPECT_EQ((*peers)[0]["assignedIp"], "10.99.0.1");
  EXPECT_EQ((*peers)[0]["serverEndpoint"], "10.201.0.2:51820");
  // The demo servers follow in their own order, starting with srv-ist-1.
  EXPECT_EQ((*peers)[1]["serverId"], "srv-ist-1");
  // Index 2 above already counted the local relay at 0, so that server's peer is peers[2].
  EXPECT_EQ((*peers)[2]["assignedIp"], "10.77.3.2");
  unsetenv("PELNIRA_API_URL");
}

}  // namespace
}  // namespace pelnira
