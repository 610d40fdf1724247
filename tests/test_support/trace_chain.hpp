#pragma once
// A routed chain in fresh network namespaces: client → router 1 → ... → router N → target,
// each link a veth pair (a linkem link when it is given a delay) with its own IPv4 and IPv6
// subnet. Link k (1-based) joins node k-1 to node k as 10.77.k.1 / fd77:k::1 (left) and
// 10.77.k.2 / fd77:k::2 (right). The target also holds any extra addresses the test gives it
// (such as a public-looking one), reachable only inside the chain. Routers forward both families and answer without ICMP rate limits.
// Everything is removed when it goes. Needs root.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/linkem.hpp"
#include "test_support/netns.hpp"
#include "util/json.hpp"

namespace pelnira::test {

class TraceChain {
 public:
  struct Options {
    int routers = 3;
    // The empty defaults let designated initialisers leave these out without a warning.
    std::vector<std::string> target_extra_v4 = {};  // e.g. "1.1.1.1"
    // One-way delay of each link (routers + 1 of them), client side first; none: plain veths.
    std::vector<double> link_delays_ms = {};
  };

  static std::string v4(int link, int side) { return "10.77." + std::to_string(link) + "." + std::to_string(side); }
  static std::string v6(int link, int side) { return "fd77:" + std::to_string(link) + "::" + std::to_string(side); }

  // Empty on success, otherwise what failed.
  std::string setup(const Options& o) {
    opts_ = o;
    const std::string s = unique_suffix();
    const int nodes = o.routers + 2;
    for (int i = 0; i < nodes; ++i) {
      ns_.push_back(std::make_unique<NetNamespace>("pelnira-tc-" + s + "-" + std::to_string(i)));
      if (!ns_.back()->ok()) return "ip netns add failed";
    }
    for (int k = 1; k < nodes; ++k) {
      std::string a = "tc" + s + "l" + std::to_string(k) + "a";
      std::string b = "tc" + s + "l" + std::to_string(k) + "b";
      const bool delayed = static_cast<size_t>(k) <= o.link_delays_ms.size();
      if (delayed) {
        auto& link = links_.emplace_back(std::make_unique<LinkemLink>());
        if (auto e = link->start(*ns_[k - 1], v4(k, 1) + "/24", *ns_[k], v4(k, 2) + "/24",
                                 {.delay_ms = o.link_delays_ms[k - 1]});
            !e.empty())
          return e;
        a = link->dev_a();
        b = link->dev_b();
      } else if (auto e = step({"ip", "link", "add", a, "netns", ns(k - 1), "type", "veth", "peer", "name", b, "netns", ns(k)});
                 !e.empty()) {
        return e;
      }
      left_if_.push_back(a);
      right_if_.push_back(b);
      for (auto [node, ifname, side] : {std::tuple{k - 1, a, 1}, std::tuple{k, b, 2}}) {
        if (!delayed) {
          if (auto e = step({"ip", "-n", ns(node), "addr", "add", v4(k, side) + "/24", "dev", ifname}); !e.empty()) return e;
        }
        if (auto e = step({"ip", "-n", ns(node), "addr", "add", v6(k, side) + "/64", "dev", ifname, "nodad"}); !e.empty())
          return e;
        if (auto e = step({"ip", "-n", ns(node), "link", "set", ifname, "up"}); !e.empty()) return e;
      }
    }
    for (int i = 0; i < nodes; ++i) {
      for (const char* sysctl : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1", "net.ipv4.icmp_ratelimit=0",
                                 "net.ipv6.icmp.ratelimit=0", "net.ipv4.icmp_msgs_per_sec=100000",
                                 "net.ipv4.icmp_msgs_burst=100000"}) {
        if (auto e = step({"ip", "netns", "exec", ns(i), "sysctl", "-q", "-w", sysctl}); !e.empty()) return e;
      }
      // Towards the target: the next node; back towards the client: the previous one.
      if (i + 1 < nodes) {
        if (auto e = step({"ip", "-n", ns(i), "route", "add", "default", "via", v4(i + 1, 2)}); !e.empty()) return e;
        if (auto e = step({"ip", "-n", ns(i), "-6", "route", "add", "default", "via", v6(i + 1, 2)}); !e.empty()) return e;
      }
      for (int j = 1; j < i; ++j) {
        if (auto e = step({"ip", "-n", ns(i), "route", "add", v4(j, 0) + "/24", "via", v4(i, 1)}); !e.empty()) return e;
        if (auto e = step({"ip", "-n", ns(i), "-6", "route", "add", v6(j, 0) + "/64", "via", v6(i, 1)}); !e.empty())
          return e;
      }
    }
    for (const auto& extra : o.target_extra_v4) {
      if (auto e = step({"ip", "-n", ns(nodes - 1), "addr", "add", extra + "/32", "dev", "lo"}); !e.empty()) return e;
    }
    return {};
  }

