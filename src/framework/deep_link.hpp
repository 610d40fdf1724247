#pragma once
// The deep links of this run: the link the program was started with, replaced by each link a
// second launch hands over. The page asks for it through "plugin:deep-link|get_current".
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelnira::framework {

class DeepLinks {
 public:
  void set_current(std::vector<std::string> urls) {
    std::lock_guard l(m_);
    current_ = std::move(urls);
  }
  // None until a link has arrived.
  std::optional<std::vector<std::string>> current() const {
    std::lock_guard l(m_);
    return current_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace pelnira::framework
