// tools/linkem between namespaces, measured with iputils ping: the delay of a chain of two links
// through a router, and loss. linkem runs in user space and is late itself on a busy machine, so
// its delays are held from below here; how close it keeps to them is bench/linkem_bench.cpp's to
// report. Root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "test_support/iputils_ping.hpp"
#include "test_support/linkem.hpp"
#include "test_support/netns.hpp"

using namespace pelnira;

namespace {

struct PingSummary {
  size_t received = 0;
  double min = 0, max = 0;
};

PingSummary iputils_ping(const test::NetNamespace& from, const std::string& target, int count,
                         const std::string& interval = "0.05") {
  auto times = test::iputils_ping_times(from, target, count, interval);
  PingSummary s;
  s.received = times.size();
  if (times.empty()) return s;
  s.min = *std::min_element(times.begin(), times.end());
  s.max = *std::max_element(times.begin(), times.end());
  return s;
}

}  // namespace

TEST(Linkem, ChainOfTwoLinksAddsBothDelays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN)";
  const std::string s = test::unique_suffix();
  test::NetNamespace a("pelnira-lk-" + s + "-a"), r("pelnira-lk-" + s + "-r"), b("pelnira-lk-" + s + "-b");
  ASSERT_TRUE(a.ok() && r.ok() && b.ok());
  test::LinkemLink first, second;
  ASSERT_EQ(first.start(a, "10.204.1.1/24", r, "10.204.1.2/24", {.delay_ms = 10}), "");
  ASSERT_EQ(second.start(r, "10.204.2.1/24", b, "10.204.2.2/24", {.delay_ms = 5}), "");
  ASSERT_NE(first.dev_a(), second.dev_a());
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "netns", "exec", r.name(), "sysctl", "-qw", "net.ipv4.ip_forward=1"},
           {"ip", "-n", a.name(), "route", "add", "10.204.2.0/24", "via", "10.204.1.2"},
           {"ip", "-n", b.name(), "route", "add", "10.204.1.0/24", "via", "10.204.2.1"},
       }) {
    ASSERT_EQ(test::run(step).status, 0) << step[3];
  }
  // Each link alone and the chain, in turns, so that the machine's load meets all three alike.
  std::vector<double> first_link, second_link, chain;
  for (int round = 0; round < 3; ++round) {
    for (auto [from, target, into] : {std::tuple{&a, "10.204.1.2", &first_link}, std::tuple{&r, "10.204.2.2", &second_link},
                                      std::tuple{&a, "10.204.2.2", &chain}}) {
      const auto t = test::iputils_ping_times(*from, target, 3, "0.05");
      into->insert(into->end(), t.begin(), t.end());
    }
  }
  ASSERT_EQ(first_link.size(), 9u);
  ASSERT_EQ(second_link.size(), 9u);
  ASSERT_EQ(chain.size(), 9u);
  const double first_min = *std::min_element(first_link.begin(), first_link.end());
  const double second_min = *std::min_element(second_link.begin(), second_link.end());
  const double chain_min = *std::min_element(chain.begin(), chain.end());
  EXPECT_GE(first_min, 20.0);
  EXPECT_GE(second_min, 10.0);
  EXPECT_GE(chain_min, 30.0) << "10 ms and 5 ms each way";
  // The chain costs what its links cost, measured alike; a delay applied twice would add 10 ms.
  EXPECT_LT(chain_min, first_min + second_min + 5.0) << "never a third delay";
}

TEST(Linkem, LossAndJitter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN)";
  const std::string s = test::unique_suffix();
  test::NetNamespace a("pelnira-lk-" + s + "-a"), b("pelnira-lk-" + s + "-b");
  ASSERT_TRUE(a.ok() && b.ok());
  {
    test::LinkemLink all_lost;
    ASSERT_EQ(all_lost.start(a, "10.204.3.1/24", b, "10.204.3.2/24", {.loss_percent = 100}), "");
    EXPECT_EQ(iputils_ping(a, "10.204.3.2", 3, "0.2").received, 0u);
  }
  test::LinkemLink link;
  ASSERT_EQ(link.start(a, "10.204.4.1/24", b, "10.204.4.2/24", {.delay_ms = 10, .jitter_ms = 4, .loss_percent = 30, .seed = 7}),
            "");
  const auto p = iputils_ping(a, "10.204.4.2", 40, "0.02");
  // Each echo crosses twice: about half of them come back.
  EXPECT_GT(p.received, 8u);
  EXPECT_LT(p.received, 35u);
  EXPECT_GE(p.min, 12.0) << "10 ms less 4 of jitter, each way";
  EXPECT_GT(p.max - p.min, 1.0) << "jitter spreads the round trips";
}
