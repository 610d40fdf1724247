// ICMP echo measurement with an in-memory echo client and lookup: the packet layout, the
// resolution rule, one echo's texts, the averaged ping and its trimmed mean, the sweep, and the
// ping monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "commands/ping.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "lib/dispatch.hpp"
#include "platform/icmp.hpp"
#include "services/net.hpp"
#include "services/server_node.hpp"
#include "test_support/error_of.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_echo.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using namespace std::chrono_literals;
using namespace std::string_literals;
using util::json;
namespace icmp = platform::icmp;
namespace net = services::net;
namespace ping = commands::ping;

namespace {

// Log records written while it lives.
class LogCapture {
 public:
  // The sink formats each record as "LEVEL target message". It captures this, so it must be
  // removed before the object dies, which the destructor does. The mutex guards the list because
  // records may arrive from other threads.
  LogCapture() {
    id_ = framework::log::add_sink([this](const framework::log::Record& r) {
      std::lock_guard l(m_);
      lines_.push_back(std::string(framework::log::level_name(r.level)) + " " + r.target + " " + r.message);
    });
  }
  ~LogCapture() { framework::log::remove_sink(id_); }
  // Returns a copy taken under the lock, so callers can compare it while more records arrive.
  std::vector<std::string> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  int id_;
  // mutable so that the const lines() can still lock it.
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// Members are built in declaration order, and that order matters. tmp must exist before app uses
// its path, app before the dispatcher, and echo before env reads its environment.
struct PingFixture {
  test::TempDir tmp;
  framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
  framework::ipc::Dispatcher d{app};
  std::shared_ptr<test::MemoryEcho> echo = std::make_shared<test::MemoryEcho>();
  // While this lives, ping_once and the ping commands reach the in-memory echo instead of the
  // network, as the PingOnce test relies on.
  ping::ScopedEnvironment env{echo->environment()};
  std::shared_ptr<services::ping_monitor::PingMonitorState> monitor =
      std::make_shared<services::ping_monitor::PingMonitorState>();

