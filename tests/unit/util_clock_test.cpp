// The clock's timers: a manual clock wakes exactly the waits its advance reaches, earliest first,
// and reports what is parked; the system clock's timer runs in real time.
#include <utility>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "util/clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelnira::util::ClockTimer;
using pelnira::util::ManualClock;

// An io_context run by one thread, with a journal of completions in the order they ran.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::mutex m;
  std::vector<std::string> seen;

  ~Loop() {
    guard.reset();
    io.stop();
    runner.join();
  }
  auto note(std::string name) {
    return [this, name](boost::system::error_code ec) {
      std::lock_guard l(m);
      seen.push_back(name + (ec ? ":aborted" : ":reached"));
    };
  }
  std::vector<std::string> journal() {
    // Everything posted before this call has run once the marker has.
    std::promise<void> marker;
    asio::post(io, [&] { marker.set_value(); });
    marker.get_future().wait();
    std::lock_guard l(m);
    return seen;
  }
};

TEST(ManualClockTimer, AdvanceWakesWhatItReachesEarliestFirst) {
  Loop loop;
  ManualClock clock;
  const auto t0 = clock.now_steady();
  auto late = clock.make_timer(loop.io.get_executor());
  auto early = clock.make_timer(loop.io.get_executor());
  auto never = clock.make_timer(loop.io.get_executor());
  late->expires_at(t0 + 5s);
  late->async_wait(loop.note("late"));
  early->expires_after(2s);
  early->async_wait(loop.note("early"));
  never->expires_after(1h);
  never->async_wait(loop.note("never"));
  EXPECT_EQ(clock.waiters(), 3u);
  EXPECT_EQ(clock.wake_times(), (std::vector{t0 + 2s, t0 + 5s, t0 + 1h}));

  clock.advance(1999ms);
  EXPECT_EQ(clock.waiters(), 3u);
  EXPECT_TRUE(loop.journal().empty());
  clock.advance(10s);  // past both at once
  EXPECT_EQ(clock.wake_times(), std::vector{t0 + 1h});
  EXPECT_EQ(loop.journal(), (std::vector<std::string>{"early:reached", "late:reached"}));

  // Cancelled, a new expiry, or the timer's end: aborted, and nothing is left parked.
  never->cancel();
  EXPECT_EQ(clock.waiters(), 0u);
  early->expires_after(1s);
  early->async_wait(loop.note("renewed"));
  early->expires_after(3s);
  late->expires_after(1s);
  late->async_wait(loop.note("dropped"));
  late.reset();
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(loop.journal(), (std::vector<std::string>{"early:reached", "late:reached", "never:aborted",
                                                      "renewed:aborted", "dropped:aborted"}));
  // A cancel after the wait was reached changes nothing.
  never->expires_after(1s);
  never->async_wait(loop.note("again"));
  clock.advance(1s);
  never->cancel();
  EXPECT_EQ(loop.journal().back(), "again:reached");
}

TEST(ManualClockTimer, ReachedExpiryCompletesAtOnceAndSettingTheWallClockWakesNothing) {
  Loop loop;
  ManualClock clock;
  auto t = clock.make_timer(loop.io.get_executor());
  t->expires_at(clock.now_steady());
  t->async_wait(loop.note("now"));
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(loop.journal(), std::vector<std::string>{"now:reached"});

  t->expires_after(1s);
  t->async_wait(loop.note("later"));
  clock.set_system(clock.now_system() + 24h);
  EXPECT_EQ(clock.waiters(), 1u);
  EXPECT_EQ(loop.journal().size(), 1u);
}

// A coroutine parks on the timer from the loop's thread; the test learns it is parked before it
// moves the clock, and the coroutine resumes on its own executor.
TEST(ManualClockTimer, CoroutineWaitIsSeenParkedThenWoken) {
  Loop loop;
  ManualClock clock;
  std::promise<std::thread::id> resumed_on;
  asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<void> {
        auto t = clock.make_timer(co_await asio::this_coro::executor);
        t->expires_after(30s);
        co_await t->async_wait(asio::use_awaitable);
        resumed_on.set_value(std::this_thread::get_id());
      },
      asio::detached);
  ASSERT_TRUE(clock.wait_until_parked(1));
  clock.advance(30s);
  auto f = resumed_on.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), loop.runner.get_id());
  EXPECT_FALSE(clock.wait_until_parked(1, 10ms));
}

TEST(SystemClockTimer, WaitsInRealTime) {
  Loop loop;
  pelnira::util::SystemClock clock;
  auto t = clock.make_timer(loop.io.get_executor());
  std::promise<boost::system::error_code> done;
  const auto started = std::chrono::steady_clock::now();
  t->expires_after(20ms);
  t->async_wait([&](boost::system::error_code ec) { done.set_value(ec); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
}

}  // namespace
