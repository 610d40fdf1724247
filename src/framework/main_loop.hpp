#pragma once
// The main thread's event loop. Window, tray and menu callbacks, inline commands and the exit
// handler run on it; other threads hand work to it with `post`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace pelnira::framework {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `fn` to run on the main thread. Safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs on the calling thread until `quit`; returns the exit code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  virtual bool on_loop_thread() const = 0;

  // Runs `fn` on the main thread and waits for it (runs it at once when already there).
  void invoke(const std::function<void()>& fn);
};

// A plain queue, for the headless program and for tests.
class QueueMainLoop final : public MainLoop {
 public:
  void post(std::function<void()> fn) override;
  int run() override;
  void quit(int code) override;
  bool on_loop_thread() const override;
  // Runs what is queued now without waiting; for tests that drive the loop by hand.
  size_t run_pending();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::optional<int> exit_;
  std::thread::id loop_thread_;
};

}  // namespace pelnira::framework