  PingFixture() {
    // The monitor state is put in app state so the dispatched ping monitor commands can find it.
    app.state().manage(monitor);
    lib::register_commands(d);
  }
  // Dispatches by command name, giving the reply text or the error text.
  util::Result<std::string> call(const std::string& cmd, json args = json::object()) {
    return test::invoke(d, cmd, std::move(args));
  }
  template <typename T>
  T run(framework::Task<T> t) {
    // Drives the task to completion on the app's own runtime.
    return test::run_task(app.runtime(), std::move(t));
  }
};

// Builds a node object with all six fields the ServerNode reader requires. Tests remove one field
// to provoke a missing-field error.
json node(const std::string& id, const std::string& name, const std::string& ip) {
  return {{"id", id}, {"name", name}, {"ip", ip}, {"location", "Istanbul, Turkey"}, {"wg_port", 51820},
          {"api_port", 8000}};
}

}  // namespace

// An echo request is an 8-byte header plus the payload, so a 32-byte payload gives 40 bytes. Its
// type is 8 and its code is 0.
TEST(IcmpPacket, EchoRequestLayoutChecksumAndParse) {
  const std::vector<uint8_t> payload(32, 0);
  auto p = icmp::build_echo_request(0x1234, 7, payload);
  ASSERT_EQ(p.size(), 40u);
  EXPECT_EQ(p[0], 8);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(icmp::checksum(p), 0) << "a packet with its checksum sums to zero";
  // Header words 0x0800 + 0x1234 + 0x0007 = 0x1a3b; its complement is the checksum.
  EXPECT_EQ((p[2] << 8) | p[3], 0xffff - 0x1a3b);
  // The parse gives back the identifier, the sequence and the body after the 8-byte header.
  auto m = icmp::parse_message(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->identifier, 0x1234);
  EXPECT_EQ(m->sequence, 7);
  EXPECT_EQ(m->body.size(), 32u);
  // Flipping one body bit breaks the checksum, so verify must be turned off for the message to
  // parse.
  p[10] ^= 1;
  EXPECT_FALSE(icmp::parse_message(p)) << "a corrupted message is refused";
  EXPECT_TRUE(icmp::parse_message(p, /*verify=*/false));
  // Seven bytes are shorter than the 8-byte header, so the message is refused.
  EXPECT_FALSE(icmp::parse_message(std::span(p).first(7)));
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  // With an odd length, the last byte counts as the high byte of a word padded with zero. Here
  // 0x0102 + 0x0300 = 0x0402, and the checksum is its complement, 0xfbfd.
  EXPECT_EQ(icmp::checksum(odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

TEST(IcmpPacket, QuotedEchoInsideTimeExceeded) {
  // An IPv4 header (20 bytes) to 10.0.0.9 carrying an echo request, quoted in a time exceeded.
  auto request = icmp::build_echo_request(0xbeef, 3, std::vector<uint8_t>(32, 0));
  std::vector<uint8_t> ip = {0x45, 0, 0, 60, 0, 0, 0, 0, 1, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 9};
  std::vector<uint8_t> quoted = ip;
  quoted.insert(quoted.end(), request.begin(), request.begin() + 8);  // routers quote 8 bytes
  // Type 11 is time exceeded. The checksum field stays zero while the sum is computed, and the sum
  // is then written big-endian into bytes 2 and 3.
  std::vector<uint8_t> error = {11, 0, 0, 0, 0, 0, 0, 0};
  error.insert(error.end(), quoted.begin(), quoted.end());
  const uint16_t sum = icmp::checksum(error);
  error[2] = static_cast<uint8_t>(sum >> 8);
  error[3] = static_cast<uint8_t>(sum);

  auto m = icmp::parse_message(error);
  ASSERT_TRUE(m);
  // The destination comes from the quoted IP header, and the identifier and sequence from the 8
  // quoted echo bytes.
  auto q = icmp::quoted_echo(*m);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->destination.to_string(), "10.0.0.9");
  EXPECT_EQ(q->identifier, 0xbeef);
  EXPECT_EQ(q->sequence, 3);

  auto outer = ip;
  // The total length field is set to the real size of the outer packet, 20 plus the ICMP message.
  outer[3] = static_cast<uint8_t>(20 + error.size());
  outer.insert(outer.end(), error.begin(), error.end());
  auto packet = icmp::parse_ipv4(outer);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->source.to_string(), "10.0.0.1");
  EXPECT_EQ(packet->protocol, 1);
  EXPECT_EQ(packet->payload.size(), error.size());
  // Nineteen bytes are shorter than a minimal IPv4 header, so the packet is refused.
  EXPECT_FALSE(icmp::parse_ipv4(std::span(outer).first(19)));
}

// Address literals come back unchanged. Names are looked up, and the first IPv4 answer wins even
// when an IPv6 answer comes earlier; a name with only IPv6 answers falls back to the first of
// those. "host:port" is not a literal, so it is looked up and fails.
TEST(ResolveTarget, RuleAndTexts) {
  auto echo = std::make_shared<test::MemoryEcho>();
  echo->host("dual", {"2001:db8::1", "10.1.1.1", "2001:db8::2", "10.1.1.2"});
  echo->host("v6only", {"2001:db8::7"});
  echo->host("empty", {});
  // The lookup is taken from the echo's environment and passed in explicitly, so no fixture is
  // needed.
  const auto lookup = echo->environment().lookup;
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"10.9.8.7", "10.9.8.7"},
      {"::1", "::1"},
      {"dual", "10.1.1.1"},
      {"v6only", "2001:db8::7"},
      {"1.2.3.4:27015", "error: Failed to resolve '1.2.3.4:27015': not known"},
      {"empty", "error: Failed to resolve 'empty': no addresses"},
      // The whole text or nothing: a NUL does not end an address early.
      {"127.0.0.1\0zzz"s, "error: Failed to resolve '127.0.0.1\0zzz': not known"s},
      {"::1\0"s, "error: Failed to resolve '::1\0': not known"s},
  };
  for (const auto& c : cases) {
    auto r = net::resolve_target(c.host, lookup);
    // Folds success and failure into one string so each case compares against a single expected
    // text.
    EXPECT_EQ(r ? r->to_string() : "error: " + r.error(), c.want) << c.host;
  }
  // A text containing a NUL is not taken as a literal, so it goes to the lookup whole.
  EXPECT_EQ(echo->lookups(),
            (std::vector<std::string>{"dual", "v6only", "1.2.3.4:27015", "empty", "127.0.0.1\0zzz"s, "::1\0"s}))
      << "literals are never looked up";
  // Nor does the system's resolver look up the part before a NUL: the text names no host.
  for (const std::string& host : {"localhost\0.evil"s, "127.0.0.1\0zzz"s}) {
    // Without a lookup argument, resolve_target uses the system resolver, and its error text is
    // checked here.
    auto r = net::resolve_target(host);
    EXPECT_EQ(r ? r->to_string() : r.error(), "Failed to resolve '" + host + "': Name or service not known");
  }
}

