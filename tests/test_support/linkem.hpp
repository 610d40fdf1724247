#pragma once
// A link with known delay, jitter, loss and rate between two network namespaces, made by
// tools/linkem over a TUN device in each. Each link has TUN names of its own, so any number can
// run at once (a chain of routers is one link per hop). Needs root.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/netns.hpp"

namespace pelnira::test {

struct LinkemOptions {
  double delay_ms = 0;   // one way, each direction
  double jitter_ms = 0;  // uniform, plus or minus
  double loss_percent = 0;
  double rate_kbit = 0;  // 0: unlimited
  uint64_t seed = 0;     // 0: a random seed
};

class LinkemLink {
 public:
  LinkemLink() = default;
  ~LinkemLink() { stop(); }
  LinkemLink(const LinkemLink&) = delete;
  LinkemLink& operator=(const LinkemLink&) = delete;

  // Starts linkem between `a` and `b` and gives each side's device its address ("10.1.0.1/24");
  // empty on success, otherwise what failed.
  std::string start(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                    const std::string& b_address, const LinkemOptions& o) {
    const std::string s = unique_suffix();
    dev_a_ = "lka" + s;
    dev_b_ = "lkb" + s;
    const std::string exe = (std::filesystem::path(PELNIRA_BINARY_DIR) / "linkem").string();
    std::vector<std::string> argv = {exe,          "--ns-a",      a.name(),
                                     "--dev-a",    dev_a_,        "--ns-b",
                                     b.name(),     "--dev-b",     dev_b_,
                                     "--delay-ms", num(o.delay_ms), "--jitter-ms",
                                     num(o.jitter_ms), "--loss",  num(o.loss_percent),
                                     "--rate-kbit", num(o.rate_kbit), "--seed",
                                     std::to_string(o.seed)};
    child_ = std::make_unique<Child>(argv);
    if (!child_->started()) return "linkem did not start (" + exe + ")";
    bool up = false;
    for (int i = 0; i < 250 && !up; ++i) {
      int code = 0;
      if (child_->finished(&code)) return "linkem ended with " + std::to_string(code);
      up = run({"ip", "-n", a.name(), "link", "show", dev_a_}).status == 0 &&
           run({"ip", "-n", b.name(), "link", "show", dev_b_}).status == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) return "linkem devices did not appear";
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", a.name(), "addr", "add", a_address, "dev", dev_a_},
             {"ip", "-n", b.name(), "addr", "add", b_address, "dev", dev_b_},
             {"ip", "-n", a.name(), "link", "set", dev_a_, "up"},
             {"ip", "-n", b.name(), "link", "set", dev_b_, "up"},
         }) {
      if (auto r = run(step); r.status != 0) return step[3] + " " + step[4] + " failed: " + r.all;
    }
    return {};
  }

  // Ends linkem (only its own pid); its devices go with it.
  void stop() { child_.reset(); }

  const std::string& dev_a() const { return dev_a_; }
  const std::string& dev_b() const { return dev_b_; }

 private:
  static std::string num(double v) { return std::to_string(v); }

  std::unique_ptr<Child> child_;
  std::string dev_a_, dev_b_;
};

}  // namespace pelnira::test
