#include "lib/setup.hpp"

#include "framework/state.hpp"

namespace pelnira::lib {

bool on_main_window_close_requested(framework::Window& window) {
  (void)window.hide();  // a failure to hide is ignored
  return true;
}

util::Status setup_app(framework::App& app) {
  auto main = app.get_window("main");
  // The framework created it just before this step.
  if (!main) framework::fatal("the main window does not exist at setup");
  main->on_close_requested(on_main_window_close_requested);
  return {};
}

}  // namespace pelnira::lib
