#pragma once
// An injectable clock, so that time-dependent behaviour is tested without sleeping. Code that
// waits asks the clock for a timer: a real one on the system clock, and one that a manual clock's
// advance() fires, so a test moves time and the waiters wake at once.
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

namespace pelnira::util {

// A one-shot timer on a clock's steady time line for code on an Asio executor, used as
// asio::steady_timer is: a new expiry, cancel() or the timer's end completes the pending wait with
// operation_aborted; reaching the expiry completes it with no error. One wait at a time.
class ClockTimer {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~ClockTimer() = default;
  virtual void expires_at(std::chrono::steady_clock::time_point at) = 0;
  virtual void expires_after(std::chrono::steady_clock::duration d) = 0;
  virtual void cancel() = 0;

  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_wait(Handler(std::move(handler))); }, token);
  }

 protected:
  virtual void start_wait(Handler handler) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_system() const = 0;
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
  // A timer whose completions run on `ex` (or on the handler's own executor).
  virtual std::unique_ptr<ClockTimer> make_timer(const boost::asio::any_io_executor& ex) const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_system() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<ClockTimer> make_timer(const boost::asio::any_io_executor& ex) const override;
};

// A clock that moves only when told; both time lines advance together. advance() completes every
// wait whose expiry it reaches, earliest first. A test that moves the clock for a waiter first
// makes sure the waiter is parked: wait_until_parked() blocks (in real time, bounded) until then.
class ManualClock final : public Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                           std::chrono::seconds(1'700'000'000)});
  std::chrono::system_clock::time_point now_system() const override;
  TimePoint now_steady() const override;
  std::unique_ptr<ClockTimer> make_timer(const boost::asio::any_io_executor& ex) const override;

  template <typename D>
  void advance(D d) {
    advance_by(std::chrono::duration_cast<std::chrono::system_clock::duration>(d),
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  // Sets the wall clock alone (a user changing the time); no waiter wakes.
  void set_system(std::chrono::system_clock::time_point t);

  // The waits parked now, and their expiries in ascending order.
  std::size_t waiters() const;
  std::vector<TimePoint> wake_times() const;
  // Blocks until exactly `n` waits are parked, or until `ready` holds for their expiries; false
  // once `limit` of real time has passed.
  bool wait_until_parked(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_until_parked(const std::function<bool(const std::vector<TimePoint>&)>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Core;

 private:
  void advance_by(std::chrono::system_clock::duration system, std::chrono::steady_clock::duration steady);

  std::shared_ptr<Core> core_;  // shared with the timers, which may outlive the clock
};

// The process-wide default.
std::shared_ptr<Clock> system_clock();

}  // namespace pelnira::util
