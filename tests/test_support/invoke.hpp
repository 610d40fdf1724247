#pragma once
// Calls a command through the dispatcher without a socket and waits for its answer, running the
// main loop's queue meanwhile (inline bodies and what tasks post to the main loop).
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "framework/main_loop.hpp"
#include "framework/page/ipc.hpp"

namespace pelnira::test {

// The answer's JSON text, or the failure text; unknown names give "Command {} not found".
// The calling thread acts as the main thread; the app must use the default QueueMainLoop.
inline util::Result<std::string> invoke(framework::ipc::Dispatcher& d, const std::string& cmd,
                                        util::json args = util::json::object()) {
  auto& loop = static_cast<framework::QueueMainLoop&>(d.app().main_loop());
  loop.run_pending();  // makes this thread the loop thread
  auto done = std::make_shared<std::promise<framework::ipc::Outcome>>();
  auto f = done->get_future();
  bool handled = d.dispatch({cmd, std::move(args)}, [done](const framework::ipc::Outcome& o) { done->set_value(o); });
  if (!handled) return util::err(framework::ipc::not_found_text(cmd));
  while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) loop.run_pending();
  auto o = f.get();
  if (!o) return o.take_error();
  return o->text();
}

}  // namespace pelnira::test
