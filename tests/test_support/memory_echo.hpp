#pragma once
// An in-memory ICMP echo client and name lookup for the ping code: per target address, a script
// of outcomes (a round trip or the client's failure text), taken one per echo; an empty script
// answers with the time-out text at once. Every request is recorded.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/ping.hpp"
#include "platform/icmp.hpp"
#include "services/net.hpp"

namespace pelnira::test {

class MemoryEcho : public std::enable_shared_from_this<MemoryEcho> {
 public:
  struct Sent {
    std::string target;
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> payload;
  };

  // Scripts the next echoes to `target` (its address text).
  void reply(const std::string& target, std::chrono::nanoseconds rtt) { push(target, rtt); }
  void fail(const std::string& target, std::string text) { push(target, util::err(std::move(text))); }
  // Client creation fails with this text from now on.
  void refuse_client(std::string text) {
    std::lock_guard l(m_);
    open_error_ = std::move(text);
  }
  // Host names the lookup knows; any other fails with the resolver text "not known".
  void host(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard l(m_);
    hosts_[name] = std::move(addresses);
  }

  std::vector<Sent> sent() const {
    std::lock_guard l(m_);
    return sent_;
  }
  std::vector<std::string> lookups() const {
    std::lock_guard l(m_);
    return lookups_;
  }

  // An environment for the ping code with this client, this lookup and no pauses.
  commands::ping::Environment environment() {
    commands::ping::Environment env;
    auto self = shared_from_this();
    env.pause = std::chrono::milliseconds(0);
    env.lookup = [self](const std::string& host) -> util::Result<std::vector<services::net::SocketAddr>> {
      std::lock_guard l(self->m_);
      self->lookups_.push_back(host);
      auto it = self->hosts_.find(host);
      if (it == self->hosts_.end()) return util::err("not known");
      std::vector<services::net::SocketAddr> out;
      for (const auto& a : it->second) {
        const bool v6 = a.find(':') != std::string::npos;
        out.push_back(*services::net::SocketAddr::parse(v6 ? "[" + a + "]:0" : a + ":0"));
      }
      return out;
    };
    env.open_client = [self](boost::asio::any_io_executor,
                             const platform::icmp::ClientOptions&) -> util::Result<std::unique_ptr<platform::icmp::EchoClient>> {
      std::lock_guard l(self->m_);
      if (self->open_error_) return util::err(*self->open_error_);
      return std::unique_ptr<platform::icmp::EchoClient>(std::make_unique<Client>(self));
    };
    return env;
  }

 private:
  using Outcome = util::Result<std::chrono::nanoseconds>;

  class Client final : public platform::icmp::EchoClient {
   public:
    explicit Client(std::shared_ptr<MemoryEcho> owner) : owner_(std::move(owner)) {}
    boost::asio::awaitable<Outcome> echo(boost::asio::ip::address target, uint16_t identifier, uint16_t sequence,
                                         std::vector<uint8_t> payload) override {
      co_return owner_->take(Sent{target.to_string(), identifier, sequence, std::move(payload)});
    }
    std::string_view kind() const override { return "memory"; }

   private:
    std::shared_ptr<MemoryEcho> owner_;
  };

  void push(const std::string& target, Outcome o) {
    std::lock_guard l(m_);
    script_[target].push_back(std::move(o));
  }
  Outcome take(Sent s) {
    std::lock_guard l(m_);
    auto& q = script_[s.target];
    const uint16_t seq = s.sequence;
    sent_.push_back(std::move(s));
    if (q.empty()) return util::err(platform::icmp::timeout_text(seq));
    Outcome o = std::move(q.front());
    q.pop_front();
    return o;
  }

  mutable std::mutex m_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::map<std::string, std::vector<std::string>> hosts_;
  std::optional<std::string> open_error_;
  std::vector<Sent> sent_;
  std::vector<std::string> lookups_;
};

}  // namespace pelnira::test
