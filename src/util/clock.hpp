#pragma once
// An injectable clock, so that time-dependent behaviour is tested without sleeping.
#include <chrono>
#include <memory>
#include <mutex>

namespace pelnira::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_system() const = 0;
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_system() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told; both time lines advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                           std::chrono::seconds(1'700'000'000)})
      : system_(start) {}
  std::chrono::system_clock::time_point now_system() const override {
    std::lock_guard l(m_);
    return system_;
  }
  std::chrono::steady_clock::time_point now_steady() const override {
    std::lock_guard l(m_);
    return steady_;
  }
  template <typename D>
  void advance(D d) {
    std::lock_guard l(m_);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void set_system(std::chrono::system_clock::time_point t) {
    std::lock_guard l(m_);
    system_ = t;
  }

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

// The process-wide default.
std::shared_ptr<Clock> system_clock();

}  // namespace pelnira::util
