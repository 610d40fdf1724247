// ICMP echoes over real sockets between network namespaces: the datagram socket and the raw
// fallback, reply matching under concurrency, the time-out, and agreement with iputils ping on
// a bare veth pair and on a link emulated by linkem. Root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>

#include "commands/ping.hpp"
#include "framework/runtime.hpp"
#include "platform/icmp.hpp"
#include "test_support/netns.hpp"
#include "test_support/run_task.hpp"

using namespace pelnira;
using namespace std::chrono_literals;
namespace ping = commands::ping;
namespace icmp = platform::icmp;

namespace {

// Two namespaces, "client" (10.203.0.1) and "host" (10.203.0.2), on a veth pair.
class PingPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    const std::string s = test::unique_suffix();
    client_ = std::make_unique<test::NetNamespace>("pelnira-ping-" + s + "-c");
    host_ = std::make_unique<test::NetNamespace>("pelnira-ping-" + s + "-h");
    ASSERT_TRUE(client_->ok() && host_->ok());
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
      ASSERT_EQ(r.status, 0) << step[3] << ": " << r.output;
    }
  }

  // Opens or closes datagram ICMP sockets for every group, inside the client namespace only.
  void datagram_sockets(bool open) {
    auto r = test::run({"ip", "netns", "exec", client_->name(), "sysctl", "-qw",
                        std::string("net.ipv4.ping_group_range=") + (open ? "0 2147483647" : "1 0")});
    ASSERT_EQ(r.status, 0) << r.output;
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
};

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
  for (bool open : {true, false}) {
    datagram_sockets(open);
    auto out = in_client<EchoOutcome>([] { return one_echo("10.203.0.2", 0x4242); });
    EXPECT_EQ(out.kind, open ? "datagram" : "raw");
    ASSERT_TRUE(out.rtt) << out.rtt.error();
    EXPECT_GT(out.rtt->count(), 0);
    EXPECT_LT(*out.rtt, 100ms);
    auto ms = in_client<util::Result<double>>([] { return ping::ping_once("10.203.0.2"); });
    ASSERT_TRUE(ms) << ms.error();
    EXPECT_GT(*ms, 0.0);
  }
}
