// ICMP echoes over real sockets between network namespaces: the datagram socket and the raw
// fallback, reply matching under concurrency, the time-out, and agreement with iputils ping on
// a bare veth pair and on a link emulated by linkem. Times are held from below by the link's
// delay and from above only by iputils ping in the same run; how close they come to the
// nominal figures is bench/ping_bench.cpp's to report. Root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/ping.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "lib/dispatch.hpp"
#include "platform/icmp.hpp"
#include "test_support/linkem.hpp"
#include "test_support/netns.hpp"
#include "test_support/invoke.hpp"
#include "test_support/iputils_ping.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using namespace std::chrono_literals;
namespace ping = commands::ping;
namespace icmp = platform::icmp;

namespace {

// Two namespaces, "client" (10.203.0.1) and "host" (10.203.0.2), on a veth pair or, with a
// delay, through linkem.
class PingPair : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "10.203.0.2";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    const std::string s = test::unique_suffix();
    client_ = std::make_unique<test::NetNamespace>("pelnira-ping-" + s + "-c");
    host_ = std::make_unique<test::NetNamespace>("pelnira-ping-" + s + "-h");
    ASSERT_TRUE(client_->ok() && host_->ok());
  }

  void join_by_veth() {
    const std::string s = test::unique_suffix();
    const std::string va = "ppa" + s, vb = "ppb" + s;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", va, "netns", client_->name(), "type", "veth", "peer", "name", vb, "netns",
              host_->name()},
             {"ip", "-n", client_->name(), "addr", "add", "10.203.0.1/24", "dev", va},
             {"ip", "-n", host_->name(), "addr", "add", "10.203.0.2/24", "dev", vb},
             {"ip", "-n", client_->name(), "link", "set", va, "up"},
             {"ip", "-n", host_->name(), "link", "set", vb, "up"},
         }) {
      auto r = test::run(step);
      ASSERT_EQ(r.status, 0) << step[3] << ": " << r.all;
    }
  }

  void join_by_linkem(double one_way_ms) {
    ASSERT_EQ(link_.start(*client_, "10.203.0.1/24", *host_, "10.203.0.2/24", {.delay_ms = one_way_ms}), "");
  }

  void sysctl(test::NetNamespace& ns, const std::string& setting) {
    auto r = test::run({"ip", "netns", "exec", ns.name(), "sysctl", "-qw", setting});
    ASSERT_EQ(r.status, 0) << r.all;
  }

  // Opens or closes datagram ICMP sockets for every group, inside the client namespace only.
  void datagram_sockets(bool open) {
    sysctl(*client_, std::string("net.ipv4.ping_group_range=") + (open ? "0 2147483647" : "1 0"));
  }

  // Runs a task on a runtime whose threads all live in the client namespace.
  template <typename T>
  T in_client(std::function<framework::Task<T>()> make) {
    return client_->in([&] {
      framework::Runtime rt(2, 2);
      return std::optional<T>(test::run_task(rt, make(), 60s));
    }).value();
  }

  std::unique_ptr<test::NetNamespace> client_, host_;
  test::LinkemLink link_;
};

using test::median;

struct EchoOutcome {
  std::string kind;
  util::Result<std::chrono::nanoseconds> rtt = util::err("not run");
};

framework::Task<EchoOutcome> one_echo(std::string target, uint16_t id) {
  auto client = icmp::open_system_client(co_await boost::asio::this_coro::executor, {});
  if (!client) co_return EchoOutcome{"none", client.take_error()};
  EchoOutcome out{std::string((*client)->kind())};
  out.rtt = co_await (*client)->echo(boost::asio::ip::make_address(target), id, 0, std::vector<uint8_t>(32, 0));
  co_return out;
}

}  // namespace

TEST_F(PingPair, DatagramSocketAndRawFallbackBothReachTheHost) {
  join_by_veth();
  for (bool open : {true, false}) {
    datagram_sockets(open);
    auto out = in_client<EchoOutcome>([] { return one_echo("10.203.0.2", 0x4242); });
    EXPECT_EQ(out.kind, open ? "datagram" : "raw");
    ASSERT_TRUE(out.rtt) << out.rtt.error();
    EXPECT_GT(out.rtt->count(), 0);
    auto ms = in_client<util::Result<double>>([] { return ping::ping_once("10.203.0.2"); });
    ASSERT_TRUE(ms) << ms.error();
    EXPECT_GT(*ms, 0.0);
  }
}

