#pragma once
// The browser sign-in's registered state: the handle of the running loopback listener, if
// any, behind one mutex that is held only to swap the handle.
#include <functional>
#include <mutex>

namespace pelnira::services::browser_auth {

class BrowserAuthState {
 public:
  bool has_listener() const {
    std::lock_guard l(m_);
    return static_cast<bool>(abort_listener_);
  }

 private:
  mutable std::mutex m_;
  // Aborts the running listener task; empty while none runs.
  std::function<void()> abort_listener_;
};

}  // namespace pelnira::services::browser_auth
