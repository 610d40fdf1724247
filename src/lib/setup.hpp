#pragma once
// The once-per-launch setup step, run on the main thread when the loop is ready, right after
// the window "main" was created.
#include "framework/app.hpp"
#include "util/result.hpp"

namespace pelnira::lib {

util::Status setup_app(framework::App& app);

// A close request on the main window hides it; the program goes on running.
bool on_main_window_close_requested(framework::Window& window);

}  // namespace pelnira::lib
