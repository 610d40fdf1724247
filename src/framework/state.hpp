#pragma once
#include <functional>
// The state registry: one object per type, registered once at start-up and shared for the
// whole run. Commands, listeners and tasks borrow them by type.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace pelnira::framework {

// Ends the program with a message on standard error and in the log (exit code 101, the code
// of a program that stopped on a fault it could not go on from). The hook given to
// `on_fatal`, if any, runs with the message before the process ends.
[[noreturn]] void fatal(const std::string& message);
// The one hook of `fatal` (the crash-report client's report); a later one replaces it.
void on_fatal(std::function<void(const std::string&)> hook);

std::string demangle(const char* name);

template <typename T>
std::string type_name() {
  return demangle(typeid(T).name());
}

class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard l(m_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    if (!inserted) fatal("state for type '" + type_name<T>() + "' is already being managed");
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard l(m_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // For code that runs only after start-up, when every type is registered.
  template <typename T>
  T& get() const {
    auto p = try_get<T>();
    if (!p) fatal("state not managed for type '" + type_name<T>() + "'");
    return *p;
  }

  size_t size() const {
    std::lock_guard l(m_);
    return items_.size();
  }

 private:
  mutable std::mutex m_;
  std::map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace pelnira::framework
