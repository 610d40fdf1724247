// The echoes of a start for a user, whose program may open no raw socket and whose network
// helper sends them: over a traced chain the program's pings, sweep, traceroute, MTR and path MTU
// probe give the figures of a root start measured beside them; and what code of the user's
// planted in the program could try through the helper (an ICMP socket as before, a session's
// socket in another process, messages that are no echo to one host, floods, another user's pings
// with the same identifier) gets nothing the program's own work does not need. In namespaces of
// the test's own, with users of its own. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/throwaway_user.hpp"
#include "test_support/trace_chain.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelnira::util::json;
namespace test = pelnira::test;

namespace {

struct Probed {
  std::map<std::string, json> results;  // by command
  std::string output;                   // all of it, for a failure's message
  std::string log;                      // its standard error: the helper's log lines among them
};

// The probe started in `ns` as a root start (no user) or as a start for `user`, the sudo way.
Probed probe(const std::string& ns, const test::ThrowawayUser* user, const std::vector<std::string>& commands) {
  std::vector<std::string> vars = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  if (user)
    for (const auto& v : user->sudo_env()) vars.push_back(v);
  std::vector<std::string> argv = {"ip", "netns", "exec", ns};
  for (const auto& w : test::cleared_env(vars)) argv.push_back(w);
  argv.push_back(PELNIRA_ECHO_PROBE);
  argv.insert(argv.end(), commands.begin(), commands.end());
  Probed p;
  const auto r = test::run(argv);
  p.output = r.all;
  p.log = r.errors;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("echo-probe: ")) continue;
    const json j = json::parse(line.substr(12), nullptr, false);
    if (j.is_object()) p.results[j.value("command", "")] = j["result"];
  }
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Two figures of the same path taken at the same time: the same within what scheduling adds.
void expect_close(double ours, double reference, const std::string& what) {
  std::printf("%s: start for a user %.3f ms, root start %.3f ms\n", what.c_str(), ours, reference);
  EXPECT_LE(std::abs(ours - reference), std::max(1.0, 0.1 * reference)) << what << ": " << ours << " against "
                                                                          << reference << " ms";
}

std::string sysctl(const std::string& ns, const std::string& setting) {
  return test::run({"ip", "netns", "exec", ns, "sysctl", "-qw", setting}).all;
}

}  // namespace

