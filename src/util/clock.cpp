/*
 * Implements both clocks. The system timer passes straight through to an Asio steady_timer. The
 * manual clock keeps both time lines and a list of parked waits in a core it shares with its
 * timers. A manual wait either completes at once through a post, or parks with a ticket on an
 * internal Asio timer that never expires. advance_by takes out every parked wait it reaches, marks
 * each one reached and cancels its internal timer, and the completion wrapper turns that
 * cancellation into success. Locks are always taken core first, then wait.
 */
#include "util/clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelnira::util {

namespace asio = boost::asio;
using SteadyPoint = std::chrono::steady_clock::time_point;

namespace {

class SystemTimer final : public ClockTimer {
 public:
  explicit SystemTimer(const asio::any_io_executor& ex) : timer_(ex) {}
  void expires_at(SteadyPoint at) override { timer_.expires_at(at); }
  void expires_after(std::chrono::steady_clock::duration d) override { timer_.expires_after(d); }
  void cancel() override { timer_.cancel(); }

 protected:
  void start_wait(Handler handler) override { timer_.async_wait(std::move(handler)); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<ClockTimer> SystemClock::make_timer(const asio::any_io_executor& ex) const {
  return std::make_unique<SystemTimer>(ex);
}

namespace {

// What a manual timer's wait needs at once from the clock's side. The wait itself is on a real
// Asio timer that never expires by itself: advance() marks the wait reached and cancels it, so
// completions, pending work and shutdown behave as for any Asio timer.
struct ManualWait {
  explicit ManualWait(const asio::any_io_executor& ex) : event(ex) {}
  std::mutex m;  // the timer's owner and advance() reach `event` from different threads
  asio::steady_timer event;
  uint64_t ticket = 0;                      // of the wait parked now; 0 when none
  // Created fresh for each wait and held by that wait's completion wrapper, so a later wait cannot
  // change how an earlier one completes.
  std::shared_ptr<std::atomic<bool>> reached;  // of that wait
};

}  // namespace

struct ManualClock::Core {
  struct Parked {
    uint64_t ticket;
    SteadyPoint at;
    // Weak, so a parked entry does not keep a destroyed timer's wait alive; advance_by skips
    // entries whose wait is gone.
    std::weak_ptr<ManualWait> wait;
  };

  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::chrono::system_clock::time_point system;
  // Starting one hour past the epoch means a timer whose expiry was never set (at_ is the epoch)
  // counts as reached, so its wait completes at once.
  SteadyPoint steady{std::chrono::hours(1)};
  std::vector<Parked> parked;
  // Starts at 1 because a ticket of 0 marks that no wait is parked.
  uint64_t next_ticket = 1;

  std::vector<SteadyPoint> wake_times() const {
    std::vector<SteadyPoint> out;
    for (const auto& p : parked) out.push_back(p.at);
    std::sort(out.begin(), out.end());
    return out;
  }
};

namespace {

class ManualTimer final : public ClockTimer {
 public:
  ManualTimer(std::shared_ptr<ManualClock::Core> core, const asio::any_io_executor& ex)
      : core_(std::move(core)), ex_(ex), wait_(std::make_shared<ManualWait>(ex)) {}
  ~ManualTimer() override { cancel(); }

  void expires_at(SteadyPoint at) override {
    cancel();
    at_ = at;
  }
  void expires_after(std::chrono::steady_clock::duration d) override {
    cancel();
    std::lock_guard l(core_->m);
    at_ = core_->steady + d;
  }
  void cancel() override {
    std::lock_guard l(core_->m);
    std::lock_guard w(wait_->m);
    if (wait_->ticket == 0) return;
    // Removing the entry and clearing the ticket makes a concurrent advance_by that already took
    // this entry find a ticket mismatch and skip it. reached stays false, so the handler receives
    // operation_aborted.
    std::erase_if(core_->parked, [&](const auto& p) { return p.ticket == wait_->ticket; });
    core_->changed.notify_all();
    wait_->ticket = 0;
    wait_->event.cancel();
  }

 protected:
  void start_wait(Handler handler) override {
    std::lock_guard l(core_->m);
    std::lock_guard w(wait_->m);
    if (core_->steady >= at_) {
      // Posted rather than called, so the handler never runs inside async_wait; it completes with
      // no error.
      asio::post(ex_, asio::append(std::move(handler), boost::system::error_code{}));  // reached already
      return;
    }
    wait_->ticket = core_->next_ticket++;
    wait_->reached = std::make_shared<std::atomic<bool>>(false);
    wait_->event.expires_at(SteadyPoint::max());
    // Completions run on the handler's associated executor, or on the timer's own executor when
    // the handler has none.
    auto hex = asio::get_associated_executor(handler, ex_);
    wait_->event.async_wait(asio::bind_executor(
        hex, [reached = wait_->reached, h = std::move(handler)](boost::system::error_code ec) mutable {
          // An aborted wait that advance_by marked reached reports success; a wait ended by
          // cancel() keeps operation_aborted.
          if (ec == asio::error::operation_aborted && reached->load()) ec = {};
          std::move(h)(ec);
        }));
    core_->parked.push_back({wait_->ticket, at_, wait_});
    core_->changed.notify_all();
  }

 private:
  std::shared_ptr<ManualClock::Core> core_;
  asio::any_io_executor ex_;
  std::shared_ptr<ManualWait> wait_;
  SteadyPoint at_{};
};

}  // namespace

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : core_(std::make_shared<Core>()) {
  core_->system = start;
}

std::chrono::system_clock::time_point ManualClock::now_system() const {
  std::lock_guard l(core_->m);
  return core_->system;
}

SteadyPoint ManualClock::now_steady() const {
  std::lock_guard l(core_->m);
  return core_->steady;
}

std::unique_ptr<ClockTimer> ManualClock::make_timer(const asio::any_io_executor& ex) const {
  return std::make_unique<ManualTimer>(core_, ex);
}

void ManualClock::advance_by(std::chrono::system_clock::duration system, std::chrono::steady_clock::duration steady) {
  std::vector<Core::Parked> due;
  {
    std::lock_guard l(core_->m);
    core_->system += system;
    core_->steady += steady;
    auto reached = [&](const Core::Parked& p) { return p.at <= core_->steady; };
    std::copy_if(core_->parked.begin(), core_->parked.end(), std::back_inserter(due), reached);
    // Due entries leave the list while the lock is held. They are completed only after it is
    // released, since wait locks may only be taken after the core lock.
    std::erase_if(core_->parked, reached);
    if (!due.empty()) core_->changed.notify_all();
  }
  // A stable sort keeps equal expiries in the order they were parked. Expiries of 3 s, 1 s and 1 s
  // are cancelled as 1 s, 1 s (in parking order), then 3 s.
  std::stable_sort(due.begin(), due.end(), [](const Core::Parked& a, const Core::Parked& b) { return a.at < b.at; });
  for (const auto& p : due) {
    auto wait = p.wait.lock();
    if (!wait) continue;
    std::lock_guard w(wait->m);
    if (wait->ticket != p.ticket) continue;  // cancelled or waiting anew since
    wait->ticket = 0;
    wait->reached->store(true);
    wait->event.cancel();
  }
}

void ManualClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard l(core_->m);
  core_->system = t;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard l(core_->m);
  return core_->parked.size();
}

std::vector<SteadyPoint> ManualClock::wake_times() const {
  std::lock_guard l(core_->m);
  return core_->wake_times();
}

bool ManualClock::wait_until_parked(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(core_->m);
  // The count must match exactly: a test waiting for 2 parked waits stays blocked while 3 are
  // parked. Parking, cancel and advance each notify `changed`.
  return core_->changed.wait_for(l, limit, [&] { return core_->parked.size() == n; });
}

bool ManualClock::wait_until_parked(const std::function<bool(const std::vector<SteadyPoint>&)>& ready,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock l(core_->m);
  return core_->changed.wait_for(l, limit, [&] { return ready(core_->wake_times()); });
}

std::shared_ptr<Clock> system_clock() {
  // One instance for the whole process, created on the first call; the language makes that first
  // initialisation thread-safe.
  static auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace pelnira::util
