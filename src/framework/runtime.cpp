/*
 * Worker threads each run the one io_context, kept from returning while idle by the work guard,
 * and mark themselves in `t_current` so `current()` finds their runtime. `spawn` starts coroutines
 * there and logs any exception they end with. `shutdown` raises `stopping_` and wakes sleepers,
 * then stops and joins the workers before the blocking pool.
 */
#include "framework/runtime.hpp"

#include "framework/log.hpp"

namespace pelnira::framework {

namespace {
constexpr std::string_view kRuntimeLog = "pelnira_app_lib::framework::runtime";
// Set only on this runtime's own worker threads; null anywhere else.
thread_local Runtime* t_current = nullptr;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), pool_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      t_current = this;
      io_.run();
    });
  }
}

Runtime* Runtime::current() { return t_current; }

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kRuntimeLog, "[runtime] task ended with an exception: {}", ex.what());
    } catch (...) {
      log::error(kRuntimeLog, "[runtime] task ended with an unknown exception");
    }
  });
}

void Runtime::shutdown() {
  // A second call, such as the destructor after an explicit shutdown, returns here.
  if (stopped_) return;
  stopped_ = true;
  {
    // Set under the mutex so that a sleeper between its predicate check and its wait cannot miss
    // the notify below.
    std::lock_guard l(stop_m_);
    stopping_.store(true);
  }
  stop_cv_.notify_all();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
  pool_.join();
}

bool Runtime::sleep_unless_stopping(std::chrono::steady_clock::duration d) {
  std::unique_lock l(stop_m_);
  // True when woken by shutdown, false when the full duration passed.
  return stop_cv_.wait_for(l, d, [this] { return stopping_.load(); });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace pelnira::framework