// Every case fits the rule of dropping one lowest and one highest sample and averaging the rest,
// with no value below three samples. For example, {10, 12, 11, 40, 1} drops 1 and 40 and gives (10
// + 11 + 12) / 3 = 11. In {10, 10, 10, 50}, only one 10 is dropped along with 50, giving 10.
TEST(TrimmedMean, Table) {
  struct Case {
    std::vector<double> samples;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{4.0, 5.0}, std::nullopt},
      {{9.0, 1.0, 5.0}, 5.0},
      {{4.0, 1.0, 3.0, 2.0}, 2.5},
      {{10.0, 12.0, 11.0, 40.0, 1.0}, 11.0},
      {{10.0, 10.0, 10.0, 50.0}, 10.0},
      {{7.0, 7.0, 7.0}, 7.0},
  };
  for (const auto& c : cases) {
    const auto before = c.samples;
    EXPECT_EQ(ping::trimmed_mean(c.samples), c.want);
    // The samples passed in are left unchanged.
    EXPECT_EQ(c.samples, before);
  }
}

TEST(PingOnce, ReplyRequestAndFailureTexts) {
  PingFixture f;
  f.echo->host("relay.test", {"10.0.0.5"});
  // Replies are queued per address and used in order. 23,456,000 ns is 23.456 ms, and 2 s + 5 ns
  // is 2000.000005 ms, so nanosecond precision survives.
  f.echo->reply("10.0.0.5", 23'456'000ns);
  f.echo->reply("10.0.0.5", 2s + 5ns);
  EXPECT_DOUBLE_EQ(*f.run(ping::ping_once("relay.test")), 23.456);
  EXPECT_DOUBLE_EQ(*f.run(ping::ping_once("10.0.0.5")), 2000.000005);
  // The first echo went to the resolved address with sequence 0 and 32 zero bytes.
  auto sent = f.echo->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "10.0.0.5");
  EXPECT_EQ(sent[0].sequence, 0);
  EXPECT_EQ(sent[0].payload, std::vector<uint8_t>(32, 0));

  // A send failure is wrapped as "Ping to host (address) failed: ...", which names both the text
  // given and the resolved address.
  f.echo->fail("10.0.0.6", "io error: No route to host (os error 113)");
  EXPECT_EQ(f.run(ping::ping_once("10.0.0.6")).error(),
            "Ping to 10.0.0.6 (10.0.0.6) failed: io error: No route to host (os error 113)");
  // The name resolves, but no reply is queued, so the echo times out.
  f.echo->host("quiet.test", {"10.0.0.7"});
  EXPECT_EQ(f.run(ping::ping_once("quiet.test")).error(),
            "Ping to quiet.test (10.0.0.7) failed: Request timeout for icmp_seq 0");
  // A lookup failure is returned without the "Ping to" wrapper.
  EXPECT_EQ(f.run(ping::ping_once("nowhere.test")).error(), "Failed to resolve 'nowhere.test': not known");
  // Client creation fails, which reports a different error from a failed echo.
  f.echo->refuse_client("Operation not permitted (os error 1)");
  EXPECT_EQ(f.run(ping::ping_once("10.0.0.5")).error(),
            "Failed to create ping client: Operation not permitted (os error 1)");
}

// Each run sends five echoes. The average is the trimmed mean of the replies that came back, so
// fewer than three replies is an error. In the second case, 30, 10 and 20 drop 10 and 30 to give
// 20, with two lost.
TEST(PingAveraged, OutcomesByReplyCount) {
  struct Case {
    std::vector<int> replies_ms;  // per echo, -1 for a lost one
    std::string want;
  };
  const std::vector<Case> cases = {
      {{10, 12, 11, 40, 1}, R"({"avg_ms":11.0,"samples_ms":[10.0,12.0,11.0,40.0,1.0],"lost":0})"},
      {{-1, 30, -1, 10, 20}, R"({"avg_ms":20.0,"samples_ms":[30.0,10.0,20.0],"lost":2})"},
      {{-1, 5, -1, -1, 6}, "Could not reach h.test: only 2 of 5 pings returned."},
      {{-1, -1, -1, -1, -1}, "Could not reach h.test: only 0 of 5 pings returned."},
  };
  for (const auto& c : cases) {
    PingFixture f;
    f.echo->host("h.test", {"10.2.0.1"});
    for (int ms : c.replies_ms) {
      if (ms < 0)
        f.echo->fail("10.2.0.1", "Request timeout for icmp_seq 0");
      else
        f.echo->reply("10.2.0.1", std::chrono::milliseconds(ms));
    }
    auto r = f.run(ping::ping_averaged("h.test"));
    EXPECT_EQ(r ? util::to_text(ping::to_json(*r)) : r.error(), c.want);
    EXPECT_EQ(f.echo->sent().size(), 5u);
    // Five lookups for five echoes show that the name is resolved again before each echo.
    EXPECT_EQ(f.echo->lookups().size(), 5u) << "the name is resolved for every echo";
  }
}

