#pragma once
// The async runtime: worker threads running coroutines (command bodies, background tasks), and
// a separate blocking pool for work that blocks (HTTP requests, child tools, file scans), so
// that a slow job never stalls the workers.
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelnira::framework {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Starts a task; it runs until it ends. Exceptions escaping a task are logged, not thrown.
  void spawn(Task<void> task);

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
  // the result.
  template <typename F>
  Task<std::invoke_result_t<F>> run_blocking(F fn);

  // Stops the workers and the pool and joins them. Pending tasks are dropped; blocking jobs
  // that run long look at `stopping` so that the join does not wait for them.
  void shutdown();

  // The runtime whose worker thread calls this; nullptr on any other thread.
  static Runtime* current();
  // Whether shutdown has begun.
  bool stopping() const { return stopping_.load(); }
  // Sleeps for `d` on a blocking-pool thread, waking early when shutdown begins; true then.
  bool sleep_unless_stopping(std::chrono::steady_clock::duration d);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex stop_m_;
  std::condition_variable stop_cv_;
};

// Sleeps inside a coroutine.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `fn` on the blocking pool of the runtime this coroutine runs on, or in place when it runs
// on no runtime of ours (a bare io_context in a test or a tool).
template <typename F>
Task<std::invoke_result_t<F>> run_blocking_here(F fn) {
  if (Runtime* rt = Runtime::current()) co_return co_await rt->run_blocking(std::move(fn));
  co_return fn();
}

template <typename F>
Task<std::invoke_result_t<F>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;  // unused for void work
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool_, [&, h = std::move(handler), ex]() mutable {
          try {
            if constexpr (std::is_void_v<R>)
              fn();
            else
              out.emplace(fn());
          } catch (...) {
            failure = std::current_exception();
          }
          auto hex = asio::get_associated_executor(h, ex);
          asio::post(hex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<R>)
    co_return;
  else
    co_return std::move(*out);
}

}  // namespace pelnira::framework
