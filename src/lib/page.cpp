#include "framework/page/bridge.hpp"
#include "lib/run.hpp"

namespace pelnira::lib {

// The page comes from the loopback bridge server; the window loads its address.
util::Result<PageSource> start_page_server(framework::App& app, framework::ipc::Dispatcher& dispatcher) {
  auto server = framework::BridgeServer::start(app, dispatcher);
  if (!server.ok()) return server.take_error();
  std::shared_ptr<framework::BridgeServer> shared(std::move(*server));
  return PageSource{shared->page_url(), shared};
}

}  // namespace pelnira::lib