// Five echoes have four gaps between them, so the 40 ms pause gives a lower bound of 160 ms. No
// reply is queued, so the result is an error.
TEST(PingAveraged, WaitsBetweenEchoes) {
  auto echo = std::make_shared<test::MemoryEcho>();
  auto env = echo->environment();
  env.pause = 40ms;
  ping::ScopedEnvironment scoped(env);
  framework::Runtime rt(2, 2);
  const auto start = std::chrono::steady_clock::now();
  auto r = test::run_task(rt, ping::ping_averaged("10.3.0.1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 160ms) << "four pauses";
  EXPECT_FALSE(r);
}

TEST(PingCommands, MeasureAnswers) {
  PingFixture f;
  f.echo->reply("10.0.0.5", 23'456'000ns);
  // The reply is given in milliseconds as plain number text.
  EXPECT_EQ(*f.call("measure_ping", {{"target", "10.0.0.5"}}), "23.456");
  // The single queued reply was used by the first call, so the second call times out.
  EXPECT_EQ(f.call("measure_ping", {{"target", "10.0.0.5"}}).error(),
            "Ping to 10.0.0.5 (10.0.0.5) failed: Request timeout for icmp_seq 0");
  // Replies of 1 to 5 ms trim to 2, 3 and 4, which average to 3.
  for (int i = 0; i < 5; ++i) f.echo->reply("10.0.0.5", std::chrono::milliseconds(i + 1));
  EXPECT_EQ(*f.call("measure_ping_averaged", {{"target", "10.0.0.5"}}),
            R"({"avg_ms":3.0,"samples_ms":[1.0,2.0,3.0,4.0,5.0],"lost":0})");
  // A missing target is an argument error from the dispatcher.
  EXPECT_EQ(f.call("measure_ping", json::object()).error(),
            "invalid args `target` for command `measure_ping`: command measure_ping missing required key target");
}

TEST(PingCommands, SweepPairsInOrderWithLogLines) {
  PingFixture f;
  LogCapture log;
  f.echo->host("fra.relay.test", {"10.0.0.1"});
  f.echo->reply("10.0.0.1", 23'456'000ns);
  f.echo->reply("10.0.0.3", 5ms);
  json nodes = json::array({node("fra", "fra-1", "fra.relay.test"), node("gone", "gone-1", "gone.relay.test"),
                            node("mute", "mute-1", "10.0.0.2"),
                            json::array({"fra", "fra-2", "10.0.0.3", "Frankfurt, Germany", 51820, 8000})});
  EXPECT_EQ(*f.call("ping_server_nodes", {{"nodes", nodes}}), R"([["fra",23.456],["gone",null],["mute",null],["fra",5.0]])");
  // Every log line carries this target and then the message.
  const std::string t = "pelnira_app_lib::commands::ping ";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO " + t + "[ping] fra-1 (fra.relay.test) -> 23.5 ms",
                             "WARN " + t + "[ping] gone-1 (gone.relay.test) failed: Failed to resolve 'gone.relay.test': not known",
                             "WARN " + t + "[ping] mute-1 (10.0.0.2) failed: Ping to 10.0.0.2 (10.0.0.2) failed: Request timeout for icmp_seq 0",
                             "INFO " + t + "[ping] fra-2 (10.0.0.3) -> 5.0 ms",
                         }));
  EXPECT_EQ(*f.call("ping_server_nodes", {{"nodes", json::array()}}), "[]");
  // Three echoes were sent: fra-1, mute-1 and fra-2. gone-1 failed to resolve and sent nothing,
  // and the empty list sent nothing.
  EXPECT_EQ(f.echo->sent().size(), 3u);
  // A node whose address holds a NUL is no address: nothing is sent to what comes before it.
  f.echo->reply("10.0.0.1", 5ms);
  EXPECT_EQ(*f.call("ping_server_nodes", {{"nodes", json::array({node("nul", "nul-1", "10.0.0.1\0zzz"s)})}}),
            R"([["nul",null]])");
  auto nul = f.call("measure_ping", {{"target", "10.0.0.1\0zzz"s}});
  EXPECT_EQ(nul ? *nul : nul.error(), "Failed to resolve '10.0.0.1\0zzz': not known"s);
  EXPECT_EQ(f.echo->sent().size(), 3u);
}