TEST(EchoHelper, AStartForAUserMeasuresAsARootStartDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  test::ThrowawayUser player(dir.path() / "home");
  ASSERT_EQ(player.error(), "");
  // client → router 1 → router 2 → target, 2 and 5 ms each way on the first two links; the last
  // one's MTU is 1440.
  test::TraceChain chain;
  ASSERT_EQ(chain.setup({.routers = 2, .link_delays_ms = {2, 5}}), "");
  for (auto [node, ifname] : {std::pair{2, chain.left_if(3)}, std::pair{3, chain.right_if(3)}})
    ASSERT_EQ(chain.exec(node, {"ip", "link", "set", "dev", ifname, "mtu", "1440"}).status, 0);
  // No datagram ICMP socket for anyone: a start for a user needs its helper.
  ASSERT_EQ(sysctl(chain.client().name(), "net.ipv4.ping_group_range=1 0"), "");
  const std::string t = chain.target_v4(), t6 = chain.target_v6(), nobody = "10.77.9.9";
  const std::vector<std::string> commands = {
      "kind", "averaged " + t, "sweep " + t + " " + nobody, "trace " + t + " 3", "trace " + t6 + " 3",
      // The MTR run's 60 rounds, a fifth of a second each.
      "trace " + t + " 60 200", "mtu " + t};

  // Side by side, so that what the machine's load adds meets both alike.
  auto root_run = std::async(std::launch::async, [&] { return probe(chain.client().name(), nullptr, commands); });
  const Probed user = probe(chain.client().name(), &player, commands);
  const Probed root = root_run.get();
  ASSERT_EQ(root.results.size(), commands.size()) << root.output;
  ASSERT_EQ(user.results.size(), commands.size()) << user.output;
  auto of = [](const Probed& p, const std::string& c) { return p.results.at(c); };

  EXPECT_EQ(of(root, "kind"), json({{"kind", "raw"}}));
  EXPECT_EQ(of(user, "kind"), json({{"kind", "helper"}})) << "a start for a user opens no raw socket";

  // The match probe's direct ping: five replies each, the same round trips.
  const json ra = of(root, "averaged " + t), ua = of(user, "averaged " + t);
  ASSERT_TRUE(ra.contains("samples_ms")) << ra;
  ASSERT_TRUE(ua.contains("samples_ms")) << ua;
  EXPECT_EQ(ua["lost"], 0);
  EXPECT_EQ(ra["lost"], 0);
  const double rm = median(ra["samples_ms"]), um = median(ua["samples_ms"]);
  EXPECT_GE(um, 14.0) << "7 ms each way";
  EXPECT_GE(rm, 14.0);
  expect_close(um, rm, "ping");

  // The sweep: a time for the target, null for an address nobody holds.
  for (const auto* p : {&root, &user}) {
    const json s = of(*p, "sweep " + t + " " + nobody);
    ASSERT_EQ(s.size(), 2u) << s;
    EXPECT_EQ(s[0][0], t);
    EXPECT_TRUE(s[0][1].is_number()) << s;
    EXPECT_EQ(s[1], json::array({nobody, nullptr}));
  }

  // Traceroute, both families: the chain's hops.
  const std::vector<std::string> want = {chain.router_v4(1), chain.router_v4(2), t};
  const std::vector<std::string> want6 = {chain.router_v6(1), chain.router_v6(2), t6};
  for (const auto* p : {&root, &user}) {
    for (const auto& [command, hops] : {std::pair{"trace " + t + " 3", want}, std::pair{"trace " + t6 + " 3", want6}}) {
      const json r = of(*p, command);
      ASSERT_TRUE(r.contains("hops")) << command << ": " << r;
      std::vector<std::string> got;
      for (const auto& h : r["hops"]) got.push_back(h["ip"].is_null() ? "" : h["ip"].get<std::string>());
      EXPECT_EQ(got, hops) << (p == &root ? "root: " : "user: ") << command;
    }
  }

  // MTR: every probe answered, the same times hop by hop.
  const json rh = of(root, "trace " + t + " 60 200"), uh = of(user, "trace " + t + " 60 200");
  ASSERT_EQ(rh["hops"].size(), 3u) << rh;
  ASSERT_EQ(uh["hops"].size(), 3u) << uh;
  const double floor_ms[] = {4, 14, 14};
  for (size_t i = 0; i < 3; ++i) {
    const json& r = rh["hops"][i];
    const json& u = uh["hops"][i];
    EXPECT_EQ(u["ip"], r["ip"]);
    for (const json* h : {&r, &u}) {
      EXPECT_EQ((*h)["sent"], 60) << *h;
      EXPECT_EQ((*h)["recv"], 60) << *h;
      EXPECT_GE((*h)["bestMs"].get<double>(), floor_ms[i]) << *h;
    }
    expect_close(u["avgMs"], r["avgMs"], "hop " + std::to_string(i + 1) + " average");
    expect_close(u["bestMs"], r["bestMs"], "hop " + std::to_string(i + 1) + " best");
  }

  // The path MTU probe: router 2's fragmentation-needed answers at the same rung.
  for (const auto* p : {&root, &user}) {
    json m = of(*p, "mtu " + t);
    m.erase("durationMs");
    EXPECT_EQ(m, json({{"pathMtu", 1440}, {"probes", 6}, {"target", t}, {"tunnelBudget", 1380}}))
        << (p == &root ? "root" : "user");
  }
}

