#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking a worker
// thread. Waiters are served first come, first served, and ownership passes straight to the
// next waiter on unlock, so nobody can barge in between.
#include <utility>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelnira::framework {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await m.lock() -> Guard
  boost::asio::awaitable<Guard> lock() {
    {
      std::lock_guard l(m_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(m_);
          auto ex = boost::asio::get_associated_executor(handler);
          auto hp = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
          auto resume = [ex, hp]() { boost::asio::post(ex, [hp]() mutable { std::move(*hp)(); }); };
          if (!locked_) {
            // Released between our check and now.
            locked_ = true;
            l.unlock();
            resume();
            return;
          }
          waiters_.emplace_back(std::move(resume));
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // For plain threads (blocking jobs, the main thread): waits in line like a coroutine would.
  Guard lock_blocking() {
    std::promise<void> p;
    auto f = p.get_future();
    {
      std::lock_guard l(m_);
      if (!locked_) {
        locked_ = true;
        return Guard(this);
      }
      waiters_.emplace_back([&p]() { p.set_value(); });
    }
    f.wait();
    return Guard(this);
  }

  Guard try_lock() {
    std::lock_guard l(m_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard l(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // The lock stays held: it now belongs to `next`.
    next();
  }

  std::mutex m_;
  bool locked_ = false;
  // Each resumes one waiter: a coroutine on its own executor, a thread through its promise.
  std::deque<std::function<void()>> waiters_;
};

// A value behind an async mutex, as the state objects hold their async-guarded fields.
template <typename T>
struct AsyncGuarded {
  AsyncMutex mutex;
  T value{};
};

}  // namespace pelnira::framework