// Every node is read before any echo is sent. A valid first node followed by a bad one fails the
// whole call with nothing sent.
TEST(PingCommands, BadNodeFailsBeforeAnyEcho) {
  PingFixture f;
  json missing = node("a", "a", "10.0.0.1");
  missing.erase("api_port");
  const std::string pre = "invalid args `nodes` for command `ping_server_nodes`: ";
  struct Case {
    json nodes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::array({node("ok", "ok", "10.0.0.1"), missing}), pre + "missing field `api_port`"},
      {json::array({json::array({"a", "b", "10.0.0.1", "x", 1})}),
       pre + "invalid length 5, expected struct ServerNode with 6 elements"},
      {json::array({json::array({"a", "b", "10.0.0.1", "x", 1, 2, 3})}),
       pre + "invalid length 7, expected struct ServerNode with 6 elements"},
      {json::array({json::array({"a", "b", "10.0.0.1", "x", 1, "2"})}),
       pre + "invalid type: a string, expected u16 for field `api_port`"},
      {json::array({42}), pre + "invalid type: integer `42`, expected struct ServerNode"},
  };
  // error_of takes the error text out of the command's result.
  for (const auto& c : cases) EXPECT_EQ(test::error_of(f.call("ping_server_nodes", {{"nodes", c.nodes}})), c.want);
  EXPECT_TRUE(f.echo->sent().empty());
}

// A node read from its JSON text as the reader meets it: a member of the wrong type, or one
// given twice, fails before a missing one is noticed; keys of other names are skipped, also when
// given twice.
TEST(ServerNodeReading, WrongTypeBeforeMissingOtherKeysSkipped) {
  // These six valid fields match the ServerNode expected for the read cases.
  const std::string full = R"("id":"a","name":"b","ip":"10.0.0.1","location":"x","wg_port":1,"api_port":2)";
  struct Case {
    std::string text;
    std::string want;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"({"wg_port":"51820"})", "invalid type: a string, expected u16 for field `wg_port`"},
      {R"({"id":"a","api_port":70000})", "invalid value: integer `70000`, expected u16 for field `api_port`"},
      {R"({"location":null,"id":"a"})", "invalid type: null, expected a string for field `location`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string for field `name`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"ip":"1","ip":"2","wg_port":1})", "duplicate field `ip`"},
      {R"({"id":"a","name":"b"})", "missing field `ip`"},
      {"{}", "missing field `id`"},
      {"{" + full + R"(,"extra":[1,{"deep":true}]})", ""},
      {"{" + full + R"(,"extra":1,"extra":"again"})", ""},
      {R"({"zz":{},"zz":null,)" + full + "}", ""},
  };
  for (const auto& c : cases) {
    // Repeated members are marked so that the node reader can report duplicates. Without this,
    // parse_strict would refuse them itself.
    auto v = util::parse_strict(c.text, {.mark_repeated_members = true});
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    // Cases show the reader reporting errors as it meets members. A wrong type, such as a wg_port
    // string or 70000 beyond the u16 limit of 65535, is reported before any missing field.
    auto n = services::server_node_from_json(*v);
    if (c.want.empty()) {
      ASSERT_TRUE(n.ok()) << c.text << ": " << n.error();
      EXPECT_EQ(*n, (services::ServerNode{"a", "b", "10.0.0.1", "x", 1, 2})) << c.text;
    } else {
      EXPECT_EQ(n.ok() ? "read" : n.error(), c.want) << c.text;
    }
  }
}

// Without a selection, the refresh fails before measuring anything, so no event is published and
// no echo is sent.
TEST(PingMonitor, RefreshBeforeSelectionFails) {
  PingFixture f;
  int events = 0;
  f.app.events().listen("node-ping", [&](const std::string&) { ++events; });
  EXPECT_EQ(f.call("refresh_node_ping").error(), "No node selected");
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(f.echo->sent().empty());
}