TEST_F(PingPair, RawSocketSkipsOwnRequestsAndOthersReplies) {
  join_by_veth();
  datagram_sockets(false);
  // On loopback a raw socket sees our request before the reply; only the reply counts.
  auto loop = in_client<EchoOutcome>([] { return one_echo("127.0.0.1", 0x0101); });
  ASSERT_TRUE(loop.rtt) << loop.rtt.error();
  EXPECT_EQ(loop.kind, "raw");
  // The system resolver, answered from the hosts file.
  auto named = in_client<util::Result<double>>([] { return ping::ping_once("localhost"); });
  EXPECT_TRUE(named) << named.error();
  auto v6 = in_client<util::Result<double>>([] { return ping::ping_once("::1"); });
  EXPECT_EQ(v6 ? "reply" : v6.error(),
            "Ping to ::1 (::1) failed: io error: Address family not supported by protocol (os error 97)");
}

TEST_F(PingPair, UnansweredEchoTimesOutAfterThreeSeconds) {
  join_by_veth();
  sysctl(*host_, "net.ipv4.icmp_echo_ignore_all=1");
  for (bool open : {true, false}) {
    datagram_sockets(open);
    // iputils ping waits out its own 3 s beside ours: what the machine adds to a wait, it adds
    // to both.
    auto reference = std::async(std::launch::async, [&] { return test::iputils_unanswered_s(*client_, kHost, 3); });
    const auto start = std::chrono::steady_clock::now();
    auto r = in_client<util::Result<double>>([] { return ping::ping_once(kHost); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r ? "reply" : r.error(), "Ping to 10.203.0.2 (10.203.0.2) failed: Request timeout for icmp_seq 0");
    EXPECT_GE(took, 2900ms);
    const double reference_s = reference.get();
    EXPECT_LE(std::chrono::duration<double>(took).count(), 1.1 * reference_s) << "iputils waited " << reference_s << " s";
  }
}

TEST_F(PingPair, EchoesAtOnceToOneHostEachGetTheirOwnReply) {
  join_by_linkem(20);
  for (bool open : {true, false}) {
    datagram_sockets(open);
    // The second echo leaves 10 ms after the first: taking the first's reply would show ~10 ms.
    auto both = in_client<std::vector<util::Result<std::chrono::nanoseconds>>>(
        []() -> framework::Task<std::vector<util::Result<std::chrono::nanoseconds>>> {
          auto ex = co_await boost::asio::this_coro::executor;
          std::promise<util::Result<std::chrono::nanoseconds>> first;
          auto one = [](std::string t, uint16_t id,
                        std::promise<util::Result<std::chrono::nanoseconds>>* out) -> framework::Task<void> {
            auto r = co_await one_echo(t, id);
            out->set_value(r.rtt);
          };
          boost::asio::co_spawn(ex, one(kHost, 0x1111, &first), boost::asio::detached);
          co_await framework::sleep_for(10ms);
          auto second = co_await one_echo(kHost, 0x2222);
          auto f = first.get_future();
          while (f.wait_for(0s) != std::future_status::ready) co_await framework::sleep_for(1ms);
          co_return std::vector<util::Result<std::chrono::nanoseconds>>{f.get(), second.rtt};
        });
    for (const auto& r : both) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_GE(*r, 39ms) << (open ? "datagram" : "raw");
    }
    // And a burst of full pings at once.
    auto burst = in_client<int>([]() -> framework::Task<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ok = std::make_shared<std::atomic<int>>(0);
      auto done = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < 8; ++i) {
        auto one = [](std::shared_ptr<std::atomic<int>> ok, std::shared_ptr<std::atomic<int>> done) -> framework::Task<void> {
          auto r = co_await ping::ping_once(kHost);
          if (r && *r >= 39.0) ++*ok;
          ++*done;
        };
        boost::asio::co_spawn(ex, one(ok, done), boost::asio::detached);
      }
      while (*done < 8) co_await framework::sleep_for(2ms);
      co_return ok->load();
    });
    EXPECT_EQ(burst, 8);
  }
}

namespace {

// measure_ping and measure_ping_averaged through the dispatcher, with iputils ping in the same
// run: the three medians, and iputils' round trips.
struct Medians {
  double ours_single = -1, ours_averaged = -1, iputils = -1;
  std::vector<double> theirs;
};

// The figures are taken in turns, so that a change of load on the machine meets both sides.
Medians compare_with_iputils(test::NetNamespace& client) {
  Medians m;
  std::vector<double> singles, theirs;
  auto iputils = [&](int count) {
    auto t = test::iputils_ping_times(client, "10.203.0.2", count);
    theirs.insert(theirs.end(), t.begin(), t.end());
  };
  client.in([&] {
    test::TempDir tmp;
    framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
    framework::ipc::Dispatcher d{app};
    lib::register_commands(d);
    for (int round = 0; round < 3; ++round) {
      // At iputils' own pace (-i 0.2): an idle path is slower than a warm one on both sides.
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(200ms);
        auto r = test::invoke(d, "measure_ping", {{"target", "10.203.0.2"}});
        if (r) singles.push_back(std::stod(*r));
      }
      iputils(3);
    }
    auto avg = test::invoke(d, "measure_ping_averaged", {{"target", "10.203.0.2"}});
    if (avg) m.ours_averaged = median(util::json::parse(*avg)["samples_ms"].get<std::vector<double>>());
    iputils(4);
    return true;
  });
  if (singles.size() == 9) m.ours_single = median(singles);
  if (theirs.size() >= 12) m.iputils = median(theirs);
  m.theirs = theirs;
  std::printf("median round trip, ms: measure_ping %.4f, measure_ping_averaged %.4f, iputils ping %.4f\n",
              m.ours_single, m.ours_averaged, m.iputils);
  return m;
}

}  // namespace

