#pragma once
// A bounded multi-producer, multi-consumer channel between threads. Senders never wait: a full
// channel refuses the item. Receivers wait with a time-out. The channel closes for receivers
// when the last sender is gone (after the items left in it), and for senders when the last
// receiver is gone.
//
// Items live in a fixed ring of slots and are exchanged, not moved: a send swaps the item into
// its slot and hands the sender what the slot held before (what a receiver left there), and a
// receive swaps its own spent item into the slot it empties. With buffers as items, the same
// buffers go round between the two ends and nothing is allocated once the ring is warm.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pelnira::util {

enum class TrySend { sent, full, closed };
enum class RecvStatus { item, timeout, closed };

namespace detail {
template <typename T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : slots(cap == 0 ? 1 : cap), capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::vector<T> slots;
  size_t head = 0;   // the oldest item
  size_t count = 0;  // items waiting
  size_t capacity;
  size_t senders = 0;
  size_t receivers = 0;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {
    std::lock_guard l(core_->m);
    ++core_->senders;
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Offers the item without waiting; on full or closed the item is left with the caller. Once
  // sent, `item` holds a spent item of the receivers' (a default one at first), for reuse.
  TrySend try_send(T& item) {
    if (!core_) return TrySend::closed;
    auto& c = *core_;
    {
      std::lock_guard l(c.m);
      if (c.receivers == 0) return TrySend::closed;
      if (c.count >= c.capacity) return TrySend::full;
      std::swap(c.slots[(c.head + c.count) % c.slots.size()], item);
      ++c.count;
    }
    // Outside the lock, so that a woken receiver does not at once wait for it again.
    c.cv.notify_one();
    return TrySend::sent;
  }
  TrySend try_send(T&& item) { return try_send(item); }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard l(core_->m);
      if (--core_->senders == 0) core_->cv.notify_all();
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {
    std::lock_guard l(core_->m);
    ++core_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.core_) {}
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits at most `wait` for an item; closed once no sender is left and the channel is empty.
  // What `out` held goes back to the channel for a sender to reuse.
  template <typename Rep, typename Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> wait) {
    size_t n = 0;
    return recv_batch(std::span<T>(&out, 1), n, wait);
  }

  // Like recv_timeout, but takes up to out.size() items at once (n of them, in order).
  template <typename Rep, typename Period>
  RecvStatus recv_batch(std::span<T> out, size_t& n, std::chrono::duration<Rep, Period> wait) {
    n = 0;
    if (!core_ || out.empty()) return RecvStatus::closed;
    auto& c = *core_;
    std::unique_lock l(c.m);
    const bool ready = c.count > 0 || c.senders == 0 ||
                       c.cv.wait_for(l, wait, [&] { return c.count > 0 || c.senders == 0; });
    while (c.count > 0 && n < out.size()) {
      std::swap(out[n++], c.slots[c.head]);
      c.head = (c.head + 1) % c.slots.size();
      --c.count;
    }
    if (n > 0) return RecvStatus::item;
    return ready ? RecvStatus::closed : RecvStatus::timeout;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard l(core_->m);
      --core_->receivers;
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace pelnira::util