// The second selection replaces the first, so the refresh measures node b at 10.0.0.2.
TEST(PingMonitor, MeasuresLatestSelectionAndPublishes) {
  PingFixture f;
  std::mutex m;
  std::vector<std::string> events;
  f.app.events().listen("node-ping", [&](const std::string& p) {
    std::lock_guard l(m);
    events.push_back(p);
  });
  EXPECT_EQ(*f.call("set_selected_node", {{"node", node("a", "node-a", "10.0.0.1")}}), "null");
  EXPECT_EQ(*f.call("set_selected_node", {{"node", node("b", "node-b", "10.0.0.2")}}), "null");
  f.echo->reply("10.0.0.2", 12'500'000ns);
  // Wall-clock milliseconds taken before the refresh give a lower bound for the reply's timestamp.
  const uint64_t before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto reply = f.call("refresh_node_ping");
  ASSERT_TRUE(reply) << reply.error();
  auto j = json::parse(*reply);
  // The timestamp varies from run to run, so only the text before it is compared exactly.
  EXPECT_EQ(reply->substr(0, reply->find("\"timestamp\":")),
            R"({"node_id":"b","node_name":"node-b","user_to_node_ms":12.5,"node_to_server_ms":32.0,)");
  EXPECT_GE(j["timestamp"].get<uint64_t>(), before);
  // Thirteen digits place the timestamp in milliseconds since the epoch.
  EXPECT_EQ(std::to_string(j["timestamp"].get<uint64_t>()).size(), 13u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], *reply);
  {
    // The stored last ping serializes to the same text as the reply and the published event.
    auto last = f.monitor->last_ping->mutex.try_lock();
    ASSERT_TRUE(f.monitor->last_ping->value);
    EXPECT_EQ(util::to_text(services::ping_monitor::to_json(*f.monitor->last_ping->value)), *reply);
  }

  // An unanswered echo is no error: 0.0, still published and stored.
  auto second = json::parse(*f.call("refresh_node_ping"));
  // No reply is queued for this second refresh, so the user-to-node latency is 0.0, not an error.
  EXPECT_EQ(second["user_to_node_ms"], 0.0);
  EXPECT_EQ(second["node_to_server_ms"], 32.0);
  EXPECT_EQ(events.size(), 2u);

  // A new selection empties the last ping.
  EXPECT_EQ(*f.call("set_selected_node", {{"node", node("c", "node-c", "10.0.0.3")}}), "null");
  // Selecting node c clears the stored last ping.
  auto last = f.monitor->last_ping->mutex.try_lock();
  EXPECT_FALSE(f.monitor->last_ping->value);
}

// Two refreshes run at once. Each takes one of the queued 1 ms and 2 ms replies, so their sum of 3
// shows that neither reply was used twice, and both publish an event.
TEST(PingMonitor, OverlappingRefreshesBothPublish) {
  PingFixture f;
  std::atomic<int> events{0};
  f.app.events().listen("node-ping", [&](const std::string&) { ++events; });
  // The selection is set by calling the task directly rather than through the dispatcher.
  f.run(ping::set_selected_node(*f.monitor, *services::server_node_from_json(node("a", "a", "10.0.0.1"))));
  f.echo->reply("10.0.0.1", 1ms);
  f.echo->reply("10.0.0.1", 2ms);
  std::promise<util::Result<services::ping_monitor::NodePing>> p1, p2;
  // Takes everything as parameters, which the coroutine frame keeps, and hands the refresh result
  // back through the promise.
  auto both = [](framework::App* app, services::ping_monitor::PingMonitorState* s,
                 std::promise<util::Result<services::ping_monitor::NodePing>>* out) -> framework::Task<void> {
    out->set_value(co_await ping::refresh_node_ping(*app, *s));
  };
  f.app.spawn(both(&f.app, f.monitor.get(), &p1));
  f.app.spawn(both(&f.app, f.monitor.get(), &p2));
  // Each get blocks until its spawned task has set a value.
  auto r1 = p1.get_future().get();
  auto r2 = p2.get_future().get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->user_to_node_ms + r2->user_to_node_ms, 3.0);
  EXPECT_EQ(events, 2);
  auto last = f.monitor->last_ping->mutex.try_lock();
  ASSERT_TRUE(f.monitor->last_ping->value);
}
