/*
 * Runs server_sync::sync and server_sync::retry_enroll against a scripted DevService over HTTP,
 * then checks the joined server/peer list, the order of requests and the log lines. SetUp starts
 * the service, points PELNIRA_API_URL at it and issues an access token. run_sync then drives the
 * chosen task to completion on the fixture's runtime with one fixed public key. Replies scripted
 * on svc_ answer by method and route. svc_.requests records what the client sent, so each test
 * checks both the result and the traffic behind it.
 */
#include <gtest/gtest.h>

#include "dev-service/dev_service.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "services/server_sync.hpp"
#include "test_support/run_task.hpp"

using namespace pelnira;
using namespace pelnira::services;
using dev_service::DevService;
using dev_service::Reply;

namespace {

// Builds a server record carrying the members a server decode reads. Only the id varies, and the
// slug is derived from it, so "a" gives slug "s-a".
util::json server_json(const char* id) {
  return {{"id", id}, {"slug", std::string("s-") + id}, {"region", "eu"}, {"city", "Istanbul"},
          {"country", "TR"}, {"endpoint", "203.0.113.1:443"}, {"publicKey", "k"}};
}
// Builds a peer record whose serverId is what the join uses to attach it to a server.
util::json peer_json(const char* id, const char* server) {
  return {{"id", id},       {"serverId", server},           {"serverSlug", "s"}, {"serverEndpoint", "203.0.113.1:51820"},
          {"serverPublicKey", "k"}, {"assignedIp", "10.0.0.2"}, {"enabled", true}};
}

class ServerSyncTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start().ok());
    setenv("PELNIRA_API_URL", svc_.base_url().c_str(), 1);
    token_ = svc_.issue_access_token();
  }
  void TearDown() override { unsetenv("PELNIRA_API_URL"); }

  // Both tasks get the same runtime, token and key, so tests differ only in which flow runs;
  // test::run_task waits for the task's Result.
  util::Result<std::vector<ServerWithPeer>> run_sync(bool retry = false) {
    const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    return test::run_task(rt_, retry ? server_sync::retry_enroll(rt_, token_, key) : server_sync::sync(rt_, token_, key));
  }

  DevService svc_;
  framework::Runtime rt_{1, 2};
  std::string token_;
};

}  // namespace

// Servers arrive as b, a, c and the result keeps that order. Peers p1 and p3 both name server a,
// and the later p3 is the one a carries. p4 names "zz", which matches no server, so it is dropped.
// That gives b with p2, a with p3 and c with no peer. The last log line still counts all four
// peers received.
TEST_F(ServerSyncTest, JoinsPeersInServerOrderLaterPeerWinsOrphansDropped) {
  svc_.script("GET", "/servers", Reply::json(200, {server_json("b"), server_json("a"), server_json("c")}));
  svc_.script("GET", "/tunnel/servers",
              Reply::json(200, {peer_json("p1", "a"), peer_json("p2", "b"), peer_json("p3", "a"), peer_json("p4", "zz")}));
  framework::log::Capture cap;
  auto r = run_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].server.id, "b");
  EXPECT_EQ((*r)[0].peer->id, "p2");
  EXPECT_EQ((*r)[1].peer->id, "p3");
  EXPECT_FALSE((*r)[2].peer.has_value());

  // Enrollment sends the key as the only member of a JSON object, exactly once, and before either
  // list is fetched.
  auto enroll = svc_.requests("POST", "/tunnel/enroll");
  ASSERT_EQ(enroll.size(), 1u);
  EXPECT_EQ(enroll[0].body, R"({"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  std::vector<std::string> order;
  for (auto& q : svc_.requests()) order.push_back(q.method + " " + q.route);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /tunnel/enroll", "GET /servers", "GET /tunnel/servers"}));
  auto msgs = cap.messages();
  EXPECT_EQ(msgs.front(), "[server_sync] sync enrolling (idempotent)");
  EXPECT_EQ(msgs.back(), "[server_sync] sync done peers=4 of servers=3");
}

// A repeated member inside an object the server decode never reads is accepted. A repeated member
// the record does read fails the whole decode.
TEST_F(ServerSyncTest, RepeatedMembersCountOnlyWhereTheRecordReadsThem) {
  svc_.script("GET", "/tunnel/servers", Reply::json(200, util::json::array()));
  std::string server = server_json("a").dump();
  // Inserting at index 1 places the new member just after the object's opening brace.
  server.insert(1, R"("extra":{"x":1,"x":2},)");
  svc_.script("GET", "/servers", Reply::text(200, "[" + server + "]", "application/json"));
  auto r = run_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].server.id, "a");

  // The object now carries "id" twice, once from this insert and once from server_json.
  server.insert(1, R"("id":"a",)");
  svc_.script("GET", "/servers", Reply::text(200, "[" + server + "]", "application/json"));
  auto twice = run_sync();
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().rfind("DecodeError: ", 0), 0u);
}

// Each step's failure ends the sync at once. A 500 from enrollment and an enrollment body that is
// not a list both stop it before /servers is asked for. A bad /servers body stops it before
// /tunnel/servers.
TEST_F(ServerSyncTest, FirstFailureStops) {
  svc_.script("POST", "/tunnel/enroll", Reply::json(500, {{"error", "boom"}}));
  auto r = run_sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("ServerError (500 Internal Server Error): ", 0), 0u) << r.error();
  EXPECT_EQ(svc_.count("GET", "/servers"), 0u);

  // Scripts and recorded requests are both cleared, so the counts below see only the next run.
  svc_.clear_scripts();
  svc_.clear_requests();
  svc_.script("POST", "/tunnel/enroll", Reply::json(200, {{"not", "a list"}}));
  r = run_sync();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("DecodeError: ", 0), 0u) << r.error();
  EXPECT_EQ(svc_.count("GET", "/servers"), 0u);

  svc_.clear_scripts();
  svc_.clear_requests();
  auto dup = server_json("a").dump();
  dup.insert(1, R"("id":"a",)");
  svc_.script("GET", "/servers", Reply::text(200, "[" + dup + "]", "application/json"));
  r = run_sync();
  ASSERT_FALSE(r.ok());
  // A decode failure names the full URL of the request whose body failed.
  EXPECT_EQ(r.error(), "DecodeError: error decoding response body for url (" + svc_.base_url() + "/servers)");
  EXPECT_EQ(svc_.count("GET", "/tunnel/servers"), 0u);
}

// An empty server list is a success with an empty result. retry_enroll logs under its own name,
// and its final line counts the peers from the unscripted /tunnel/servers reply.
TEST_F(ServerSyncTest, RetryEnrollLogsItsOwnLinesAndEmptyListIsFine) {
  // The demo service still lists its three peers: orphans are counted, never joined.
  svc_.script("GET", "/servers", Reply::json(200, util::json::array()));
  framework::log::Capture cap;
  auto r = run_sync(true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(cap.contains("[server_sync] retry_enroll"));
  EXPECT_EQ(cap.messages().back(), "[server_sync] retry_enroll post-enroll peers=3 of servers=0");
}
