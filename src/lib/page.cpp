/*
 * Starts the bridge server and wraps it in a PageSource that keeps the server alive for as long as
 * the PageSource holds it.
 */
#include "framework/page/bridge.hpp"
#include "lib/run.hpp"

namespace pelnira::lib {

// The page comes from the loopback bridge server; the window loads its address.
util::Result<PageSource> start_page_server(framework::App& app, framework::ipc::Dispatcher& dispatcher,
                                           std::function<void()> on_page_served) {
  auto server = framework::BridgeServer::start(app, dispatcher, {.on_page_served = std::move(on_page_served)});
  if (!server.ok()) return server.take_error();
  std::shared_ptr<framework::BridgeServer> shared(std::move(*server));
  // The answers callback holds only a weak reference, so it reports that the server has stopped
  // instead of keeping the server alive.
  std::weak_ptr<framework::BridgeServer> weak = shared;
  auto answers = [weak](std::chrono::milliseconds patience) -> util::Status {
    auto s = weak.lock();
    if (!s) return util::err("it has stopped");
    return s->answers(patience);
  };
  return PageSource{shared->page_url(), shared, answers};
}

}  // namespace pelnira::lib
