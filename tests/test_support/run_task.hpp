#pragma once
// Runs one task on a runtime and waits for its result, for tests of coroutine code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <type_traits>

#include "framework/runtime.hpp"

namespace pelnira::test {

namespace detail {
template <typename T>
framework::Task<void> deliver(framework::Task<T> task, std::promise<T>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->set_value();
  } else {
    out->set_value(co_await std::move(task));
  }
}
}  // namespace detail

template <typename T>
T run_task(framework::Runtime& rt, framework::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn(detail::deliver(std::move(task), &p));
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "task did not finish in time\n");
    std::abort();
  }
  return f.get();
}

}  // namespace pelnira::test
