#pragma once
// An in-memory UDP link in place of the session's socket. The session's end is a UdpBind; the
// test holds the other end and plays the network: it takes what the session sent and delivers
// datagrams for it to receive, in any order, any number of times or not at all. Errors can be
// scripted for the next sends and receives, and each batch call's size is kept.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "services/tunnel/wfp_callout/udp_bind.hpp"

namespace pelnira::test {

class MemoryLink : public std::enable_shared_from_this<MemoryLink> {
 public:
  using Datagram = std::vector<uint8_t>;
  using BindIo = services::tunnel::wfp_callout::BindIo;

  // How long a receive waits for a datagram before it answers EAGAIN, as the socket's time-out.
  explicit MemoryLink(std::chrono::milliseconds read_timeout = std::chrono::milliseconds(100))
      : read_timeout_(read_timeout) {}

  // For WireGuardSession::Options::open_bind; every bind it opens is an end of this link.
  services::tunnel::wfp_callout::BindOpener opener() {
    return [self = shared_from_this()](const services::net::SocketAddr&)
               -> util::Result<std::unique_ptr<services::tunnel::wfp_callout::UdpBind>> {
      return std::unique_ptr<services::tunnel::wfp_callout::UdpBind>(std::make_unique<End>(self));
    };
  }

  // The network's side.
  void deliver(Datagram d) {
    std::lock_guard l(m_);
    to_session_.push_back(std::move(d));
    cv_.notify_all();
  }
  // Several datagrams that arrive together: the session's next receive finds them all waiting.
  void deliver_together(std::vector<Datagram> ds) {
    std::lock_guard l(m_);
    for (auto& d : ds) to_session_.push_back(std::move(d));
    cv_.notify_all();
  }
  // The next datagram the session sent, waiting at most `wait`.
  std::optional<Datagram> take_sent(std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, wait, [&] { return !from_session_.empty(); })) return std::nullopt;
    auto d = std::move(from_session_.front());
    from_session_.pop_front();
    return d;
  }
  // After the next `after` datagrams have gone (counted from what is scripted already), the
  // `count` sends after them fail with the error (an errno value); receives likewise, without
  // `after`.
  void fail_sends(int error, size_t count, size_t after = 0) {
    std::lock_guard l(m_);
    send_failures_.insert(send_failures_.end(), after, 0);
    send_failures_.insert(send_failures_.end(), count, error);
  }
  void fail_receives(int error, size_t count) {
    std::lock_guard l(m_);
    receive_failures_.insert(receive_failures_.end(), count, error);
    cv_.notify_all();
  }
  // While held, a send call waits (before it sends anything, at most 10 s) until the link is let
  // go; so the session's packets pile up behind the one being sent.
  void hold_sends() {
    std::lock_guard l(m_);
    held_ = true;
  }
  void let_go_sends() {
    std::lock_guard l(m_);
    held_ = false;
    cv_.notify_all();
  }
  // How many send calls are waiting on the hold.
  size_t sends_waiting() {
    std::lock_guard l(m_);
    return sends_waiting_;
  }
  // The number of datagrams each receive, or send, call moved, in call order (0: none).
  std::vector<size_t> receive_batches() {
    std::lock_guard l(m_);
    return receive_batches_;
  }
  std::vector<size_t> send_batches() {
    std::lock_guard l(m_);
    return send_batches_;
  }

 private:
  class End final : public services::tunnel::wfp_callout::UdpBind {
   public:
    explicit End(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}
    BindIo receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
      auto& k = *link_;
      std::unique_lock l(k.m_);
      const bool any = k.cv_.wait_for(l, k.read_timeout_, [&] {
        return !k.to_session_.empty() || !k.receive_failures_.empty();
      });
      BindIo io;
      if (!k.receive_failures_.empty()) {
        io.error = k.receive_failures_.front();
        k.receive_failures_.pop_front();
      } else if (!any) {
        io.error = EAGAIN;
      }
      while (io.error == 0 && io.count < std::min(bufs.size(), sizes.size()) && !k.to_session_.empty()) {
        auto& d = k.to_session_.front();
        const size_t n = std::min(d.size(), bufs[io.count].size());
        std::copy_n(d.begin(), n, bufs[io.count].begin());
        sizes[io.count++] = n;
        k.to_session_.pop_front();
      }
      k.receive_batches_.push_back(io.count);
      return io;
    }
    BindIo send(std::span<const std::span<const uint8_t>> datagrams) override {
      auto& k = *link_;
      std::unique_lock l(k.m_);
      ++k.sends_waiting_;
      k.cv_.wait_for(l, std::chrono::seconds(10), [&] { return !k.held_; });  // bounded: a test that forgets cannot hang
      --k.sends_waiting_;
      BindIo io;
      for (const auto& d : datagrams) {
        if (!k.send_failures_.empty()) {
          const int e = k.send_failures_.front();
          k.send_failures_.pop_front();
          if (e != 0) {
            io.error = e;
            break;
          }
        }
        k.from_session_.emplace_back(d.begin(), d.end());
        ++io.count;
      }
      k.send_batches_.push_back(io.count);
      k.cv_.notify_all();
      return io;
    }
    util::Result<int> receive_buffer_size() const override { return 4'194'304; }
    util::Result<int> send_buffer_size() const override { return 1'048'576; }
    uint16_t local_port() const override { return 40000; }

   private:
    std::shared_ptr<MemoryLink> link_;
  };

  const std::chrono::milliseconds read_timeout_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Datagram> to_session_, from_session_;
  std::deque<int> send_failures_, receive_failures_;
  std::vector<size_t> receive_batches_, send_batches_;
  bool held_ = false;
  size_t sends_waiting_ = 0;
};

}  // namespace pelnira::test
