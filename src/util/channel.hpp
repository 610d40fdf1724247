#pragma once
// A bounded multi-producer, multi-consumer channel between threads. Senders never wait: a full
// channel refuses the item. Receivers wait with a time-out. The channel closes for receivers
// when the last sender is gone (after the items left in it), and for senders when the last
// receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelnira::util {

enum class TrySend { sent, full, closed };
enum class RecvStatus { item, timeout, closed };

namespace detail {
template <typename T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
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

  // Offers the item without waiting; on full or closed the item is left with the caller.
  TrySend try_send(T& item) {
    if (!core_) return TrySend::closed;
    std::lock_guard l(core_->m);
    if (core_->receivers == 0) return TrySend::closed;
    if (core_->items.size() >= core_->capacity) return TrySend::full;
    core_->items.push_back(std::move(item));
    core_->cv.notify_one();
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
  template <typename Rep, typename Period>
  RecvStatus recv_timeout(T& out, std::chrono::duration<Rep, Period> wait) {
    if (!core_) return RecvStatus::closed;
    std::unique_lock l(core_->m);
    const bool ready =
        core_->cv.wait_for(l, wait, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!core_->items.empty()) {
      out = std::move(core_->items.front());
      core_->items.pop_front();
      return RecvStatus::item;
    }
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
