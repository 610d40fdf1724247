/*
 * Runs posted jobs on one thread. `invoke` runs `fn` at once on the loop thread, or posts it and
 * blocks until it has run. `QueueMainLoop` guards a deque with one mutex: `run` marks the calling
 * thread as the loop thread and runs each job outside the lock. It returns the exit code only once
 * `quit` has been called and the queue is empty.
 */
#include "framework/main_loop.hpp"

#include <future>
#include <thread>

namespace pelnira::framework {

void MainLoop::invoke(const std::function<void()>& fn) {
  if (on_loop_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto f = done.get_future();
  post([&] {
    fn();
    done.set_value();
  });
  // Waiting here keeps `done` and `fn`, which the posted job captures by reference, alive until
  // the loop has run it.
  f.wait();
}

void QueueMainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard l(m_);
    q_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

int QueueMainLoop::run() {
  {
    std::lock_guard l(m_);
    loop_thread_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return exit_.has_value() || !q_.empty(); });
      if (q_.empty()) return *exit_;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
    std::lock_guard l(m_);
    if (exit_ && q_.empty()) return *exit_;
  }
}

void QueueMainLoop::quit(int code) {
  {
    std::lock_guard l(m_);
    // The first exit code wins; later calls to `quit` only wake the loop again.
    if (!exit_) exit_ = code;
  }
  cv_.notify_all();
}

bool QueueMainLoop::on_loop_thread() const {
  std::lock_guard l(const_cast<std::mutex&>(m_));
  return loop_thread_ == std::this_thread::get_id();
}

size_t QueueMainLoop::run_pending() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard l(m_);
    loop_thread_ = std::this_thread::get_id();
    // Swapping out the queue means jobs posted while these run wait for the next call.
    now.swap(q_);
  }
  for (auto& fn : now) fn();
  return now.size();
}

}  // namespace pelnira::framework