TEST_F(PingPair, AgreesWithIputilsPingOnBareVeth) {
  join_by_veth();
  datagram_sockets(true);
  auto m = compare_with_iputils(*client_);
  ASSERT_GT(m.iputils, 0);
  ASSERT_GT(m.ours_single, 0);
  ASSERT_GT(m.ours_averaged, 0);
  // Every echo opens a fresh socket, where iputils keeps one: on an idle machine that costs about
  // 0.15 ms on a link of 0.07 ms. The bound still fails a reply matched late or timed in user space.
  EXPECT_LE(m.ours_single, test::reference_bound(m.theirs, 0.5));
  EXPECT_LE(m.ours_averaged, test::reference_bound(m.theirs, 0.5));
}

TEST_F(PingPair, AgreesWithIputilsPingThroughLinkem) {
  join_by_linkem(20);
  datagram_sockets(true);
  auto m = compare_with_iputils(*client_);
  ASSERT_GT(m.iputils, 39.0);
  EXPECT_GE(m.ours_single, 40.0) << "20 ms each way";
  EXPECT_GE(m.ours_averaged, 40.0);
  const double tolerance = std::max(0.2, 0.02 * m.iputils);
  EXPECT_LE(m.ours_single, test::reference_bound(m.theirs, tolerance));
  EXPECT_LE(m.ours_averaged, test::reference_bound(m.theirs, tolerance));
}

TEST_F(PingPair, SweepAnswersInOrderWithNullsForFailures) {
  join_by_veth();
  // Names come from this table only, so no lookup leaves the machine; the echoes are real.
  ping::Environment env;
  env.lookup = [](const std::string& host) -> util::Result<std::vector<services::net::SocketAddr>> {
    if (host == "relay-1.test") return std::vector{*services::net::SocketAddr::parse("10.203.0.2:0")};
    return util::err("Name or service not known");
  };
  ping::ScopedEnvironment scoped(env);
  std::vector<std::string> lines;
  std::mutex m;
  const int sink = framework::log::add_sink([&](const framework::log::Record& r) {
    if (r.target != "pelnira_app_lib::commands::ping") return;
    std::lock_guard l(m);
    lines.push_back(r.message);
  });
  util::json node = {{"id", "r1"}, {"name", "relay-1"}, {"ip", "relay-1.test"}, {"location", "Istanbul, Turkey"},
                     {"wg_port", 51820}, {"api_port", 8000}};
  util::json gone = node, mute = node;
  gone["id"] = "r2", gone["name"] = "relay-2", gone["ip"] = "relay-2.test";
  mute["id"] = "r3", mute["name"] = "relay-3", mute["ip"] = "10.203.0.77";
  std::string answer;
  client_->in([&] {
    test::TempDir tmp;
    framework::App app{{.paths = framework::paths_under(tmp.path()), .main_loop = nullptr}};
    framework::ipc::Dispatcher d{app};
    lib::register_commands(d);
    auto r = test::invoke(d, "ping_server_nodes", {{"nodes", util::json::array({node, gone, mute})}});
    answer = r ? *r : r.error();
    return true;
  });
  framework::log::remove_sink(sink);
  auto j = util::json::parse(answer);
  ASSERT_EQ(j.size(), 3u) << answer;
  EXPECT_EQ(j[0][0], "r1");
  EXPECT_TRUE(j[0][1].is_number());
  EXPECT_EQ(j[1], util::json::parse(R"(["r2",null])"));
  EXPECT_EQ(j[2], util::json::parse(R"(["r3",null])"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[ping\] relay-1 \(relay-1\.test\) -> \d+\.\d ms)"))) << lines[0];
  EXPECT_EQ(lines[1], "[ping] relay-2 (relay-2.test) failed: Failed to resolve 'relay-2.test': Name or service not known");
  EXPECT_EQ(lines[2], "[ping] relay-3 (10.203.0.77) failed: Ping to 10.203.0.77 (10.203.0.77) failed: Request timeout for icmp_seq 0");
}