  int routers() const { return opts_.routers; }
  NetNamespace& client() { return *ns_.front(); }
  NetNamespace& node(int i) { return *ns_[i]; }  // 0 client, 1..N routers, N+1 target
  std::string target_v4() const { return v4(opts_.routers + 1, 2); }
  std::string target_v6() const { return v6(opts_.routers + 1, 2); }
  // The address router i answers from towards the client.
  std::string router_v4(int i) const { return v4(i, 2); }
  std::string router_v6(int i) const { return v6(i, 2); }
  // Interface names of link k on its left and right nodes.
  const std::string& left_if(int k) const { return left_if_[k - 1]; }
  const std::string& right_if(int k) const { return right_if_[k - 1]; }

  // Runs one command in node i.
  CommandResult exec(int i, std::vector<std::string> argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns(i)};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
  }
  // One nftables script in node i.
  std::string nft(int i, const std::string& script) {
    auto r = exec(i, {"nft", script});
    return r.status == 0 ? std::string() : "nft: " + r.all;
  }

 private:
  const std::string& ns(int i) const { return ns_[i]->name(); }
  static std::string step(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.status == 0) return {};
    std::string line;
    for (const auto& w : argv) line += w + " ";
    return line + "failed: " + r.all;
  }

  Options opts_;
  std::vector<std::unique_ptr<NetNamespace>> ns_;
  std::vector<std::unique_ptr<LinkemLink>> links_;  // stopped before the namespaces go
  std::vector<std::string> left_if_, right_if_;
};

struct MtrHop {
  std::string host;  // "" for a hop that never answered
  double loss = 0;   // percent
  double avg = 0;    // ms
  double best = 0;   // ms
  double stdev = 0;  // ms
  int sent = 0;
};

// `mtr -n` in report form from the client: `count` probes per hop, `interval` seconds apart.
// Empty when it failed.
inline std::vector<MtrHop> mtr_report(TraceChain& chain, const std::string& target, int count,
                                      const std::string& interval = "0.1") {
  auto r = chain.exec(0, {"mtr", "-n", "-j", "-c", std::to_string(count), "-i", interval, target});
  std::vector<MtrHop> out;
  const auto brace = r.output.find('{');
  if (r.status != 0 || brace == std::string::npos) return out;
  auto j = util::json::parse(r.output.substr(brace), nullptr, false);
  if (j.is_discarded()) return out;
  for (const auto& h : j["report"]["hubs"]) {
    MtrHop m;
    const std::string host = h.value("host", "");
    m.host = host == "???" ? "" : host;
    m.loss = h.value("Loss%", 0.0);
    m.avg = h.value("Avg", 0.0);
    m.best = h.value("Best", 0.0);
    m.stdev = h.value("StDev", 0.0);
    m.sent = h.value("Snt", 0);
    out.push_back(m);
  }
  return out;
}

}  // namespace pelnira::test