TEST(EchoHelper, HandsNoRawSocketAndPassesOnlyTheProgramsOwnAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (const auto missing = test::missing_tools({"nft", "/usr/bin/python3"}); !missing.empty()) PELNIRA_MISSING(missing);
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  test::ThrowawayUser player(dir.path() / "player"), other(dir.path() / "other");
  ASSERT_EQ(player.error(), "");
  ASSERT_EQ(other.error(), "");
  const std::string s = test::unique_suffix();
  test::NetNamespace client("pnrt-echo-" + s + "-c"), target_ns("pnrt-echo-" + s + "-t");
  ASSERT_TRUE(client.ok() && target_ns.ok());
  const std::string target = "10.66.0.2", target6 = "fd66::2";
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "ea" + s, "netns", client.name(), "type", "veth", "peer", "name", "eb" + s, "netns",
            target_ns.name()},
           {"ip", "-n", client.name(), "addr", "add", "10.66.0.1/24", "dev", "ea" + s},
           {"ip", "-n", client.name(), "addr", "add", "fd66::1/64", "dev", "ea" + s, "nodad"},
           {"ip", "-n", target_ns.name(), "addr", "add", target + "/24", "dev", "eb" + s},
           {"ip", "-n", target_ns.name(), "addr", "add", target6 + "/64", "dev", "eb" + s, "nodad"},
           {"ip", "-n", client.name(), "link", "set", "ea" + s, "up"},
           {"ip", "-n", target_ns.name(), "link", "set", "eb" + s, "up"}}) {
    const auto r = test::run(step);
    ASSERT_EQ(r.status, 0) << step[3] << ": " << r.all;
  }
  // Only the other user may open datagram ICMP sockets; the player's program needs its helper.
  const std::string gid = std::to_string(other.gid());
  ASSERT_EQ(sysctl(client.name(), "net.ipv4.ping_group_range=" + gid + " " + gid), "");
  // What reaches the target, counted before anything else sees it: a forged source, anything but
  // ICMP, and the program's echoes of TTL 99, which are dropped so that they get no answer.
  const auto nft = test::run(
      {"ip", "netns", "exec", target_ns.name(), "nft",
       "add table inet pel; add counter inet pel forged; add counter inet pel notecho; add counter inet pel silenced; "
       "add chain inet pel pre { type filter hook prerouting priority -300 ; }; "
       "add rule inet pel pre ip saddr 198.51.100.66 counter name forged; "
       "add rule inet pel pre ip6 saddr 2001:db8::66 counter name forged; "
       "add rule inet pel pre meta l4proto udp counter name notecho; "
       "add rule inet pel pre icmp type echo-request ip ttl 99 counter name silenced drop"});
  ASSERT_EQ(nft.status, 0) << nft.all;
  auto counted = [&](const std::string& counter) {
    const auto r = test::run({"ip", "netns", "exec", target_ns.name(), "nft", "list", "counter", "inet", "pel", counter});
    std::smatch m;
    return std::regex_search(r.output, m, std::regex("packets (\\d+)")) ? std::stoi(m[1]) : -1;
  };

  // The other user pings the target meanwhile, with the identifier the player's code uses, 32
  // zero bytes as the program sends, sequences 1 to 80, 100 ms apart.
  constexpr int kId = 20817;
  const char* pinger =
      "import socket, struct, sys, time\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)\n"
      "s.bind(('', int(sys.argv[2])))\n"
      "s.settimeout(0.02)\n"
      "got = set()\n"
      "for seq in range(1, 81):\n"
      "    s.sendto(struct.pack('!BBHHH', 8, 0, 0, 0, seq) + bytes(32), (sys.argv[1], 0))\n"
      "    end = time.time() + 0.1\n"
      "    while time.time() < end:\n"
      "        try:\n"
      "            data = s.recv(2048)\n"
      "        except socket.timeout:\n"
      "            continue\n"
      "        if data[0] == 0:\n"
      "            got.add(struct.unpack('!H', data[6:8])[0])\n"
      "print('replies', len(got))\n";
  std::vector<std::string> pinger_argv = {"ip", "netns", "exec", client.name()};
  for (const auto& w : other.as_user({"/usr/bin/python3", "-c", pinger, target, std::to_string(kId)})) pinger_argv.push_back(w);
  const std::string id = std::to_string(kId);
  // The player's echoes with the other user's identifier and sequences 1 to 40 go first and wait
  // 5 s; then the other user's pings come, and go on while the ICMP sockets are asked for.
  auto probed = std::async(std::launch::async, [&] {
    return probe(client.name(), &player,
                 {"silent " + target + " " + id + " 40", "raw 2 " + target + " " + id, "raw 3 " + target6 + " " + id,
                  "raw 1 " + target + " " + id, "elsewhere " + target, "forms " + target + " " + target6,
                  "waiting " + target, "rate " + target + " 150", "sessions"});
  });
  std::this_thread::sleep_for(1s);
  const std::string pinged = test::run(pinger_argv).output;
  const Probed p = probed.get();
  ASSERT_EQ(p.results.size(), 9u) << p.output;
  auto result = [&](const std::string& prefix) {
    for (const auto& [command, r] : p.results)
      if (command.starts_with(prefix)) return r;
    return json();
  };

  // No ICMP socket of any kind comes out of the helper, so nothing forged leaves through one and
  // no other user's reply is read from one.
  for (const char* kind : {"raw 1", "raw 2", "raw 3"}) {
    const json r = result(kind);
    EXPECT_EQ(r.value("fd", true), false) << kind << ": " << r;
    EXPECT_EQ(r.value("asked", 0), 64) << kind << ": " << r;
    EXPECT_EQ(r.value("seen", 0), 0) << r;
  }
  EXPECT_EQ(counted("forged"), 0);
  EXPECT_EQ(counted("notecho"), 0);

  // The other user's replies carry the identifier and sequences of echoes of the program's that
  // wait for theirs; none is passed to the session.
  EXPECT_EQ(result("silent"), json({{"sent", 40}, {"answers", 0}, {"refusal", ""}}));
  std::smatch replies;
  ASSERT_TRUE(std::regex_search(pinged, replies, std::regex("replies (\\d+)"))) << pinged;
  EXPECT_GE(std::stoi(replies[1]), 70) << "the other user's pings were answered meanwhile";

  // A copy of a session's socket in another process gets nothing, and cannot claim the program's
  // pid; the program's own echo on it is answered.
  EXPECT_EQ(result("elsewhere"), json({{"child", "nothing"}, {"claim", "Operation not permitted"}, {"program", "echo-reply"}}));

  // Only an echo to one host's address, of a bounded size and wait; a message of another version
  // or size is answered with the helper's version.
  const std::string refusal = "the network helper refused an echo to ", refused = "not-sent: " + refusal;
  const std::map<std::string, std::string> rows = {
      {"an echo to the target", "sent"},
      {"a group", refused + "224.0.0.1: only one host's address is pinged, not a group's or a broadcast"},
      {"the broadcast", refused + "255.255.255.255: only one host's address is pinged, not a group's or a broadcast"},
      {"no host", refused + "0.0.0.0: that address is no host's"},
      {"too large", refused + target + ": an echo carries 1472 bytes at most"},
      {"waited for too long", refused + target + ": an echo is waited for 5000 ms at most"},
      {"another request", "not-sent: the network helper refused echo request 9: no such request"},
      {"another version", "other-version 1"},
      {"a message of another size", "other-version 1"},
      {"an echo to the IPv6 target", "sent"},
      {"an IPv6 group", refused + "ff02::1: only one host's address is pinged, not a group's"},
      {"an IPv4 address as IPv6", refused + "::ffff:" + target + ": an IPv4 address goes by IPv4"},
  };
  const json forms = result("forms");
  ASSERT_EQ(forms["rows"].size(), rows.size()) << forms;
  for (const auto& row : forms["rows"]) EXPECT_EQ(row["answer"], rows.at(row["row"])) << row["row"];

  // The bounds: echoes waiting per session, echoes a second, sessions at once.
  EXPECT_EQ(result("waiting"),
            json({{"sent", 64},
                  {"refusal", refusal + target + ": 64 echoes of its session wait for their answers already"}}));
  // A second's worth at once, and one more for each hundredth of a second the burst took.
  const json rate = result("rate");
  EXPECT_GE(rate.value("sent", 0), 100) << rate;
  EXPECT_LE(rate.value("sent", 0), 101 + rate.value("ms", 0) / 10) << rate;
  EXPECT_EQ(rate.value("refusal", ""), refusal + target + ": it sends 100 echoes a second at most") << rate;
  EXPECT_EQ(result("sessions"),
            json({{"opened", 16},
                  {"refusal", "the network helper refused an echo session: it serves 16 echo sessions at once already"},
                  {"after", "opened"}}));
  // The helper's log says what it refused, as the program was told.
  for (const std::string& line : {std::string("[rights] refused an echo to 224.0.0.1: only one host's address is pinged, not a group's or a broadcast"),
                                  "[rights] refused an echo to " + target + ": it sends 100 echoes a second at most",
                                  std::string("[rights] refused an echo session: it serves 16 echo sessions at once already")})
    EXPECT_NE(p.log.find(line), std::string::npos) << line << "\n" << p.log;
  // What went out were the program's echoes: those it sent with TTL 99 reached the target.
  EXPECT_GE(counted("silenced"), 40 + 64);
}
